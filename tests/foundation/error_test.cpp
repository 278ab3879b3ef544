#include "error/app_error.h"
#include "error/result.h"

#include <gtest/gtest.h>

using tessaryn::AppError;

TEST(AppError, DisplayPatterns) {
  struct Case {
    AppError error;
    const char* text;
  };
  const Case cases[] = {
      {AppError::database("disk I/O error"), "Database error: disk I/O error"},
      {AppError::io("No such file or directory (os error 2)"), "IO error: No such file or directory (os error 2)"},
      {AppError::json("EOF while parsing a value at line 1 column 0"),
       "JSON error: EOF while parsing a value at line 1 column 0"},
      {AppError::http("operation timed out"), "HTTP error: operation timed out"},
      {AppError::pdf_extract("x"), "PDF extraction error: x"},
      {AppError::llm_api("x"), "LLM API error: x"},
      {AppError::rate_limit(60), "Rate limit exceeded: retry after 60 seconds"},
      {AppError::invalid_api_key(), "Invalid API key"},
      {AppError::embedding("x"), "Embedding error: x"},
      {AppError::ingestion(""), "Ingestion error: "},
      {AppError::ffmpeg("x"), "FFmpeg error: x"},
      {AppError::ocr("x"), "OCR error: x"},
      {AppError::vector_search("x"), "Vector search error: x"},
      {AppError::extension_load("x"), "Extension loading error: x"},
      {AppError::config("LLM client not configured"), "Configuration error: LLM client not configured"},
      {AppError::capture("x"), "Screen capture error: x"},
      {AppError::not_found("Folder not found: /tmp/a"), "Not found: Folder not found: /tmp/a"},
      {AppError::framework("window missing"), "Framework error: window missing"},
      {AppError::other("plain text"), "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(AppError, JsonFormIsOneStringOfTheDisplayText) {
  EXPECT_EQ(AppError::invalid_api_key().to_json(), "\"Invalid API key\"");
  EXPECT_EQ(AppError::not_found("Folder not found: C:\\x \"q\"").to_json(),
            R"("Not found: Folder not found: C:\\x \"q\"")");
  // Invalid UTF-8 in a message never breaks serialisation.
  EXPECT_NO_THROW(AppError::other("bad \xff byte").to_json());
}

TEST(AppError, UnderlyingErrorOnlyForWrappingKinds) {
  auto io = AppError::io_errno("open /x", 2);
  ASSERT_TRUE(io.source().has_value());
  EXPECT_EQ(io.source()->code, 2);
  EXPECT_NE(io.source()->message.find("No such file"), std::string::npos);
  EXPECT_FALSE(AppError::config("x").source().has_value());
  EXPECT_FALSE(AppError::rate_limit(1).source().has_value());
}

TEST(AppError, DebugForm) {
  EXPECT_EQ(AppError::invalid_api_key().debug_string(), "InvalidApiKey");
  EXPECT_EQ(AppError::rate_limit(60).debug_string(), "RateLimit(60)");
  EXPECT_EQ(AppError::not_found("a\"b").debug_string(), R"(NotFound("a\"b"))");
}

namespace {
tessaryn::Result<int> half(int x) {
  if (x % 2) return AppError::other("odd");
  return x / 2;
}
tessaryn::Result<int> quarter(int x) {
  TRY_ASSIGN(h, half(x));
  return half(h);
}
}  // namespace

TEST(Result, PropagatesErrors) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().to_string(), "odd");
  tessaryn::Status ok;
  EXPECT_TRUE(ok.ok());
}
