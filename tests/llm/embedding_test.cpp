#include "llm/embedding.h"

#include <gtest/gtest.h>

#include "llm/client.h"
#include "llm/helpers.h"
#include "support/jump_clock.h"

namespace tessaryn::llm {
namespace {

using testing::FakeGemini;
using testing::ScopedBaseUrl;
using testing::ScriptedResponse;
using namespace test;
using namespace std::chrono_literals;

class EmbedTest : public ::testing::Test {
 protected:
  FakeGemini fake;
  ScopedBaseUrl url{fake.base_url()};
  LlmClient client{"embed-key", fast_options()};
};

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("text number " + std::to_string(i));
  return out;
}

TEST_F(EmbedTest, GoldenRequest) {
  auto r = client.embed_texts({"hello world"});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], FakeGemini::embed_text("hello world"));
  auto req = fake.requests("batchEmbedContents").at(0);
  EXPECT_EQ(req.path, "/v1beta/models/gemini-embedding-001:batchEmbedContents");
  EXPECT_EQ(req.query, "key=embed-key");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"requests":[{"model":"models/gemini-embedding-001","content":{"parts":[{"text":"hello world"}]},)"
            R"("output_dimensionality":768}]})");
  EXPECT_EQ(client.embedding_client().model(), "gemini-embedding-001");
}

TEST_F(EmbedTest, BatchesInOrder) {
  EXPECT_TRUE(client.embed_texts({}).value().empty());
  EXPECT_TRUE(fake.requests().empty());

  struct Case {
    std::size_t n;
    std::vector<std::size_t> batches;
  };
  for (const auto& c : {Case{100, {100}}, Case{101, {100, 1}}, Case{250, {100, 100, 50}}}) {
    fake.reset();
    auto texts = numbered(c.n);
    auto r = client.embed_texts(texts);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ((*r)[i], FakeGemini::embed_text(texts[i])) << i;
    auto reqs = fake.requests("batchEmbedContents");
    ASSERT_EQ(reqs.size(), c.batches.size());
    std::size_t at = 0;
    for (std::size_t b = 0; b < reqs.size(); ++b) {
      auto body = body_of(reqs[b]);
      ASSERT_EQ(body["requests"].size(), c.batches[b]);
      EXPECT_EQ(body["requests"][0]["content"]["parts"][0]["text"], texts[at]);
      at += c.batches[b];
    }
  }
}

TEST_F(EmbedTest, RepliesPassedOnUnchecked) {
  fake.push("batchEmbedContents", ScriptedResponse::json(R"({"embeddings":[{"values":[1,2,-3]}]})"));
  auto r = client.embed_texts({"a", "b"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (std::vector<float>{1.0f, 2.0f, -3.0f}));
}

TEST_F(EmbedTest, Failures) {
  struct Case {
    ScriptedResponse reply;
    ErrorKind kind;
    std::string text;  // display text, or its start when `prefix`
    bool prefix = false;
  };
  ScriptedResponse truncated = ScriptedResponse::json(R"({"embeddings":[{"values":[1,2,3]}]})");
  truncated.close_early = true;
  const std::string long_body = std::string(150, 'n') + "é" + std::string(300, 'o');
  std::vector<Case> cases = {
      {ScriptedResponse::error(429, "quota"), ErrorKind::Embedding,
       R"(Embedding error: Batch API error 429 Too Many Requests: {"error":{"code":429,"message":"quota","status":"ERROR"}})"},
      {ScriptedResponse::json("down", 503), ErrorKind::Embedding,
       "Embedding error: Batch API error 503 Service Unavailable: down"},
      {ScriptedResponse::json("nope"), ErrorKind::Embedding,
       "Embedding error: Failed to parse batch response: expected ident at line 1 column 2 - Body: nope"},
      {ScriptedResponse::json(R"({"embeddings":[]} x)"), ErrorKind::Embedding,
       "Embedding error: Failed to parse batch response: trailing characters", true},
      {ScriptedResponse::json(R"({"vectors":[]})"), ErrorKind::Embedding,
       "Embedding error: Failed to parse batch response: missing field `embeddings` at line 1 column 14 - Body: "
       R"({"vectors":[]})"},
      {truncated, ErrorKind::Embedding,
       "Embedding error: Failed to parse batch response: EOF while parsing a value at line 1 column 0 - Body: "},
  };
  for (auto& c : cases) {
    fake.reset();
    fake.push("batchEmbedContents", c.reply);
    auto r = client.embed_texts({"a"});
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.prefix) {
      EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u) << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    EXPECT_EQ(fake.requests().size(), 1u) << "no retry";
  }

  fake.push("batchEmbedContents", ScriptedResponse::json(long_body));
  auto r = client.embed_texts({"a"});
  ASSERT_FALSE(r.ok());
  auto body_part = r.error().message().substr(r.error().message().find(" - Body: ") + 9);
  EXPECT_TRUE(body_part == long_body.substr(0, 150) + "é" + std::string(48, 'o') ||
              body_part == long_body.substr(0, 150) + "é" + std::string(49, 'o'))
      << body_part.size();
}

