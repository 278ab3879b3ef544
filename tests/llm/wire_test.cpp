#include "llm/wire.h"

#include <gtest/gtest.h>

namespace tessaryn::llm {
namespace {

TEST(WireWrite, GenerateRequestShapes) {
  GenerateContentRequest bare{{GeminiContent::user({GeminiPart::text("hi")})}, std::nullopt, std::nullopt};
  EXPECT_EQ(write_request(bare), R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");

  GenerationConfig temp_only;
  temp_only.temperature = 0.7f;
  GenerateContentRequest t{{}, std::nullopt, temp_only};
  EXPECT_EQ(write_request(t), R"({"contents":[],"generation_config":{"temperature":0.7}})");

  GenerationConfig both;
  both.temperature = 0.7f;
  both.max_output_tokens = 2000;
  both.response_mime_type = "application/json";
  GenerateContentRequest b{{}, SystemInstruction{{GeminiPart::text("sys")}}, both};
  EXPECT_EQ(
      write_request(b),
      R"({"contents":[],"system_instruction":{"parts":[{"text":"sys"}]},)"
      R"("generation_config":{"max_output_tokens":2000,"temperature":0.7,"response_mime_type":"application/json"}})");

  GenerateContentRequest empty_cfg{{}, std::nullopt, GenerationConfig{}};
  EXPECT_EQ(write_request(empty_cfg), R"({"contents":[],"generation_config":{}})");

  GenerationConfig nan;
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(write_request(GenerateContentRequest{{}, std::nullopt, nan}),
            R"({"contents":[],"generation_config":{"temperature":null}})");
}

TEST(WireWrite, PartsAndEscaping) {
  GenerateContentRequest req{
      {GeminiContent::model({GeminiPart::inline_bytes("image/jpeg", "\xff\xd8\xff"),
                             GeminiPart::file_data("video/mp4", "gs://x"), GeminiPart::text("a\"b\n\\c é")})},
      std::nullopt,
      std::nullopt};
  EXPECT_EQ(write_request(req),
            R"({"contents":[{"role":"model","parts":[{"inline_data":{"mimeType":"image/jpeg","data":"/9j/"}},)"
            R"({"file_data":{"mimeType":"video/mp4","fileUri":"gs://x"}},{"text":"a\"b\n\\c é"}]}]})");
}

TEST(WireWrite, BatchEmbedRequest) {
  BatchEmbedRequest req{{EmbedRequest{"models/gemini-embedding-001", EmbedContent{{EmbedPart{"one"}}}, 768},
                         EmbedRequest{"models/m", EmbedContent{{EmbedPart{"two"}}}, std::nullopt}}};
  EXPECT_EQ(write_request(req),
            R"({"requests":[{"model":"models/gemini-embedding-001","content":{"parts":[{"text":"one"}]},)"
            R"("output_dimensionality":768},{"model":"models/m","content":{"parts":[{"text":"two"}]}}]})");
}

TEST(WireRead, GeminiResponseAccepted) {
  auto empty = read_gemini_response("{}");
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty->candidates.empty());
  EXPECT_FALSE(empty->prompt_feedback);
  EXPECT_FALSE(empty->usage_metadata);

  auto full = read_gemini_response(R"( {"candidates":[{"content":{"role":"model","parts":[
      {"text":"hello","extra":{"deep":[1,2]}},
      {"inline_data":{"mimeType":"image/png","data":"AA=="}},
      {"file_data":{"mimeType":"a/b","fileUri":"u"}},
      {"text":"both","inline_data":{"mimeType":"x","data":"y"}}]},"finishReason":"STOP","unknown":null},
      {"finishReason":null}],
    "promptFeedback":{"blockReason":"SAFETY"},
    "usageMetadata":{"promptTokenCount":3,"totalTokenCount":5},"modelVersion":"x"} )");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  ASSERT_EQ(full->candidates.size(), 2u);
  const auto& parts = full->candidates[0].content->parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(*parts[0].as_text(), "hello");
  EXPECT_EQ(parts[1].as_inline_data()->data, "AA==");
  EXPECT_EQ(parts[2].as_file_data()->file_uri, "u");
  EXPECT_EQ(*parts[3].as_text(), "both");
  EXPECT_EQ(full->candidates[0].finish_reason, "STOP");
  EXPECT_FALSE(full->candidates[1].content);
  EXPECT_FALSE(full->candidates[1].finish_reason);
  EXPECT_EQ(full->first_text(), "hello");
  EXPECT_EQ(full->prompt_feedback->block_reason, "SAFETY");
  EXPECT_TRUE(full->prompt_feedback->safety_ratings.empty());
  EXPECT_EQ(full->usage_metadata->prompt_token_count, 3u);
  EXPECT_EQ(full->usage_metadata->candidates_token_count, 0u);
  EXPECT_EQ(full->usage_metadata->total_token_count, 5u);

  auto nulls = read_gemini_response(R"({"promptFeedback":null,"usageMetadata":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->prompt_feedback);
}

