#include "llm/http.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>

#include "util/text.h"

namespace tessaryn::llm {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string charset_of(std::string_view content_type) {
  std::string ct = ascii_lower(content_type);
  auto pos = ct.find("charset=");
  if (pos == std::string::npos) return {};
  std::string_view v = std::string_view(ct).substr(pos + 8);
  auto end = v.find(';');
  if (end != std::string_view::npos) v = v.substr(0, end);
  v = ascii_trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Decodes by the named charset; bytes that do not decode become U+FFFD.
// An unknown charset falls back to UTF-8.
std::string decode_body(const std::string& bytes, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8::sanitize(bytes);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8::sanitize(bytes);
  std::string out;
  out.reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // EILSEQ or a cut sequence at the end
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return utf8::sanitize(out);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Transfer {
  int status = 0;
  bool head_done = false;
  std::string content_type;
  std::string retry_after;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->status = 0;
    t->content_type.clear();
    t->retry_after.clear();
    t->head_done = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      t->status = code;
    }
  } else if (ascii_trim(line).empty()) {
    if (t->status >= 200) t->head_done = true;
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = ascii_lower(ascii_trim(line.substr(0, colon)));
      const std::string_view value = ascii_trim(line.substr(colon + 1));
      if (name == "content-type") t->content_type = std::string(value);
      if (name == "retry-after") t->retry_after = std::string(value);
    }
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

}  // namespace

struct HttpClient::Shared {
  HttpOptions options;
  std::mutex mu;
  std::vector<CURL*> idle;  // easy handles keep their connections alive between requests

  explicit Shared(HttpOptions o) : options(o) {}
  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < 16)
      idle.push_back(h);
    else
      curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(HttpOptions options) : shared_(std::make_shared<Shared>(options)) { global_init(); }

const HttpOptions& HttpClient::options() const { return shared_->options; }

Result<HttpResponse> HttpClient::post_json(const std::string& url, const std::string& body,
                                           std::string_view secret) const {
  const std::string shown_url = strip_query(url);
  auto scrub = [&](std::string text) {
    replace_all(text, url, shown_url);
    return redact_secret(std::move(text), secret);
  };
  if (auto allowed = check_url_allowed(url); !allowed.ok()) return AppError::http(scrub(allowed.error().message()));

  CURL* h = shared_->take();
  if (h == nullptr) return AppError::http("could not create an HTTP handle");
  const HttpOptions& o = shared_->options;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (o.total_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  if (o.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.low_speed_time.count() > 0) {
    // libcurl counts the low-speed window in whole seconds.
    long secs = std::max<long>(1, static_cast<long>((o.low_speed_time.count() + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs);
  }

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK && !t.head_done) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    curl_easy_cleanup(h);  // a failed transfer's connection is not reused
    return AppError::http(scrub("error sending request for url (" + shown_url + "): " + detail), static_cast<int>(rc));
  }
  shared_->give_back(h);

  HttpResponse res;
  res.status = t.status;
  res.content_type = t.content_type;
  res.retry_after = t.retry_after;
  // A body that fails while being read counts as empty.
  if (rc == CURLE_OK)
    res.body = decode_body(t.body, charset_of(t.content_type));
  else
    res.body_failed = true;
  return res;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  value = ascii_trim(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Beyond a day is as good as "not soon"; the cap keeps the arithmetic small.
    if (value.size() > 6) return std::chrono::seconds(86'400);
    long long secs = 0;
    for (char c : value) secs = secs * 10 + (c - '0');
    return std::chrono::seconds(std::min(secs, 86'400LL));
  }
  const time_t at = curl_getdate(std::string(value).c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(at) - now);
  return std::clamp(wait, std::chrono::seconds(0), std::chrono::seconds(86'400));
}

Status check_url_allowed(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (u == nullptr) return AppError::http("could not parse the request URL");
  std::string scheme, host;
  bool parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (parsed) {
    char* s = nullptr;
    char* hst = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) scheme = ascii_lower(s);
    if (curl_url_get(u, CURLUPART_HOST, &hst, 0) == CURLUE_OK) host = ascii_lower(hst);
    curl_free(s);
    curl_free(hst);
  }
  curl_url_cleanup(u);
  if (!parsed) return AppError::http("invalid request URL: " + strip_query(url));
  if (scheme == "https") return {};
  if (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]")) return {};
  return AppError::http("refusing to send to " + strip_query(url) +
                        ": only https:// is allowed (plain http:// only to loopback addresses)");
}

std::string model_url(std::string_view base, std::string_view model, std::string_view action,
                      std::string_view api_key) {
  std::string url(base);
  url += '/';
  url += model;
  url += ':';
  url += action;
  url += "?key=";
  url += percent_encode(api_key);
  return url;
}

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  replace_all(text, secret, "[redacted]");
  replace_all(text, percent_encode(secret), "[redacted]");
  return text;
}

std::string strip_query(std::string_view url) {
  auto pos = url.find_first_of("?#");
  return std::string(pos == std::string_view::npos ? url : url.substr(0, pos));
}

std::string status_display(int status) {
  static const std::map<int, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  char code[8];
  std::snprintf(code, sizeof code, "%03d", status);
  auto it = phrases.find(status);
  return std::string(code) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

}  // namespace tessaryn::llm