TEST_F(EmbedTest, FailingSecondBatchDropsEverything) {
  int calls = 0;
  fake.set_handler("batchEmbedContents", [&](const testing::RecordedRequest& req) {
    return ++calls == 2 ? ScriptedResponse::json("broken", 500) : FakeGemini::default_embed(req);
  });
  auto r = client.embed_texts(numbered(250));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Embedding error: Batch API error 500 Internal Server Error: broken");
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(EmbedTransport, RefusedAndReplyThatNeverComes) {
  {
    ScopedBaseUrl url("http://127.0.0.1:" + std::to_string(refused_port()) + "/v1beta/models");
    LlmClient client("k", fast_options());
    auto r = client.embed_texts({"a"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  }
  FakeGemini fake;
  ScopedBaseUrl url(fake.base_url());
  LlmClient client("k", stalled_reply_options());
  auto never = ScriptedResponse::json("{}");
  never.delay = 60s;
  fake.push("batchEmbedContents", never);
  auto r = client.embed_texts({"a"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_NE(r.error().message().find("Operation too slow"), std::string::npos) << r.error().message();
}

// Ingestion's embeddings wait out a passing failure of the service: the
// same batch is sent again after 2, 4, 8... s, or after a longer
// Retry-After, until it is answered.
class EmbedRetry : public ::testing::Test {
 protected:
  std::shared_ptr<testing::JumpClock> clock = std::make_shared<testing::JumpClock>();
  FakeGemini fake;
  ScopedBaseUrl url{fake.base_url()};
  LlmClient client{"retry-key", fast_options(clock)};
  std::function<bool()> never = [] { return false; };
};

TEST_F(EmbedRetry, PassingFailuresAreSentAgainUntilAnswered) {
  auto with_retry_after = [](ScriptedResponse r, const char* value) {
    r.headers.push_back({"Retry-After", value});
    return r;
  };
  ScriptedResponse cut = ScriptedResponse::json(R"({"embeddings":[{"values":[1,2,3]}]})");
  cut.close_early = true;
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> failures;
    std::vector<long long> waits_ms;
  };
  const std::vector<Case> cases = {
      {"503 three times",
       {ScriptedResponse::json("down", 503), ScriptedResponse::json("down", 503), ScriptedResponse::json("down", 503)},
       {2000, 4000, 8000}},
      {"500, 502, 504",
       {ScriptedResponse::error(500, "x"), ScriptedResponse::error(502, "x"), ScriptedResponse::error(504, "x")},
       {2000, 4000, 8000}},
      {"429 with a longer Retry-After wins",
       {with_retry_after(ScriptedResponse::error(429, "quota"), "7"), ScriptedResponse::error(429, "quota")},
       {7000, 4000}},
      {"a Retry-After shorter than the pause", {with_retry_after(ScriptedResponse::error(429, "quota"), "1")}, {2000}},
      {"a reply cut off mid-body", {cut}, {2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    auto fresh = std::make_shared<testing::JumpClock>();
    LlmClient timed("retry-key", fast_options(fresh));
    for (const auto& f : c.failures) fake.push("batchEmbedContents", f);
    EmbedFailure last;
    auto r = timed.embed_texts_with_retry(numbered(150), never, &last);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 150u);
    for (std::size_t i = 0; i < 150; ++i)
      ASSERT_EQ((*r)[i], FakeGemini::embed_text("text number " + std::to_string(i)));
    EXPECT_EQ(fresh->waits_ms(), c.waits_ms);
    // The failing batch alone is sent again; the second follows once.
    EXPECT_EQ(fake.requests("batchEmbedContents").size(), c.failures.size() + 2);
  }
}

// The real interruption: the service stops, and comes back while the
// client waits.
TEST_F(EmbedRetry, AServiceThatStopsAndComesBackIsWaitedFor) {
  fake.stop();
  clock->on_wait([&](std::size_t n) {
    if (n == 2) {
      ASSERT_TRUE(fake.start());
    }
  });
  EmbedFailure last;
  auto r = client.embed_texts_with_retry({"back again"}, never, &last);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*r)[0], FakeGemini::embed_text("back again"));
  EXPECT_EQ(clock->waits_ms(), (std::vector<long long>{2000, 4000}));
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 1u);
}

TEST_F(EmbedRetry, GivesUpAfterTwoMinutesOfWaitingInAll) {
  fake.set_handler("batchEmbedContents",
                   [](const testing::RecordedRequest&) { return ScriptedResponse::json("down", 503); });
  EmbedFailure last;
  auto r = client.embed_texts_with_retry({"a"}, never, &last);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Embedding error: Batch API error 503 Service Unavailable: down");
  EXPECT_TRUE(last.passing);
  EXPECT_EQ(last.status, 503);
  // 2 + 4 + 8 + 16 + 32 = 62 s, then what is left of the 120 s.
  EXPECT_EQ(clock->waits_ms(), (std::vector<long long>{2000, 4000, 8000, 16000, 32000, 58000}));
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 7u);

  // A service that asks for more than the budget is not waited for.
  fake.reset();
  auto fresh = std::make_shared<testing::JumpClock>();
  LlmClient timed("retry-key", fast_options(fresh));
  auto later = ScriptedResponse::error(429, "quota");
  later.headers.push_back({"Retry-After", "600"});
  fake.push("batchEmbedContents", later);
  r = timed.embed_texts_with_retry({"a"}, never, &last);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(last.passing);
  EXPECT_EQ(last.retry_after, 600s);
  EXPECT_TRUE(fresh->waits_ms().empty());
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 1u);
}