TEST(WireRead, GeminiResponseRejected) {
  struct Case {
    const char* body;
    const char* message_start;
  };
  const Case cases[] = {
      {R"({"candidates":null})", "invalid type: null, expected a sequence"},
      {R"({"candidates":[{"content":{"parts":[]}}]})", "missing field `role`"},
      {R"({"candidates":[{"content":{"role":"model","parts":[{"inlineData":{"mimeType":"a","data":"b"}}]}}]})",
       "data did not match any variant of untagged enum GeminiPart"},
      {R"({"candidates":[{"content":{"role":"model","parts":[{"text":1}]}}]})",
       "data did not match any variant of untagged enum GeminiPart"},
      {R"({"usageMetadata":{"promptTokenCount":null}})", "invalid type: null, expected u32"},
      {R"({"usageMetadata":{"promptTokenCount":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"usageMetadata":{"promptTokenCount":4294967296}})", "invalid value"},
      {R"({"promptFeedback":{"safetyRatings":[{"category":"X"}]}})", "missing field `probability`"},
      {R"({"candidates":[],"candidates":[]})", "duplicate field `candidates`"},
      {R"({"candidates":[{"content":{"role":"a","role":"b","parts":[]}}]})", "duplicate field `role`"},
      {R"({} x)", "trailing characters"},
      {"", "EOF while parsing"},
      {"{\"candidates\":[{\"finishReason\":\"\xff\"}]}", ""},
      {R"([])", "invalid type: sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_gemini_response(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().kind(), ErrorKind::Json);
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << c.body << " -> " << r.error().message();
  }
}

TEST(WireRead, ErrorBodyMessage) {
  EXPECT_EQ(read_api_error_message(R"({"error":{"code":400,"message":"bad key"}})"), "bad key");
  EXPECT_FALSE(read_api_error_message(R"({"error":{"message":5}})"));
  EXPECT_FALSE(read_api_error_message(R"({"error":"x"})"));
  EXPECT_FALSE(read_api_error_message("not json"));
  EXPECT_FALSE(read_api_error_message(R"(["error"])"));
}

TEST(WireRead, VideoAnalysis) {
  auto ok =
      read_video_analysis(R"({"segments":[{"start_time":0,"end_time":30.5,"description":"d","topics":["a","b"]}]}  )");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  ASSERT_EQ(ok->segments.size(), 1u);
  EXPECT_EQ(ok->segments[0], (VideoSegment{0.0, 30.5, "d", {"a", "b"}}));
  EXPECT_FALSE(read_video_analysis(R"({"segments":[{"start_time":0,"end_time":1,"description":"d"}]})").ok());
  EXPECT_FALSE(read_video_analysis(R"({})").ok());
  EXPECT_FALSE(read_video_analysis(R"(Here: {"segments":[]})").ok());
}

TEST(WireRead, BatchEmbed) {
  auto ok = read_batch_embed_response(R"({"embeddings":[{"values":[1,-2,0.5]},{"values":[]}],"x":1})");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->embeddings.size(), 2u);
  EXPECT_EQ(ok->embeddings[0].values, (std::vector<float>{1.0f, -2.0f, 0.5f}));
  auto missing = read_batch_embed_response("{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `embeddings` at line 1 column 2");
  EXPECT_FALSE(read_batch_embed_response(R"({"embeddings":[{}]})").ok());
}

TEST(WireDebug, FeedbackForms) {
  PromptFeedback f{"SAFETY", {SafetyRating{"HARM", "HIGH"}}};
  EXPECT_EQ(
      f.debug_string(),
      R"(PromptFeedback { block_reason: Some("SAFETY"), safety_ratings: [SafetyRating { category: "HARM", probability: "HIGH" }] })");
}

}  // namespace
}  // namespace tessaryn::llm
