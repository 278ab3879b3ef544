// Small blocking HTTP client on libcurl for the model service. Copies of a
// handle share one pool of connections. https:// always; plain http:// only
// to loopback addresses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"

namespace tessaryn::llm {

struct HttpOptions {
  // Whole request, connect to last body byte; zero = none.
  std::chrono::milliseconds total_timeout{0};
  // Zero = libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Abort when fewer than low_speed_bytes per second flow for low_speed_time
  // (waiting for the reply head included); zero time = never.
  std::chrono::milliseconds low_speed_time{0};
  long low_speed_bytes = 1;
};

struct HttpResponse {
  int status = 0;
  std::string content_type;
  // Decoded by the charset the content type names (UTF-8 by default),
  // undecodable bytes as U+FFFD; empty when reading the body failed.
  std::string body;
  // The connection failed while the body was read.
  bool body_failed = false;
  // The Retry-After header as sent; empty when there is none.
  std::string retry_after;
};

// Seconds a Retry-After value asks for (delta-seconds or an HTTP date, from
// `now`); none when it is absent or unreadable.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  // POSTs a JSON body. Fails with AppError::Http when the request cannot be
  // sent or no reply head arrives; the error text never holds the URL's
  // query (nor `secret`, when given).
  Result<HttpResponse> post_json(const std::string& url, const std::string& body, std::string_view secret = {}) const;

  const HttpOptions& options() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Checks the scheme rule: https://, or http:// to 127.0.0.1, localhost or ::1.
Status check_url_allowed(const std::string& url);

// "{base}/{model}:{action}?key={percent-encoded key}".
std::string model_url(std::string_view base, std::string_view model, std::string_view action, std::string_view api_key);

// `text` with every occurrence of `secret` (raw or percent-encoded) masked.
std::string redact_secret(std::string text, std::string_view secret);

// The URL without its query string (and fragment).
std::string strip_query(std::string_view url);

// "500 Internal Server Error"; "599 <unknown status code>" for codes without a phrase.
std::string status_display(int status);

}  // namespace tessaryn::llm
