#include "llm/embedding.h"

#include <gtest/gtest.h>

#include "llm/client.h"
#include "llm/helpers.h"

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
  auto start = std::chrono::steady_clock::now();
  auto r = client.embed_texts({"a"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace tessaryn::llm
