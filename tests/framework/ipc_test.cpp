#include "framework/ipc.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "framework/app_internal.h"
#include "framework/bridge.h"
#include "framework/call_args.h"
#include "util/json.h"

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

// The last of two equal keys would win, "cmd" included: such a message is
// refused whole, whatever depth the repeat is at.
TEST(IpcMessage, RejectsDuplicateKeysAtAnyDepth) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":"get_document","args":{"id":"d"},"cmd":"reset_database"})", "cmd"},
      {R"({"cmd":"x","args":{"a":1},"args":{"a":2}})", "args"},
      {R"({"cmd":"x","args":{"value":{"width":1,"width":2}}})", "width"},
      {R"({"cmd":"x","args":{"list":[{"k":1},{"k":2,"k":3}]}})", "k"},
  };
  for (const auto& [text, key] : cases) {
    auto m = parse_ipc_message(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error().to_string(),
              std::string("Framework error: malformed IPC message: duplicate key `") + key + "`");
  }
  // Equal keys in sibling objects are no repeat.
  EXPECT_TRUE(parse_ipc_message(R"({"cmd":"x","args":{"a":{"k":1},"b":{"k":2},"k":3}})").ok());
}

// What the page receives, and the limit of it.
TEST(IpcAnswer, TextWithinTheLimit) {
  const std::string value = R"({"ok":true,"value":{"b":1,"a":[null]}})";
  EXPECT_EQ(answer_text(true, {{"b", 1}, {"a", {nullptr}}}, value.size()), value);
  EXPECT_EQ(answer_text(true, {{"b", 1}, {"a", {nullptr}}}, value.size() - 1), std::nullopt);
  EXPECT_EQ(answer_text(false, "no", kMaxAnswerBytes), R"({"ok":false,"error":"no"})");
  EXPECT_EQ(answer_too_large(kMaxAnswerBytes).to_string(), "Framework error: the answer is larger than 256 MiB");
}

// Framework commands answer a bad argument in the command layer's words,
// never with the JSON library's exception text.
TEST(CallArgs, WrongArgumentsAreNamed) {
  using Read = std::function<void(const nlohmann::json&)>;
  const Read size = [](const nlohmann::json& a) {
    number_field(a, "set_size", "value", "width");
    number_field(a, "set_size", "value", "height");
  };
  const Read event = [](const nlohmann::json& a) { text_arg(a, "listen", "event"); };
  const Read kind = [](const nlohmann::json& a) { optional_text(a, "message", "options", "kind", "info"); };
  const Read flag = [](const nlohmann::json& a) { optional_flag(a, "open", "options", "multiple", false); };
  const struct {
    Read read;
    nlohmann::json args;
    const char* error;
  } cases[] = {
      {size, {{"value", {{"width", 10}}}}, "invalid args `value` for command `set_size`: missing field `height`"},
      {size, nlohmann::json::object(),
       "invalid args `value` for command `set_size`: command set_size missing required key value"},
      {size,
       {{"value", {{"width", "a"}, {"height", 1}}}},
       "invalid args `value` for command `set_size`: field `width`: invalid type: string \"a\", expected f64"},
      {size, {{"value", 5}}, "invalid args `value` for command `set_size`: invalid type: integer `5`, expected a map"},
      {event,
       {{"event", 5}},
       "invalid args `event` for command `listen`: invalid type: integer `5`, expected a string"},
      {event, nlohmann::json::object(),
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {kind,
       {{"kind", true}},
       "invalid args `options` for command `message`: field `kind`: invalid type: boolean `true`, expected a string"},
      {flag,
       {{"multiple", "yes"}},
       "invalid args `options` for command `open`: field `multiple`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    try {
      c.read(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const ArgError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  nlohmann::json good = {{"value", {{"width", 10.5}, {"height", 2}}}, {"kind", nullptr}};
  EXPECT_EQ(number_field(good, "set_size", "value", "width"), 10.5);
  EXPECT_EQ(optional_text(good, "message", "options", "kind", "info"), "info");
  EXPECT_FALSE(optional_flag(good, "open", "options", "multiple", false));
}

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// A page can send text nested so deep that copying or printing the tree
// would run out of stack; such text is refused while parsing.
TEST(IpcMessage, RejectsDeepNestingAndHugeText) {
  std::string args = R"({"cmd":"x","args":{"v":)" + nested(json::kMaxTreeDepth - 2) + "}}";
  EXPECT_TRUE(parse_ipc_message(args).ok());
  for (std::size_t depth : {json::kMaxTreeDepth - 1, std::size_t(60000), std::size_t(2000000)}) {
    auto m = parse_ipc_message(R"({"cmd":"x","args":{"v":)" + nested(depth) + "}}");
    ASSERT_FALSE(m.ok()) << depth;
    EXPECT_EQ(m.error().to_string(), "Framework error: malformed IPC message: nested deeper than 512 levels");
  }
  // Objects count as arrays do; an unclosed run is refused all the same.
  std::string objects;
  for (int i = 0; i < 600; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_ipc_message(R"({"cmd":"x","args":)" + objects).error().to_string(),
            "Framework error: malformed IPC message: nested deeper than 512 levels");

  std::string big = R"({"cmd":"x","args":{"pad":")" + std::string(kMaxIpcMessageBytes, 'a') + "\"}}";
  EXPECT_EQ(parse_ipc_message(big).error().to_string(), "Framework error: malformed IPC message: larger than 16 MiB");
  EXPECT_EQ(parse_ipc_message(R"({"cmd":"x"} trailing)").error().to_string(),
            "Framework error: malformed IPC message: not JSON");
}

TEST(JsonTree, DepthLimitIsExact) {
  EXPECT_TRUE(json::parse_tree(nested(3), 3).ok());
  EXPECT_EQ(json::parse_tree(nested(4), 3).error().message(), "nested deeper than 3 levels");
  EXPECT_EQ(json::parse_tree(nested(2, '{', '}'), 3).error().message(), "not JSON");
  auto v = json::parse_tree(R"({"a":[1,{"b":null}],"c":"\u00e9"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), nlohmann::json::parse(R"({"a":[1,{"b":null}],"c":"\u00e9"})"));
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