TEST_F(EmbedRetry, LastingFailuresEndAtOnce) {
  struct Case {
    ScriptedResponse reply;
    int status;
  };
  const std::vector<Case> cases = {{ScriptedResponse::error(401, "key"), 401},
                                   {ScriptedResponse::error(403, "key"), 403},
                                   {ScriptedResponse::error(400, "bad"), 400},
                                   {ScriptedResponse::json("not json"), 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.reset();
    fake.push("batchEmbedContents", c.reply);
    EmbedFailure last;
    last.passing = true;
    auto r = client.embed_texts_with_retry({"a"}, never, &last);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Embedding);
    EXPECT_FALSE(last.passing);
    EXPECT_EQ(last.status, c.status);
    EXPECT_EQ(fake.requests("batchEmbedContents").size(), 1u);
  }
  EXPECT_TRUE(clock->waits_ms().empty());
}

TEST_F(EmbedRetry, ACancellationEndsTheWaits) {
  fake.set_handler("batchEmbedContents",
                   [](const testing::RecordedRequest&) { return ScriptedResponse::json("down", 503); });
  bool cancelled = false;
  clock->on_wait([&](std::size_t n) { cancelled = n == 2; });
  auto r = client.embed_texts_with_retry({"a"}, [&] { return cancelled; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(clock->waits_ms(), (std::vector<long long>{2000, 4000}));
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 2u);
}

// Questions are not slowed: the plain call still ends at the first failure.
TEST_F(EmbedRetry, ThePlainCallIsNotRetried) {
  fake.push("batchEmbedContents", ScriptedResponse::json("down", 503));
  auto r = client.embed_texts({"a"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 1u);
  EXPECT_TRUE(clock->waits_ms().empty());
}

TEST(RetryAfter, SecondsAndDates) {
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(parse_retry_after("2", now), 2s);
  EXPECT_EQ(parse_retry_after(" 120 ", now), 120s);
  EXPECT_EQ(parse_retry_after("99999999999", now), 86400s);
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:50 GMT", now), 30s);
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:00:00 GMT", now), 0s);
  EXPECT_EQ(parse_retry_after("", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("-5", now), std::nullopt);
}

}  // namespace
}  // namespace tessaryn::llm
