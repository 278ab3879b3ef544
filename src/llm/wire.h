// The JSON bodies exchanged with the model service: request records with
// their writers, reply records with strict readers.
//
// Request keys are snake_case (inline/file data and every reply key are
// camelCase); unset optional members are left out, never written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "content/video_segment.h"
#include "error/result.h"

namespace tessaryn::llm {

// Bytes travel as standard Base64 with "=" padding.
struct InlineData {
  std::string mime_type;
  std::string data;  // Base64 text
  bool operator==(const InlineData&) const = default;
};

struct FileData {
  std::string mime_type;
  std::string file_uri;
  bool operator==(const FileData&) const = default;
};

// One part of a content: text, inline data or file data, told apart on the
// wire by their only key.
struct GeminiPart {
  std::variant<std::string, InlineData, FileData> value;

  static GeminiPart text(std::string text);
  // `base64` is already encoded.
  static GeminiPart inline_data(std::string mime_type, std::string base64);
  // Encodes raw bytes.
  static GeminiPart inline_bytes(std::string mime_type, std::string_view bytes);
  static GeminiPart file_data(std::string mime_type, std::string file_uri);

  bool is_text() const { return value.index() == 0; }
  // nullptr unless the part is of that form.
  const std::string* as_text() const { return std::get_if<std::string>(&value); }
  const InlineData* as_inline_data() const { return std::get_if<InlineData>(&value); }
  const FileData* as_file_data() const { return std::get_if<FileData>(&value); }
  bool operator==(const GeminiPart&) const = default;
};

struct GeminiContent {
  std::string role;  // "user" or "model" in requests
  std::vector<GeminiPart> parts;

  static GeminiContent user(std::vector<GeminiPart> parts);
  static GeminiContent model(std::vector<GeminiPart> parts);
  bool operator==(const GeminiContent&) const = default;
};

struct SystemInstruction {
  std::vector<GeminiPart> parts;
};

struct GenerationConfig {
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<float> temperature;  // written in its shortest form (0.7, not 0.699999988)
  std::optional<std::string> response_mime_type;
};

struct GenerateContentRequest {
  std::vector<GeminiContent> contents;
  std::optional<SystemInstruction> system_instruction;
  std::optional<GenerationConfig> generation_config;
};

// Compact JSON body.
std::string write_request(const GenerateContentRequest& request);

struct SafetyRating {
  std::string category;
  std::string probability;
  // Diagnostic form for log lines.
  std::string debug_string() const;
};

struct PromptFeedback {
  std::optional<std::string> block_reason;
  std::vector<SafetyRating> safety_ratings;
  std::string debug_string() const;
};

struct UsageMetadata {
  std::uint32_t prompt_token_count = 0;
  std::uint32_t candidates_token_count = 0;
  std::uint32_t total_token_count = 0;
};

struct Candidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;
};

struct GeminiResponse {
  std::vector<Candidate> candidates;
  std::optional<PromptFeedback> prompt_feedback;
  std::optional<UsageMetadata> usage_metadata;

  // The first part of the first candidate when it is text, else nothing.
  std::optional<std::string> first_text() const;
};

// Reads fail as a whole with AppError::Json holding the reader's text
// ("missing field `role` at line 1 column 40", "duplicate field `x` ...",
// "data did not match any variant of untagged enum GeminiPart ...").
Result<GeminiResponse> read_gemini_response(std::string_view body);

// The "error"."message" string of an error body; nothing for any other body.
std::optional<std::string> read_api_error_message(std::string_view body);

struct VideoAnalysisResponse {
  std::vector<VideoSegment> segments;
};

Result<VideoAnalysisResponse> read_video_analysis(std::string_view text);

struct EmbedPart {
  std::string text;
};

struct EmbedContent {
  std::vector<EmbedPart> parts;
};

struct EmbedRequest {
  std::string model;  // "models/" + model name
  EmbedContent content;
  std::optional<std::uint32_t> output_dimensionality;
};

struct BatchEmbedRequest {
  std::vector<EmbedRequest> requests;
};

std::string write_request(const BatchEmbedRequest& request);

struct EmbeddingValues {
  std::vector<float> values;
};

struct BatchEmbedResponse {
  std::vector<EmbeddingValues> embeddings;
};

Result<BatchEmbedResponse> read_batch_embed_response(std::string_view body);

}  // namespace tessaryn::llm
