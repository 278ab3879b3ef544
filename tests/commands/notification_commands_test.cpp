// The notification and main-window commands on windows that record what was
// asked of them: the order of the requests, the first failure ending the
// command, the highlight event and the pop-up content handed out once.
#include <gtest/gtest.h>

#include "commands/notification.h"
#include "commands_test_util.h"
#include "notifications/window.h"
#include "util/log.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;
using Log = std::vector<std::string>;

class NotificationCommands : public CommandFixture {};

TEST_F(NotificationCommands, ContentIsHandedOutOnce) {
  const std::string label = "notification-" + uuid_v4();
  notifications::store_notification_content(label, {"Related", "2 similar documents found", std::string("doc-1"),
                                                    std::vector<RelatedDocument>{{"doc-2", "Other", 0.75}}});
  log::set_filter(log::Filter::default_filter());
  log::Capture cap;
  auto first = call("notification_window_ready", json::object(), label);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value.dump(), R"({"title":"Related","message":"2 similar documents found","documentId":"doc-1",)"
                                R"("relatedDocuments":[{"id":"doc-2","title":"Other","similarity":0.75}]})");
  auto second = call("notification_window_ready", json::object(), label);
  EXPECT_EQ(second.error, "No notification data available");
  EXPECT_EQ(call("notification_window_ready", json::object(), "main").error, "No notification data available");
  const std::string text = cap.text();
  EXPECT_NE(
      text.find("DEBUG tessaryn_lib::commands::notification: Notification window '" + label + "' requesting data"),
      std::string::npos);
  EXPECT_NE(
      text.find("DEBUG tessaryn_lib::commands::notification: Returning notification data for window '" + label + "'"),
      std::string::npos);
  EXPECT_EQ(count_lines(cap, "WARN tessaryn_lib::commands::notification: No notification data found for window '"), 2);
}

TEST_F(NotificationCommands, TestNotificationOpensFixedContent) {
  auto a = call("test_notification");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  ASSERT_EQ(desktop_->opened.size(), 1u);
  EXPECT_EQ(notifications::to_json(desktop_->opened[0]).dump(),
            R"({"title":"Test Notification","message":"This is a test notification from Tessaryn!"})");
  desktop_->fail_on = "open Test Notification";
  EXPECT_EQ(call("test_notification").error, "Framework error: window request refused: open Test Notification");
}

TEST_F(NotificationCommands, FocusStepsInOrderAndTheFirstFailureEnds) {
  struct Case {
    const char* command;
    json args;
    std::string fail_on;
    Log requests;
    std::string error;
  };
  const json ids = json::array({"b", "a", "b", "not-stored"});
  const std::string event = R"(emit highlight-documents ["b","a","b","not-stored"])";
  const Case cases[] = {
      {"focus_main_window", json::object(), "", {"main.show", "main.unminimize", "main.set_focus"}, ""},
      {"focus_main_window",
       json::object(),
       "main.unminimize",
       {"main.show", "main.unminimize"},
       "Framework error: window request refused: main.unminimize"},
      {"focus_main_window_with_highlights",
       json{{"documentIds", ids}},
       "",
       {"main.show", "main.unminimize", "main.set_focus", "sleep 100", event},
       ""},
      {"focus_main_window_with_highlights",
       json{{"documentIds", json::array()}},
       "",
       {"main.show", "main.unminimize", "main.set_focus", "sleep 100", "emit highlight-documents []"},
       ""},
      {"focus_main_window_with_highlights",
       json{{"documentIds", ids}},
       "main.set_focus",
       {"main.show", "main.unminimize", "main.set_focus"},
       "Framework error: window request refused: main.set_focus"},
      {"focus_main_window_with_highlights",
       json{{"documentIds", ids}},
       event,
       {"main.show", "main.unminimize", "main.set_focus", "sleep 100", event},
       "Framework error: window request refused: " + event},
      {"focus_main_window_with_highlights",
       json{{"documentIds", "x"}},
       "",
       {},
       "invalid args `documentIds` for command `focus_main_window_with_highlights`: invalid type: string \"x\", "
       "expected a sequence"},
  };
  for (const auto& c : cases) {
    desktop_ = std::make_shared<RecordingDesktop>();
    desktop_->fail_on = c.fail_on;
    auto a = call(c.command, c.args);
    EXPECT_EQ(desktop_->requests(), c.requests) << c.command << " " << c.fail_on;
    EXPECT_EQ(a.ok, c.error.empty()) << c.command;
    EXPECT_EQ(a.error, c.error) << c.command;
    if (a.ok) {
      EXPECT_TRUE(a.value.is_null());
    }
  }
}

TEST_F(NotificationCommands, NoMainWindowDoesNothing) {
  desktop_->windows.clear();
  for (auto [name, args] : {std::pair{"focus_main_window", json::object()},
                            std::pair{"focus_main_window_with_highlights", json{{"documentIds", {"a"}}}}}) {
    auto a = call(name, args);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value.is_null());
  }
  EXPECT_TRUE(desktop_->requests().empty());
}

}  // namespace
}  // namespace tessaryn::testing
