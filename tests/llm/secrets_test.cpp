// Every error path with a recognisable key: the key must reach no error
// text and no log line, raw or percent-encoded, nor any URL with its query.
#include <gtest/gtest.h>

#include "llm/client.h"
#include "llm/helpers.h"
#include "util/log.h"

namespace tessaryn::llm {
namespace {

using testing::FakeGemini;
using testing::ScopedBaseUrl;
using testing::ScriptedResponse;
using namespace test;
using namespace std::chrono_literals;

constexpr const char* kKey = "ZQXJ-secret&value #ZQXJ/+%";

TEST(Secrets, NoErrorPathRevealsTheKey) {
  log::Capture cap;
  std::vector<std::string> texts;
  auto note = [&](const AppError& e) {
    texts.push_back(e.to_string());
    texts.push_back(e.debug_string());
    if (auto s = e.source()) texts.push_back(s->message);
  };
  // Only the late reply below is meant to time out: the rest get a timeout a
  // loaded machine under a sanitizer cannot reach.
  auto opts = stalled_reply_options(std::make_shared<ManualClock>());
  opts.generation_timeout = 30s;
  auto short_opts = opts;
  short_opts.generation_timeout = 300ms;

  {
    ScopedBaseUrl url("http://127.0.0.1:" + std::to_string(refused_port()) + "/v1beta/models");
    LlmClient c(kKey, opts);
    note(c.call_generate_content(kGenerationModel, user_text("x")).error());
    note(c.embed_texts({"x"}).error());
  }
  {
    ScopedBaseUrl url("http://198.51.100.7/v1beta/models");
    LlmClient c(kKey, short_opts);
    note(c.call_generate_content(kGenerationModel, user_text("x")).error());
    note(c.embed_texts({"x"}).error());
  }

  FakeGemini fake;
  ScopedBaseUrl url(fake.base_url());
  LlmClient c(kKey, opts);
  // A service that echoes the request's query in its bodies.
  auto echo = [](int status, bool json_body) {
    return [status, json_body](const testing::RecordedRequest& r) {
      std::string text = "target " + r.path + "?" + r.query + " key " + r.query_param("key");
      return ScriptedResponse::json(json_body ? R"({"candidates":[],"note":")" + r.query + R"("})" : text, status);
    };
  };
  std::vector<ScriptedResponse> gen_replies = {
      ScriptedResponse::error(401, "bad"),
      ScriptedResponse::error(403, "bad"),
      ScriptedResponse::json("x", 500),
      ScriptedResponse::json("not json"),
  };
  for (auto& r : gen_replies) {
    fake.push("generateContent", r);
    note(c.call_generate_content(kGenerationModel, user_text("x")).error());
  }
  for (int status : {500, 400, 200}) {
    fake.set_handler("generateContent", echo(status, false));
    note(c.call_generate_content(kGenerationModel, user_text("x")).error());
  }
  fake.set_handler("generateContent", echo(200, true));
  {
    auto r = c.call_generate_content(kGenerationModel, user_text("x"));  // no-candidates ERROR line
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  }

  auto slow = ScriptedResponse::text("late");
  slow.delay = 3s;
  fake.push("generateContent", slow);
  note(LlmClient(kKey, short_opts).call_generate_content(kGenerationModel, user_text("x")).error());
  auto cut = ScriptedResponse::text("cut short reply");
  cut.close_early = true;
  fake.push("generateContent", cut);
  note(c.call_generate_content(kGenerationModel, user_text("x")).error());

  fake.set_handler("generateContent", [](const auto&) { return ScriptedResponse::error(429, "q"); });
  note(c.generate_content_with_retry(kGenerationModel, user_text("x"), std::nullopt, std::nullopt, 2).error());
  note(c.transcribe_audio("a").error());
  note(c.generate_title("long enough text for a title request", 40).error());
  fake.set_handler("generateContent", [](const auto&) { return ScriptedResponse::text(""); });
  note(c.generate_title("long enough text for a title request", 40).error());

  for (int status : {500, 429, 200}) {
    fake.set_handler("batchEmbedContents", echo(status, false));
    note(c.embed_texts({"x"}).error());
  }
  auto ecut = ScriptedResponse::json(R"({"embeddings":[]})");
  ecut.close_early = true;
  fake.push("batchEmbedContents", ecut);
  note(c.embed_texts({"x"}).error());
  auto never = ScriptedResponse::json("{}");
  never.delay = 30s;
  fake.push("batchEmbedContents", never);
  note(c.embed_texts({"x"}).error());

  // The key did reach the service, so the paths above really carried it.
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests().back().query_param("key"), kKey);

  auto lines = cap.lines();
  EXPECT_FALSE(lines.empty());
  std::vector<std::string> all = texts;
  all.insert(all.end(), lines.begin(), lines.end());
  for (const auto& t : all) {
    EXPECT_EQ(t.find("ZQXJ"), std::string::npos) << t;
    // Only the echoing fake's own "key=" text may show, and then masked.
    for (auto at = t.find("key="); at != std::string::npos; at = t.find("key=", at + 1))
      EXPECT_EQ(t.compare(at, 14, "key=[redacted]"), 0) << t;
  }
  EXPECT_GE(texts.size(), 40u);
}

}  // namespace
}  // namespace tessaryn::llm
