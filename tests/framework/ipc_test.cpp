#include "framework/ipc.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "framework/app_internal.h"
#include "framework/bridge.h"

namespace tessaryn::framework {
namespace {

TEST(IpcMessage, Parses) {
  auto m = parse_ipc_message(R"({"cmd":"get_settings","args":{"a":1}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().command, "get_settings");
  EXPECT_EQ(m.value().args, nlohmann::json({{"a", 1}}));
  auto bare = parse_ipc_message(R"({"cmd":"x"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare.value().args.is_object());
  EXPECT_TRUE(parse_ipc_message(R"({"cmd":"x","args":null})").ok());
}

TEST(IpcMessage, Rejects) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {"[1]", "not an object"},
      {"{}", "missing command name"},
      {R"({"cmd":""})", "missing command name"},
      {R"({"cmd":5})", "missing command name"},
      {R"({"cmd":"x","args":[1]})", "arguments of x are not an object"},
      {R"({"cmd":"x","args":"a"})", "arguments of x are not an object"},
  };
  for (const auto& [text, why] : cases) {
    auto m = parse_ipc_message(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error().to_string(), std::string("Framework error: malformed IPC message: ") + why);
  }
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, nlohmann::json>> got;
  {
    Responder r("cmd", [&](bool ok, nlohmann::json v) { got.emplace_back(ok, std::move(v)); });
    Responder copy = r;
    copy.resolve(1);
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].first);
  EXPECT_EQ(got[0].second, 1);

  got.clear();
  {
    Responder r("forgotten", [&](bool ok, nlohmann::json v) { got.emplace_back(ok, std::move(v)); });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, "Command forgotten returned no answer");

  got.clear();
  Responder s("s", [&](bool ok, nlohmann::json v) { got.emplace_back(ok, std::move(v)); });
  s.answer(Status(AppError::not_found("Folder not found: /x")));
  EXPECT_EQ(got.at(0).second, "Not found: Folder not found: /x");
}

TEST(Texts, Framework) {
  EXPECT_EQ(command_not_found("Get_Settings"), "Command Get_Settings not found");
  EXPECT_EQ(command_not_allowed("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
}

TEST(Bridge, LabelIsEscapedAndEventsDispatch) {
  std::string s = bridge_script("notification-\"</script>");
  EXPECT_NE(s.find(R"(var LABEL = "notification-\"</script>";)"), std::string::npos);
  EXPECT_EQ(s.find("__LABEL__"), std::string::npos);
  EXPECT_EQ(event_dispatch_script("ingestion-progress", "{\"a\":1}"),
            "window.__TESSARYN__&&window.__TESSARYN__._dispatch({event:\"ingestion-progress\",payload:{\"a\":1}});");
}

TEST(Dispatcher, MatchesWholeNamesAndRunsAsTask) {
  App app(std::make_unique<App::Impl>());
  std::promise<std::string> ran;
  std::vector<commands::Command> table = {{"get_settings", [&](App&, Invocation call) {
                                             call.responder.resolve(nullptr);
                                             ran.set_value(call.command);
                                           }}};
  auto make = [](std::string name, std::vector<bool>& answers) {
    Invocation inv;
    inv.command = std::move(name);
    inv.responder = Responder(inv.command, [&answers](bool ok, nlohmann::json) { answers.push_back(ok); });
    return inv;
  };
  std::vector<bool> answers;
  {
    Invocation wrong = make("Get_Settings", answers);
    EXPECT_FALSE(commands::dispatch(table, app, wrong));
    EXPECT_FALSE(wrong.responder.answered());
    Invocation longer = make("get_settings_x", answers);
    EXPECT_FALSE(commands::dispatch(table, app, longer));
    longer.responder.resolve(nullptr);
    wrong.responder.resolve(nullptr);
  }
  std::vector<bool> task_answers;
  Invocation right = make("get_settings", task_answers);
  EXPECT_TRUE(commands::dispatch(table, app, right));
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "get_settings");
  EXPECT_EQ(task_answers, std::vector<bool>{true});
  // No command is known yet beyond the groups that register themselves.
  Invocation unknown = make("no_such_command", answers);
  EXPECT_FALSE(commands::invoke_handler(app, unknown));
  unknown.responder.resolve(nullptr);
}

}  // namespace
}  // namespace tessaryn::framework
