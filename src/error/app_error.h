// The one error type of the native side. Its display text is the only form
// in which an error leaves the native side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaryn {

// Name of our desktop framework, used in the Framework kind's text.
inline constexpr const char* kFrameworkName = "Framework";

enum class ErrorKind {
  Database,
  Io,
  Json,
  Http,
  PdfExtract,
  LlmApi,
  RateLimit,
  InvalidApiKey,
  Embedding,
  Ingestion,
  FFmpeg,
  Ocr,
  VectorSearch,
  ExtensionLoad,
  Config,
  Capture,
  NotFound,
  Framework,
  Other,
};

const char* error_kind_name(ErrorKind kind);

// The wrapped library or OS error of the Database, Io, Json and Http kinds.
struct UnderlyingError {
  std::string message;
  int code = 0;  // engine result code, errno, curl code or HTTP status; 0 when none
};

class AppError {
 public:
  // Wrapping kinds: the message is the library error's own display text.
  static AppError database(std::string message, int code = 0);
  static AppError io(std::string message, int code = 0);
  static AppError io_errno(const std::string& context, int err);
  static AppError json(std::string message);
  static AppError http(std::string message, int code = 0);

  static AppError pdf_extract(std::string message);
  static AppError llm_api(std::string message);
  static AppError rate_limit(std::uint64_t retry_after_secs);
  static AppError invalid_api_key();
  static AppError embedding(std::string message);
  static AppError ingestion(std::string message);
  static AppError ffmpeg(std::string message);
  static AppError ocr(std::string message);
  static AppError vector_search(std::string message);
  static AppError extension_load(std::string message);
  static AppError config(std::string message);
  static AppError capture(std::string message);
  static AppError not_found(std::string message);
  static AppError framework(std::string message);
  static AppError other(std::string message);

  ErrorKind kind() const { return kind_; }
  // The payload text (message, or the wrapped error's text); empty for InvalidApiKey.
  const std::string& message() const { return message_; }
  std::uint64_t retry_after_secs() const { return seconds_; }

  // The kind's display pattern filled with the payload.
  std::string to_string() const;
  // Kind name with the payload's debug form, e.g. NotFound("x").
  std::string debug_string() const;
  // The wrapped error for Database, Io, Json and Http; nothing for the rest.
  std::optional<UnderlyingError> source() const;
  // The JSON form: one string holding the display text.
  std::string to_json() const;

  bool operator==(const AppError& other) const = default;

 private:
  AppError(ErrorKind kind, std::string message, int code = 0, std::uint64_t seconds = 0)
      : kind_(kind), message_(std::move(message)), code_(code), seconds_(seconds) {}

  ErrorKind kind_;
  std::string message_;
  int code_ = 0;
  std::uint64_t seconds_ = 0;
};

}  // namespace tessaryn
