#include "llm/wire.h"

#include <cmath>

#include "util/base64.h"
#include "util/json.h"

namespace tessaryn::llm {

namespace {

using json::ObjectReader;
using json::Value;
using ordered = nlohmann::ordered_json;

// ---- writing ----

ordered part_json(const GeminiPart& part) {
  ordered j = ordered::object();
  if (const auto* t = part.as_text()) {
    j["text"] = *t;
  } else if (const auto* d = part.as_inline_data()) {
    ordered inner = ordered::object();
    inner["mimeType"] = d->mime_type;
    inner["data"] = d->data;
    j["inline_data"] = std::move(inner);
  } else if (const auto* f = part.as_file_data()) {
    ordered inner = ordered::object();
    inner["mimeType"] = f->mime_type;
    inner["fileUri"] = f->file_uri;
    j["file_data"] = std::move(inner);
  }
  return j;
}

ordered parts_json(const std::vector<GeminiPart>& parts) {
  ordered a = ordered::array();
  for (const auto& p : parts) a.push_back(part_json(p));
  return a;
}

ordered config_json(const GenerationConfig& c) {
  ordered j = ordered::object();
  if (c.max_output_tokens) j["max_output_tokens"] = *c.max_output_tokens;
  if (c.temperature) {
    if (std::isfinite(*c.temperature))
      j["temperature"] = json::f32_to_json(*c.temperature);
    else
      j["temperature"] = nullptr;
  }
  if (c.response_mime_type) j["response_mime_type"] = *c.response_mime_type;
  return j;
}

// ---- reading ----

template <typename T, typename F>
Result<std::vector<T>> read_list(const Value& v, F&& read) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto r = read(item);
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// A list that defaults to empty when absent; null is a type error.
template <typename T, typename F>
Result<std::vector<T>> default_list(const ObjectReader& r, std::string_view key, F&& read) {
  auto f = r.field(key);
  if (!f.ok()) return std::move(f).error();
  if (*f == nullptr) return std::vector<T>{};
  return read_list<T>(**f, read);
}

Result<std::uint32_t> default_u32(const ObjectReader& r, std::string_view key) {
  auto f = r.field(key);
  if (!f.ok()) return std::move(f).error();
  if (*f == nullptr) return std::uint32_t{0};
  return json::read_u32(**f);
}

Result<InlineData> read_inline_data(const Value& v) {
  TRY_ASSIGN(r, ObjectReader::open(v, "struct InlineData"));
  TRY_ASSIGN(mime, r.required<std::string>("mimeType", json::read_string));
  TRY_ASSIGN(data, r.required<std::string>("data", json::read_string));
  return InlineData{std::move(mime), std::move(data)};
}

Result<FileData> read_file_data(const Value& v) {
  TRY_ASSIGN(r, ObjectReader::open(v, "struct FileData"));
  TRY_ASSIGN(mime, r.required<std::string>("mimeType", json::read_string));
  TRY_ASSIGN(uri, r.required<std::string>("fileUri", json::read_string));
  return FileData{std::move(mime), std::move(uri)};
}

// Untagged: the first form that reads wins.
Result<GeminiPart> read_part(const Value& v) {
  if (v.is_object()) {
    auto r = ObjectReader::open(v, "struct Text");
    if (r.ok()) {
      auto text = r->required<std::string>("text", json::read_string);
      if (text.ok()) return GeminiPart::text(std::move(text).value());
      auto inl = r->required<InlineData>("inline_data", read_inline_data);
      if (inl.ok()) return GeminiPart{std::move(inl).value()};
      auto file = r->required<FileData>("file_data", read_file_data);
      if (file.ok()) return GeminiPart{std::move(file).value()};
    }
  }
  return json::error_at(v, "data did not match any variant of untagged enum GeminiPart");
}

Result<GeminiContent> read_content(const Value& v) {
  TRY_ASSIGN(r, ObjectReader::open(v, "struct GeminiContent"));
  TRY_ASSIGN(role, r.required<std::string>("role", json::read_string));
  TRY_ASSIGN(parts_v, r.required("parts"));
  TRY_ASSIGN(parts, read_list<GeminiPart>(*parts_v, read_part));
  return GeminiContent{std::move(role), std::move(parts)};
}

Result<Candidate> read_candidate(const Value& v) {
  TRY_ASSIGN(r, ObjectReader::open(v, "struct Candidate"));
  TRY_ASSIGN(content, r.optional<GeminiContent>("content", read_content));
  TRY_ASSIGN(finish, r.optional<std::string>("finishReason", json::read_string));
  return Candidate{std::move(content), std::move(finish)};
}

Result<SafetyRating> read_rating(const Value& v) {
  TRY_ASSIGN(r, ObjectReader::open(v, "struct SafetyRating"));
  TRY_ASSIGN(category, r.required<std::string>("category", json::read_string));
  TRY_ASSIGN(probability, r.required<std::string>("probability", json::read_string));
  return SafetyRating{std::move(category), std::move(probability)};
}

Result<PromptFeedback> read_feedback(const Value& v) {
  TRY_ASSIGN(r, ObjectReader::open(v, "struct PromptFeedback"));
  TRY_ASSIGN(reason, r.optional<std::string>("blockReason", json::read_string));
  TRY_ASSIGN(ratings, default_list<SafetyRating>(r, "safetyRatings", read_rating));
  return PromptFeedback{std::move(reason), std::move(ratings)};
}

Result<UsageMetadata> read_usage(const Value& v) {
  TRY_ASSIGN(r, ObjectReader::open(v, "struct UsageMetadata"));
  TRY_ASSIGN(prompt, default_u32(r, "promptTokenCount"));
  TRY_ASSIGN(cands, default_u32(r, "candidatesTokenCount"));
  TRY_ASSIGN(total, default_u32(r, "totalTokenCount"));
  return UsageMetadata{prompt, cands, total};
}

Result<VideoSegment> read_segment(const Value& v) {
  TRY_ASSIGN(r, ObjectReader::open(v, "struct VideoSegment"));
  TRY_ASSIGN(start, r.required<double>("start_time", json::read_f64));
  TRY_ASSIGN(end, r.required<double>("end_time", json::read_f64));
  TRY_ASSIGN(desc, r.required<std::string>("description", json::read_string));
  TRY_ASSIGN(topics_v, r.required("topics"));
  TRY_ASSIGN(topics, read_list<std::string>(*topics_v, json::read_string));
  return VideoSegment{start, end, std::move(desc), std::move(topics)};
}

Result<EmbeddingValues> read_embedding(const Value& v) {
  TRY_ASSIGN(r, ObjectReader::open(v, "struct EmbeddingValues"));
  TRY_ASSIGN(values_v, r.required("values"));
  TRY_ASSIGN(values, read_list<float>(*values_v, json::read_f32));
  return EmbeddingValues{std::move(values)};
}

std::string quoted(const std::string& s) { return json::dump(nlohmann::json(s)); }

}  // namespace

GeminiPart GeminiPart::text(std::string t) { return GeminiPart{std::move(t)}; }
GeminiPart GeminiPart::inline_data(std::string mime, std::string base64) {
  return GeminiPart{InlineData{std::move(mime), std::move(base64)}};
}
GeminiPart GeminiPart::inline_bytes(std::string mime, std::string_view bytes) {
  return GeminiPart{InlineData{std::move(mime), base64_encode(bytes)}};
}
GeminiPart GeminiPart::file_data(std::string mime, std::string uri) {
  return GeminiPart{FileData{std::move(mime), std::move(uri)}};
}

GeminiContent GeminiContent::user(std::vector<GeminiPart> parts) { return {"user", std::move(parts)}; }
GeminiContent GeminiContent::model(std::vector<GeminiPart> parts) { return {"model", std::move(parts)}; }

std::string write_request(const GenerateContentRequest& req) {
  ordered j = ordered::object();
  ordered contents = ordered::array();
  for (const auto& c : req.contents) {
    ordered cj = ordered::object();
    cj["role"] = c.role;
    cj["parts"] = parts_json(c.parts);
    contents.push_back(std::move(cj));
  }
  j["contents"] = std::move(contents);
  if (req.system_instruction) {
    ordered sj = ordered::object();
    sj["parts"] = parts_json(req.system_instruction->parts);
    j["system_instruction"] = std::move(sj);
  }
  if (req.generation_config) j["generation_config"] = config_json(*req.generation_config);
  return json::dump(j);
}

std::string write_request(const BatchEmbedRequest& req) {
  ordered requests = ordered::array();
  for (const auto& r : req.requests) {
    ordered rj = ordered::object();
    rj["model"] = r.model;
    ordered parts = ordered::array();
    for (const auto& p : r.content.parts) {
      ordered pj = ordered::object();
      pj["text"] = p.text;
      parts.push_back(std::move(pj));
    }
    ordered content = ordered::object();
    content["parts"] = std::move(parts);
    rj["content"] = std::move(content);
    if (r.output_dimensionality) rj["output_dimensionality"] = *r.output_dimensionality;
    requests.push_back(std::move(rj));
  }
  ordered j = ordered::object();
  j["requests"] = std::move(requests);
  return json::dump(j);
}

std::string SafetyRating::debug_string() const {
  return "SafetyRating { category: " + quoted(category) + ", probability: " + quoted(probability) + " }";
}

std::string PromptFeedback::debug_string() const {
  std::string out = "PromptFeedback { block_reason: ";
  out += block_reason ? "Some(" + quoted(*block_reason) + ")" : "None";
  out += ", safety_ratings: [";
  for (std::size_t i = 0; i < safety_ratings.size(); ++i) {
    if (i) out += ", ";
    out += safety_ratings[i].debug_string();
  }
  out += "] }";
  return out;
}

std::optional<std::string> GeminiResponse::first_text() const {
  if (candidates.empty() || !candidates.front().content) return std::nullopt;
  const auto& parts = candidates.front().content->parts;
  if (parts.empty() || !parts.front().is_text()) return std::nullopt;
  return *parts.front().as_text();
}

Result<GeminiResponse> read_gemini_response(std::string_view body) {
  TRY_ASSIGN(v, json::parse(body));
  TRY_ASSIGN(r, ObjectReader::open(v, "struct GeminiResponse"));
  TRY_ASSIGN(candidates, default_list<Candidate>(r, "candidates", read_candidate));
  TRY_ASSIGN(feedback, r.optional<PromptFeedback>("promptFeedback", read_feedback));
  TRY_ASSIGN(usage, r.optional<UsageMetadata>("usageMetadata", read_usage));
  return GeminiResponse{std::move(candidates), std::move(feedback), std::move(usage)};
}

std::optional<std::string> read_api_error_message(std::string_view body) {
  auto v = json::parse(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  // Like a plain JSON map: the last of repeated members counts.
  const Value* error = nullptr;
  for (const auto& [k, m] : v->members())
    if (k == "error") error = &m;
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const Value* message = nullptr;
  for (const auto& [k, m] : error->members())
    if (k == "message") message = &m;
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return message->as_string();
}

Result<VideoAnalysisResponse> read_video_analysis(std::string_view text) {
  TRY_ASSIGN(v, json::parse(text));
  TRY_ASSIGN(r, ObjectReader::open(v, "struct VideoAnalysisResponse"));
  TRY_ASSIGN(segments_v, r.required("segments"));
  TRY_ASSIGN(segments, read_list<VideoSegment>(*segments_v, read_segment));
  return VideoAnalysisResponse{std::move(segments)};
}

Result<BatchEmbedResponse> read_batch_embed_response(std::string_view body) {
  TRY_ASSIGN(v, json::parse(body));
  TRY_ASSIGN(r, ObjectReader::open(v, "struct BatchEmbedResponse"));
  TRY_ASSIGN(list_v, r.required("embeddings"));
  TRY_ASSIGN(list, read_list<EmbeddingValues>(*list_v, read_embedding));
  return BatchEmbedResponse{std::move(list)};
}

}  // namespace tessaryn::llm
