#include "error/app_error.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace tessaryn {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Database:
      return "Database";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::Json:
      return "Json";
    case ErrorKind::Http:
      return "Http";
    case ErrorKind::PdfExtract:
      return "PdfExtract";
    case ErrorKind::LlmApi:
      return "LlmApi";
    case ErrorKind::RateLimit:
      return "RateLimit";
    case ErrorKind::InvalidApiKey:
      return "InvalidApiKey";
    case ErrorKind::Embedding:
      return "Embedding";
    case ErrorKind::Ingestion:
      return "Ingestion";
    case ErrorKind::FFmpeg:
      return "FFmpeg";
    case ErrorKind::Ocr:
      return "Ocr";
    case ErrorKind::VectorSearch:
      return "VectorSearch";
    case ErrorKind::ExtensionLoad:
      return "ExtensionLoad";
    case ErrorKind::Config:
      return "Config";
    case ErrorKind::Capture:
      return "Capture";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::Framework:
      return "Framework";
    case ErrorKind::Other:
      return "Other";
  }
  return "Other";
}

AppError AppError::database(std::string m, int code) { return {ErrorKind::Database, std::move(m), code}; }
AppError AppError::io(std::string m, int code) { return {ErrorKind::Io, std::move(m), code}; }
AppError AppError::io_errno(const std::string& context, int err) {
  std::string text = std::strerror(err);
  text += " (os error " + std::to_string(err) + ")";
  if (!context.empty()) text = context + ": " + text;
  return {ErrorKind::Io, std::move(text), err};
}
AppError AppError::json(std::string m) { return {ErrorKind::Json, std::move(m)}; }
AppError AppError::http(std::string m, int code) { return {ErrorKind::Http, std::move(m), code}; }
AppError AppError::pdf_extract(std::string m) { return {ErrorKind::PdfExtract, std::move(m)}; }
AppError AppError::llm_api(std::string m) { return {ErrorKind::LlmApi, std::move(m)}; }
AppError AppError::rate_limit(std::uint64_t s) { return {ErrorKind::RateLimit, {}, 0, s}; }
AppError AppError::invalid_api_key() { return {ErrorKind::InvalidApiKey, {}}; }
AppError AppError::embedding(std::string m) { return {ErrorKind::Embedding, std::move(m)}; }
AppError AppError::ingestion(std::string m) { return {ErrorKind::Ingestion, std::move(m)}; }
AppError AppError::ffmpeg(std::string m) { return {ErrorKind::FFmpeg, std::move(m)}; }
AppError AppError::ocr(std::string m) { return {ErrorKind::Ocr, std::move(m)}; }
AppError AppError::vector_search(std::string m) { return {ErrorKind::VectorSearch, std::move(m)}; }
AppError AppError::extension_load(std::string m) { return {ErrorKind::ExtensionLoad, std::move(m)}; }
AppError AppError::config(std::string m) { return {ErrorKind::Config, std::move(m)}; }
AppError AppError::capture(std::string m) { return {ErrorKind::Capture, std::move(m)}; }
AppError AppError::not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
AppError AppError::framework(std::string m) { return {ErrorKind::Framework, std::move(m)}; }
AppError AppError::other(std::string m) { return {ErrorKind::Other, std::move(m)}; }

std::string AppError::to_string() const {
  switch (kind_) {
    case ErrorKind::Database:
      return "Database error: " + message_;
    case ErrorKind::Io:
      return "IO error: " + message_;
    case ErrorKind::Json:
      return "JSON error: " + message_;
    case ErrorKind::Http:
      return "HTTP error: " + message_;
    case ErrorKind::PdfExtract:
      return "PDF extraction error: " + message_;
    case ErrorKind::LlmApi:
      return "LLM API error: " + message_;
    case ErrorKind::RateLimit:
      return "Rate limit exceeded: retry after " + std::to_string(seconds_) + " seconds";
    case ErrorKind::InvalidApiKey:
      return "Invalid API key";
    case ErrorKind::Embedding:
      return "Embedding error: " + message_;
    case ErrorKind::Ingestion:
      return "Ingestion error: " + message_;
    case ErrorKind::FFmpeg:
      return "FFmpeg error: " + message_;
    case ErrorKind::Ocr:
      return "OCR error: " + message_;
    case ErrorKind::VectorSearch:
      return "Vector search error: " + message_;
    case ErrorKind::ExtensionLoad:
      return "Extension loading error: " + message_;
    case ErrorKind::Config:
      return "Configuration error: " + message_;
    case ErrorKind::Capture:
      return "Screen capture error: " + message_;
    case ErrorKind::NotFound:
      return "Not found: " + message_;
    case ErrorKind::Framework:
      return std::string(kFrameworkName) + " error: " + message_;
    case ErrorKind::Other:
      return message_;
  }
  return message_;
}

std::string AppError::debug_string() const {
  std::string name = error_kind_name(kind_);
  if (kind_ == ErrorKind::InvalidApiKey) return name;
  if (kind_ == ErrorKind::RateLimit) return name + "(" + std::to_string(seconds_) + ")";
  nlohmann::json quoted = message_;
  return name + "(" + quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

std::optional<UnderlyingError> AppError::source() const {
  switch (kind_) {
    case ErrorKind::Database:
    case ErrorKind::Io:
    case ErrorKind::Json:
    case ErrorKind::Http:
      return UnderlyingError{message_, code_};
    default:
      return std::nullopt;
  }
}

std::string AppError::to_json() const {
  nlohmann::json text = to_string();
  return text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessaryn
