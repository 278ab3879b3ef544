#include "llm/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "llm/helpers.h"
#include "llm/prompts.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::llm {
namespace {

using testing::FakeGemini;
using testing::ScopedBaseUrl;
using testing::ScriptedResponse;
using namespace test;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  FakeGemini fake;
  ScopedBaseUrl url{fake.base_url()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  LlmClient client{"test-key", fast_options(clock)};
};

TEST_F(ClientTest, GoldenGenerateRequest) {
  GenerationConfig cfg;
  cfg.max_output_tokens = 2000;
  cfg.temperature = 0.7f;
  std::vector<GeminiContent> contents = {GeminiContent::user({GeminiPart::text("q1")}),
                                         GeminiContent::model({GeminiPart::text("a1")}),
                                         GeminiContent::user({GeminiPart::text("q2")})};
  auto r = client.call_generate_content(kGenerationModel, contents, "be brief", cfg);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->first_text(), "q2");  // the fake echoes the last text
  auto reqs = fake.requests("generateContent");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-2.0-flash:generateContent");
  EXPECT_EQ(reqs[0].query, "key=test-key");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"contents":[{"role":"user","parts":[{"text":"q1"}]},{"role":"model","parts":[{"text":"a1"}]},)"
            R"({"role":"user","parts":[{"text":"q2"}]}],"system_instruction":{"parts":[{"text":"be brief"}]},)"
            R"("generation_config":{"max_output_tokens":2000,"temperature":0.7}})");

  ASSERT_TRUE(client.call_generate_content(kGenerationModel, user_text("x")).ok());
  EXPECT_EQ(fake.requests("generateContent")[1].body, R"({"contents":[{"role":"user","parts":[{"text":"x"}]}]})");
}

TEST_F(ClientTest, KeyIsPercentEncodedInQuery) {
  LlmClient odd("a&b=c #d+é", fast_options(clock));
  ASSERT_TRUE(odd.call_generate_content(kGenerationModel, user_text("x")).ok());
  auto req = fake.requests("generateContent").at(0);
  EXPECT_EQ(req.query, "key=a%26b%3Dc%20%23d%2B%C3%A9");
  EXPECT_EQ(req.query_param("key"), "a&b=c #d+é");
  EXPECT_EQ(req.path, "/v1beta/models/gemini-2.0-flash:generateContent");
}

TEST_F(ClientTest, StatusMapping) {
  struct Case {
    ScriptedResponse reply;
    ErrorKind kind;
    std::string text;
  };
  ScriptedResponse limited_after = ScriptedResponse::error(429, "slow down");
  limited_after.headers.push_back({"Retry-After", "5"});
  std::vector<Case> cases = {
      {ScriptedResponse::error(401, "no"), ErrorKind::InvalidApiKey, "Invalid API key"},
      {ScriptedResponse::json("{\"ok\":true}", 403), ErrorKind::InvalidApiKey, "Invalid API key"},
      {limited_after, ErrorKind::RateLimit, "Rate limit exceeded: retry after 60 seconds"},
      {ScriptedResponse::json("", 429), ErrorKind::RateLimit, "Rate limit exceeded: retry after 60 seconds"},
      {ScriptedResponse::json("boom", 500), ErrorKind::LlmApi,
       "LLM API error: API error 500 Internal Server Error: boom"},
      {ScriptedResponse::error(400, "API key not valid"), ErrorKind::LlmApi,
       R"(LLM API error: API error 400 Bad Request: {"error":{"code":400,"message":"API key not valid","status":"ERROR"}})"},
      {ScriptedResponse::json("odd", 599), ErrorKind::LlmApi,
       "LLM API error: API error 599 <unknown status code>: odd"},
      {ScriptedResponse::json("", 404), ErrorKind::LlmApi, "LLM API error: API error 404 Not Found: "},
  };
  for (auto& c : cases) {
    fake.push("generateContent", c.reply);
    auto r = client.call_generate_content(kGenerationModel, user_text("x"));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
    if (c.kind == ErrorKind::RateLimit) {
      EXPECT_EQ(r.error().retry_after_secs(), 60u);
    }
  }
  EXPECT_EQ(fake.requests("generateContent").size(), cases.size());
}

TEST_F(ClientTest, MalformedReplies) {
  struct Case {
    ScriptedResponse reply;
    std::string prefix;  // of the display text
  };
  ScriptedResponse truncated = ScriptedResponse::text("a long enough answer to be cut in half");
  truncated.close_early = true;
  std::vector<Case> cases = {
      {ScriptedResponse::json("not json"),
       "LLM API error: Failed to parse API response: expected ident at line 1 column 2 - Response: not json"},
      {ScriptedResponse::json(R"({"candidates":[{"content":{"parts":[]}}]})"),
       "LLM API error: Failed to parse API response: missing field `role`"},
      {ScriptedResponse::json(R"({"candidates":[],"candidates":[]})"),
       "LLM API error: Failed to parse API response: duplicate field `candidates`"},
      {ScriptedResponse::json(R"({"candidates":[]} [])"),
       "LLM API error: Failed to parse API response: trailing characters"},
      {truncated,
       "LLM API error: Failed to parse API response: EOF while parsing a value at line 1 column 0 - Response: "},
  };
  for (auto& c : cases) {
    fake.push("generateContent", c.reply);
    auto r = client.call_generate_content(kGenerationModel, user_text("x"));
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_EQ(r.error().kind(), ErrorKind::LlmApi);
    EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error().to_string();
  }

  // A long body is quoted to 500 bytes, never splitting a character.
  std::string long_body = "x" + std::string(498, 'a') + "é" + std::string(100, 'b');
  fake.push("generateContent", ScriptedResponse::json(long_body));
  auto r = client.call_generate_content(kGenerationModel, user_text("x"));
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  auto quoted = msg.substr(msg.find(" - Response: ") + 13);
  EXPECT_TRUE(utf8::is_valid(msg));
  EXPECT_LE(quoted.size(), 500u);
  EXPECT_GE(quoted.size(), 499u);
  EXPECT_EQ(quoted.rfind("xaaa", 0), 0u);
}

TEST_F(ClientTest, BodiesAreDecodedByCharset) {
  fake.push(
      "generateContent",
      ScriptedResponse::json("{\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"a\xff\"}]}}]}"));
  auto bad = client.call_generate_content(kGenerationModel, user_text("x"));
  ASSERT_TRUE(bad.ok()) << bad.error().to_string();
  EXPECT_EQ(bad->first_text(), "a\xEF\xBF\xBD");

  auto latin = ScriptedResponse::json(
      "{\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"caf\xe9\"}]}}]}");
  latin.content_type = "application/json; charset=ISO-8859-1";
  fake.push("generateContent", latin);
  auto l = client.call_generate_content(kGenerationModel, user_text("x"));
  ASSERT_TRUE(l.ok()) << l.error().to_string();
  EXPECT_EQ(l->first_text(), "café");

  // Cut in the middle of a character at the end of the body.
  fake.push("generateContent", ScriptedResponse::json("{\"x\":\"\xc3"));
  auto cut = client.call_generate_content(kGenerationModel, user_text("x"));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(utf8::is_valid(cut.error().message()));
}

TEST_F(ClientTest, NoCandidatesIsSuccessWithErrorLine) {
  log::Capture cap;
  std::string body = R"({"candidates":[],"promptFeedback":{"blockReason":")" + std::string(3000, 'z') + "\"}}";
  fake.push("generateContent", ScriptedResponse::json(body));
  auto r = client.call_generate_content(kGenerationModel, user_text("x"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->candidates.empty());
  EXPECT_FALSE(r->first_text());
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("tessaryn_lib::llm::client"), std::string::npos);
  auto at = lines[0].find("API returned no candidates. Raw response: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(lines[0].substr(at + 42), body.substr(0, 2000));
}

TEST(ClientTransport, ConnectionRefusedAndTimeout) {
  ScopedBaseUrl url("http://127.0.0.1:" + std::to_string(refused_port()) + "/v1beta/models");
  LlmClient client("k", fast_options());
  auto r = client.call_generate_content(kGenerationModel, user_text("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_EQ(r.error().to_string().rfind("HTTP error: error sending request for url (http://127.0.0.1:", 0), 0u)
      << r.error().to_string();
  EXPECT_EQ(r.error().message().find('?'), std::string::npos);

  FakeGemini fake;
  ScopedBaseUrl url2(fake.base_url());
  auto opts = fast_options();
  opts.generation_timeout = 300ms;
  LlmClient slow_client("k", opts);
  auto slow = ScriptedResponse::text("late");
  slow.delay = 5s;
  fake.push("generateContent", slow);
  auto t = slow_client.call_generate_content(kGenerationModel, user_text("x"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), ErrorKind::Http);
  EXPECT_NE(t.error().message().find("imed out"), std::string::npos) << t.error().message();
}

TEST(ClientTransport, BaseUrlRules) {
  {
    ScopedBaseUrl url("");
    ::unsetenv("TESSARYN_API_BASE_URL");
    EXPECT_EQ(api_base_url(), kDefaultApiBaseUrl);
    EXPECT_EQ(api_base_url().rfind("https://", 0), 0u);
  }
  ScopedBaseUrl url("http://192.0.2.1:9/v1beta/models/");
  EXPECT_EQ(api_base_url(), "http://192.0.2.1:9/v1beta/models");
  LlmClient client("k", fast_options());
  auto r = client.call_generate_content(kGenerationModel, user_text("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_NE(r.error().message().find("only https://"), std::string::npos);
  auto e = client.embed_texts({"a"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ErrorKind::Http);

  EXPECT_TRUE(check_url_allowed("https://example.com/v1beta/models/m:x?key=1").ok());
  EXPECT_TRUE(check_url_allowed("http://localhost:8/a").ok());
  EXPECT_TRUE(check_url_allowed("http://[::1]:8/a").ok());
  EXPECT_FALSE(check_url_allowed("http://127.0.0.2/a").ok());
  EXPECT_FALSE(check_url_allowed("ftp://127.0.0.1/a").ok());
  EXPECT_FALSE(check_url_allowed("http://localhost.example.com/a").ok());
}

TEST_F(ClientTest, RetryScheduleOnRateLimit) {
  fake.set_handler("generateContent", [](const auto&) { return ScriptedResponse::error(429, "quota"); });
  log::Capture cap;
  auto r = client.generate_content_with_retry(kGenerationModel, user_text("x"), std::nullopt, std::nullopt, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::rate_limit(60));
  EXPECT_EQ(fake.requests("generateContent").size(), 4u);
  EXPECT_EQ(sleep_seconds(*clock), (std::vector<long long>{60000, 120000, 120000}));
  auto text = cap.text();
  EXPECT_NE(text.find("Rate limited during generation, waiting 60 seconds (retry 1/3)"), std::string::npos);
  EXPECT_NE(text.find("Rate limited during generation, waiting 120 seconds (retry 3/3)"), std::string::npos);
  EXPECT_NE(text.find("WARN"), std::string::npos);

  fake.reset();
  auto fresh = std::make_shared<ManualClock>();
  LlmClient c0("k", fast_options(fresh));
  fake.set_handler("generateContent", [](const auto&) { return ScriptedResponse::error(429, "quota"); });
  auto once = c0.generate_content_with_retry(kGenerationModel, user_text("x"), std::nullopt, std::nullopt, 0);
  EXPECT_EQ(once.error(), AppError::rate_limit(60));
  EXPECT_EQ(fake.requests("generateContent").size(), 1u);
  EXPECT_TRUE(fresh->sleeps().empty());

  // Other errors are not retried; a later success ends the loop.
  fake.reset();
  fake.push("generateContent", ScriptedResponse::error(500, "x"));
  auto other = c0.generate_content_with_retry(kGenerationModel, user_text("x"), std::nullopt, std::nullopt, 5);
  EXPECT_EQ(other.error().kind(), ErrorKind::LlmApi);
  EXPECT_EQ(fake.requests().size(), 1u);
  fake.push("generateContent", ScriptedResponse::error(429, "x"));
  fake.push("generateContent", ScriptedResponse::error(429, "x"));
  auto later = c0.generate_content_with_retry(kGenerationModel, user_text("again"), std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->first_text(), "again");
  auto reqs = fake.requests("generateContent");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].body, reqs[3].body);  // each attempt sends the same request
}

// Sixty calls go at once; the sixty-first waits a second for its token, in
// one bucket for the copies of a client.
TEST_F(ClientTest, SixtyFirstQuickCallWaitsASecond) {
  LlmClient copy = client;
  EXPECT_EQ(&client.rate_limiter(), &copy.rate_limiter());
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE((i % 2 ? client : copy).call_generate_content(kGenerationModel, user_text("x")).ok());
  EXPECT_TRUE(clock->sleeps().empty());
  ASSERT_TRUE(copy.call_generate_content(kGenerationModel, user_text("x")).ok());
  EXPECT_EQ(sleep_seconds(*clock), std::vector<long long>{1000});
  // A new client has its own full bucket.
  LlmClient other("k2", fast_options());
  EXPECT_EQ(other.rate_limiter().available(), 60u);
}

TEST(VideoFrames, Sampling) {
  struct Case {
    std::size_t n, count, step;
  };
  for (auto c : {Case{0, 0, 1}, Case{1, 1, 1}, Case{20, 20, 1}, Case{21, 21, 1}, Case{40, 20, 2}, Case{59, 30, 2},
                 Case{100, 20, 5}, Case{39, 39, 1}, Case{799, 21, 39}}) {
    auto idx = sample_frame_indices(c.n);
    ASSERT_EQ(idx.size(), c.count) << c.n;
    for (std::size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(idx[i], i * c.step);
  }
}

TEST_F(ClientTest, AnalyzeVideoFrames) {
  auto none = client.analyze_video_frames("/v.mp4", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fake.requests().empty());

  fake.push("generateContent",
            ScriptedResponse::text(
                R"({"segments":[{"start_time":0,"end_time":12.5,"description":"A desk","topics":["desk"]}]} )"));
  auto r = client.analyze_video_frames("/videos/a b.mp4", {VideoFrame{"\x01\x02\x03", 0.0}, VideoFrame{"\xff", 12.34}});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (VideoSegment{0.0, 12.5, "A desk", {"desk"}}));
  auto body = body_of(fake.requests().at(0));
  EXPECT_FALSE(body.contains("system_instruction"));
  EXPECT_EQ(body["generation_config"].dump(), R"({"response_mime_type":"application/json"})");
  ASSERT_EQ(body["contents"].size(), 1u);
  EXPECT_EQ(body["contents"][0]["role"], "user");
  auto parts = body["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0]["text"], prompts::video_analysis("/videos/a b.mp4", 2, 0.0, 12.34));
  EXPECT_NE(parts[0]["text"].get<std::string>().find("Last frame timestamp: 12.3s"), std::string::npos);
  EXPECT_EQ(parts[1].dump(), R"({"inline_data":{"mimeType":"image/jpeg","data":"AQID"}})");
  EXPECT_EQ(parts[2]["text"], "Frame at 0.0s:");
  EXPECT_EQ(parts[3]["inline_data"]["data"], "/w==");
  EXPECT_EQ(parts[4]["text"], "Frame at 12.3s:");

  // 40 frames: every second one is sent.
  std::vector<VideoFrame> many;
  for (int i = 0; i < 40; ++i) many.push_back(VideoFrame{"j", i * 1.0});
  fake.push("generateContent", ScriptedResponse::text("Sure! {\"segments\":[]}"));
  auto loose = client.analyze_video_frames("/v.mp4", many);
  ASSERT_TRUE(loose.ok());
  EXPECT_TRUE(loose->empty());
  auto p40 = body_of(fake.requests().at(1))["contents"][0]["parts"];
  ASSERT_EQ(p40.size(), 41u);
  EXPECT_EQ(p40[4]["text"], "Frame at 2.0s:");
  EXPECT_NE(p40[0]["text"].get<std::string>().find("Total frames: 40\n"), std::string::npos);

  for (const char* answer :
       {R"({"segments":[]})", R"({"segments":[{"start_time":0,"end_time":1,"description":"d"}]})"}) {
    fake.push("generateContent", ScriptedResponse::text(answer));
    auto e = client.analyze_video_frames("/v.mp4", {VideoFrame{"j", 0}});
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->empty());
  }

  // Rate limits are retried five times, then reported.
  fake.set_handler("generateContent", [](const auto&) { return ScriptedResponse::error(429, "q"); });
  auto limited = client.analyze_video_frames("/v.mp4", {VideoFrame{"j", 0}});
  EXPECT_EQ(limited.error(), AppError::rate_limit(60));
  EXPECT_EQ(sleep_seconds(*clock), (std::vector<long long>{60000, 120000, 120000, 120000, 120000}));
}

TEST_F(ClientTest, TranscribeAudio) {
  fake.push("generateContent", ScriptedResponse::text("[00:00] Hello"));
  auto r = client.transcribe_audio("ID3mp3");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[00:00] Hello");
  EXPECT_EQ(fake.requests().at(0).body, std::string(R"({"contents":[{"role":"user","parts":[{"text":")") +
                                            prompts::kTranscribeAudio +
                                            R"("},{"inline_data":{"mimeType":"audio/mp3","data":"SUQzbXAz"}}]}]})");

  fake.push(
      "generateContent",
      ScriptedResponse::json(
          R"({"candidates":[{"content":{"role":"model","parts":[{"inline_data":{"mimeType":"a","data":"b"}}]}}]})"));
  auto inl = client.transcribe_audio("x");
  ASSERT_TRUE(inl.ok());
  EXPECT_EQ(*inl, "");
  fake.push("generateContent", ScriptedResponse::json("{}"));
  EXPECT_EQ(client.transcribe_audio("x").value(), "");
  fake.push("generateContent", ScriptedResponse::error(403, "x"));
  EXPECT_EQ(client.transcribe_audio("x").error(), AppError::invalid_api_key());
}

TEST_F(ClientTest, TitleShortTextsSendNothing) {
  EXPECT_EQ(client.generate_title("  \n Nineteen bytes ok \t ", 40).value(), "Nineteen bytes ok");
  EXPECT_EQ(client.generate_title(" 0123456789012345678 ", 40).value(), "0123456789012345678");
  EXPECT_EQ(client.generate_title("ééééé", 3).value(), "ééé");
  EXPECT_TRUE(fake.requests().empty());
  fake.push("generateContent", ScriptedResponse::text("Twenty"));
  EXPECT_EQ(client.generate_title(" 01234567890123456789 ", 40).value(), "Twenty");
  ASSERT_EQ(fake.requests().size(), 1u);
  auto body = body_of(fake.requests()[0]);
  EXPECT_EQ(body["generation_config"].dump(), R"({"max_output_tokens":20,"temperature":0.2})");
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"], prompts::title("01234567890123456789"));
  EXPECT_EQ(fake.requests()[0].model, "gemini-2.0-flash");
}

TEST_F(ClientTest, TitlePromptHoldsFirst2000Characters) {
  std::string text = "  ";
  for (int i = 0; i < 5000; ++i) text += (i % 2 ? "é" : "a");
  fake.push("generateContent", ScriptedResponse::text("T"));
  ASSERT_TRUE(client.generate_title(text, 40).ok());
  std::string expected_content;
  for (int i = 0; i < 2000; ++i) expected_content += (i % 2 ? "é" : "a");
  EXPECT_EQ(body_of(fake.requests()[0])["contents"][0]["parts"][0]["text"], prompts::title(expected_content));
}

TEST_F(ClientTest, TitleAnswerCleanup) {
  struct Case {
    std::string answer, title;
  };
  const std::string long_words = "Alpha beta gamma delta epsilon zeta eta theta iota kappa lam";  // 60 bytes
  const std::vector<Case> cases = {
      {"\"**Quarterly Sales Report**\"\n", "Quarterly Sales Report"},
      {"  'Tom's \"Big\" Day'  ", "Tom's \"Big\" Day"},
      {"** Spaced Title **", " Spaced Title "},
      {"\"\"**''", ""},
      {long_words, "Alpha beta gamma delta epsilon zeta eta"},
      {"Alpha beta gamma delta epsilon zeta    eta theta", "Alpha beta gamma delta epsilon zeta"},
      {std::string(60, 'x'), std::string(40, 'x')},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.push("generateContent", ScriptedResponse::text(c.answer));
    auto r = client.generate_title("A text that is certainly long enough for a title", 40);
    ASSERT_TRUE(r.ok()) << c.answer;
    EXPECT_EQ(*r, c.title) << c.answer;
    EXPECT_EQ(fake.requests().size(), 1u) << c.answer;
  }
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(ClientTest, TitleAttempts) {
  const std::string text = "A text that is certainly long enough for a title, " + std::string(200, 'w');
  {
    log::Capture cap;
    fake.push("generateContent", ScriptedResponse::text("   "));
    fake.push("generateContent", ScriptedResponse::text("Second Try"));
    EXPECT_EQ(client.generate_title(text, 40).value(), "Second Try");
    EXPECT_EQ(sleep_seconds(*clock), (std::vector<long long>{500}));
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DEBUG"), std::string::npos);
    EXPECT_NE(lines[0].find("Title generation attempt 1 returned empty, retrying..."), std::string::npos);
  }
  {
    log::Capture cap;
    fake.push("generateContent", ScriptedResponse::json("{}"));
    fake.push("generateContent", ScriptedResponse::text(""));
    auto r = client.generate_title(text, 40);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "LLM API error: Title generation returned empty response");
    std::vector<std::string> lines;
    for (const auto& l : cap.lines())
      if (l.find("Title generation") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("WARN"), std::string::npos);
    EXPECT_NE(
        lines[1].find("Title generation returned empty after 2 attempts (text sample: " + text.substr(0, 100) + "...)"),
        std::string::npos);
  }
  fake.reset();
  auto before = clock->sleeps().size();
  fake.push("generateContent", ScriptedResponse::error(429, "q"));
  EXPECT_EQ(client.generate_title(text, 40).error(), AppError::rate_limit(60));
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(clock->sleeps().size(), before);
}

