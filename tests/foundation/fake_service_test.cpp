// The fake model service the other tests rely on, spoken to over real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/fake_gemini.h"

using tessaryn::testing::FakeGemini;
using tessaryn::testing::ScriptedResponse;

namespace {
httplib::Result post(FakeGemini& fake, const std::string& action, const std::string& body) {
  httplib::Client c("127.0.0.1", fake.port());
  c.set_read_timeout(5, 0);
  return c.Post(("/v1beta/models/test-model:" + action + "?key=abc%26d").c_str(), body, "application/json");
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}
}  // namespace

TEST(FakeService, DefaultEmbeddingsAreDeterministicUnitVectors) {
  FakeGemini fake;
  EXPECT_EQ(fake.base_url(), "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1beta/models");
  nlohmann::json req = {
      {"requests",
       {{{"model", "models/gemini-embedding-001"}, {"content", {{"parts", {{{"text", "red apple pie"}}}}}}},
        {{"model", "models/gemini-embedding-001"}, {"content", {{"parts", {{{"text", "apple pie recipe"}}}}}}},
        {{"model", "models/gemini-embedding-001"}, {"content", {{"parts", {{{"text", "tax law"}}}}}}}}}};
  auto res = post(fake, "batchEmbedContents", req.dump());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto body = nlohmann::json::parse(res->body);
  ASSERT_EQ(body["embeddings"].size(), 3u);
  std::vector<std::vector<float>> v;
  for (auto& e : body["embeddings"]) v.push_back(e["values"].get<std::vector<float>>());
  EXPECT_EQ(v[0].size(), 768u);
  EXPECT_NEAR(dot(v[0], v[0]), 1.0, 1e-5);
  EXPECT_GT(dot(v[0], v[1]), dot(v[0], v[2]));
  EXPECT_EQ(v[0], FakeGemini::embed_text("red apple pie"));

  auto log = fake.requests("batchEmbedContents");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].model, "test-model");
  EXPECT_EQ(log[0].query_param("key"), "abc&d");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
}

TEST(FakeService, ScriptedAnswersComeFirstAndInOrder) {
  FakeGemini fake;
  ScriptedResponse limited = ScriptedResponse::error(429, "slow down");
  limited.headers.push_back({"Retry-After", "7"});
  fake.push("generateContent", limited);
  fake.push("generateContent", ScriptedResponse::text("scripted"));
  nlohmann::json req = {{"contents", {{{"role", "user"}, {"parts", {{{"text", "echo me"}}}}}}}};

  auto r1 = post(fake, "generateContent", req.dump());
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 429);
  EXPECT_EQ(r1->get_header_value("Retry-After"), "7");
  auto r2 = post(fake, "generateContent", req.dump());
  EXPECT_EQ(nlohmann::json::parse(r2->body)["candidates"][0]["content"]["parts"][0]["text"], "scripted");
  auto r3 = post(fake, "generateContent", req.dump());
  EXPECT_EQ(nlohmann::json::parse(r3->body)["candidates"][0]["content"]["parts"][0]["text"], "echo me");
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST(FakeService, EarlyCloseAndDelay) {
  FakeGemini fake;
  ScriptedResponse cut = ScriptedResponse::text("this body is cut in half");
  cut.close_early = true;
  fake.push("generateContent", cut);
  auto r = post(fake, "generateContent", "{}");
  EXPECT_TRUE(!r || r->body.size() < cut.body.size());

  ScriptedResponse slow = ScriptedResponse::text("late");
  slow.delay = std::chrono::milliseconds(1500);
  fake.push("generateContent", slow);
  httplib::Client c("127.0.0.1", fake.port());
  c.set_read_timeout(0, 200000);
  auto timed_out = c.Post("/v1beta/models/m:generateContent", "{}", "application/json");
  EXPECT_FALSE(timed_out);
}