TEST(TextHelpers, TruncateAtWordBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"short", 40, "short"},
      {"exactly ten", 11, "exactly ten"},
      {"one two three", 9, "one two"},
      {"one  two three", 6, "one"},
      {" abcdefghij", 5, ""},
      {"abcdefghij", 4, "abcd"},
      {"tab\tsep words", 8, "tab\tsep"},
      {"caf\xc3\xa9s", 4, "caf"},
      {"a\xe2\x80\x83 b c", 6, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_at_word_boundary(c.text, c.max), c.out) << c.text;
}

TEST(TextHelpers, ParseApiErrorMessage) {
  EXPECT_EQ(parse_api_error_message(R"({"error":{"message":"API key not valid."}})"), "API key not valid.");
  EXPECT_EQ(parse_api_error_message(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(parse_api_error_message(std::string(201, 'a')), std::string(200, 'a') + "...");
  const std::string no_msg = R"({"error":{"message":1}})";
  EXPECT_EQ(parse_api_error_message(no_msg), no_msg);
  std::string multi = std::string(199, 'a') + "é" + "zz";
  auto cut = parse_api_error_message(multi);
  EXPECT_TRUE(utf8::is_valid(cut));
  EXPECT_EQ(cut, std::string(199, 'a') + "...");
}

}  // namespace
}  // namespace tessaryn::llm
