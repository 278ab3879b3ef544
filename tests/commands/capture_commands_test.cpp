// Screen-capture commands through the dispatcher: the stored settings, the
// capture manager's applied configuration and scheduler (on a virtual
// clock), and captures of real xterm windows on an X server of the test's
// own (started only where a window is needed).
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "capture/x_session.h"
#include "commands/capture.h"
#include "commands_test_util.h"
#include "util/log.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CaptureCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    give_key();
    log::set_filter(log::Filter::default_filter());
  }
  void TearDown() override {
    // Every screenshot's ingestion has ended before the store goes.
    EXPECT_TRUE(app_->wait_for([](const std::vector<RecordedEvent>& evs) {
      std::size_t started = 0, ended = 0;
      for (const auto& e : evs) {
        started += e.name == "capture-started";
        ended += e.name == "capture-complete" || e.name == "capture-error";
      }
      return ended >= started;
    }));
    CommandFixture::TearDown();
  }

  json update(bool enabled, std::uint64_t interval, std::uint64_t retention, const std::string& mode = "active_window",
              const std::string& filter = "none") {
    return json{{"enabled", enabled},      {"intervalSecs", interval}, {"mode", mode},
                {"filterMode", filter},    {"appList", json::array()}, {"retentionDays", retention},
                {"hotkey", "Ctrl+Shift+S"}};
  }
  nlohmann::ordered_json status() { return call("get_capture_status").value; }

  log::Capture cap_;
  runtime::Clock::time_point t0_ = clock_->now();
};

TEST_F(CaptureCommands, SettingsAreBoundedStoredAndApplied) {
  struct Case {
    std::uint64_t interval, interval_stored;
    std::uint64_t retention, retention_stored;
  };
  for (const Case& c : {Case{0, 30, 0, 1}, Case{29, 30, 1, 1}, Case{30, 30, 90, 90}, Case{31, 31, 91, 90},
                        Case{300, 300, 4294967295, 90}, Case{301, 300, 7, 7}, Case{100000, 300, 7, 7}}) {
    SCOPED_TRACE(c.interval);
    ASSERT_TRUE(call("update_capture_settings", update(false, c.interval, c.retention)).ok);
    EXPECT_EQ(saved_settings()["capture_interval_secs"], c.interval_stored);
    EXPECT_EQ(saved_settings()["capture_retention_days"], c.retention_stored);
    EXPECT_EQ(status()["interval_secs"], c.interval_stored);
    EXPECT_EQ(state_->capture->config().retention_days, c.retention_stored);
  }
  // The log line has the value as received.
  EXPECT_NE(cap_.text().find("INFO tessaryn_lib::commands::capture: Updating capture settings: enabled=false, "
                             "interval=100000s, mode=active_window, filter=none"),
            std::string::npos)
      << cap_.text();

  // Texts are stored as received and parsed when applied.
  struct Texts {
    const char* mode;
    const char* filter;
    const char* applied_mode;
    capture::AppFilterMode applied_filter;
  };
  for (const Texts& t : {Texts{"Full_Screen", "WhiteList", "full_screen", capture::AppFilterMode::Whitelist},
                         Texts{"sideways", "", "active_window", capture::AppFilterMode::None},
                         Texts{"fullscreen", "BLACKLIST", "full_screen", capture::AppFilterMode::Blacklist}}) {
    SCOPED_TRACE(t.mode);
    ASSERT_TRUE(call("update_capture_settings", update(false, 60, 7, t.mode, t.filter)).ok);
    EXPECT_EQ(saved_settings()["capture_mode"], t.mode);
    EXPECT_EQ(saved_settings()["capture_app_filter"], t.filter);
    EXPECT_EQ(status()["mode"], t.applied_mode);
    EXPECT_EQ(state_->capture->config().filter_mode, t.applied_filter);
  }

  // A value the reader refuses changes nothing.
  auto bad = update(true, 45, 7);
  bad["retentionDays"] = 4294967296ull;
  auto r = call("update_capture_settings", bad);
  EXPECT_EQ(r.error.rfind("invalid args `retentionDays` for command `update_capture_settings`: invalid value: ", 0), 0u)
      << r.error;
  EXPECT_EQ(saved_settings()["capture_interval_secs"], 60);
  EXPECT_EQ(saved_settings()["screen_capture_enabled"], false);
}

TEST_F(CaptureCommands, SchedulerOnOffPauseAndInterval) {
  EXPECT_EQ(status().dump(), R"({"enabled":false,"scheduler_running":false,"paused":false,"mode":"active_window",)"
                             R"("interval_secs":60,"capture_count":0,"last_capture":null,"hotkey":"Ctrl+Shift+S"})");
  // Paused with nothing running; a start clears it.
  ASSERT_EQ(call("pause_screen_capture").value, nullptr);
  EXPECT_EQ(status()["paused"], true);
  ASSERT_EQ(call("start_screen_capture").value, nullptr);
  EXPECT_EQ(saved_settings()["screen_capture_enabled"], true);
  EXPECT_EQ(status()["scheduler_running"], true);
  EXPECT_EQ(status()["paused"], false);
  EXPECT_EQ(status()["enabled"], true);
  ASSERT_TRUE(clock_->wait_for_deadline(t0_ + 60s));

  ASSERT_TRUE(call("start_screen_capture").ok);
  EXPECT_NE(cap_.text().find("Capture scheduler already running"), std::string::npos);
  ASSERT_TRUE(call("pause_screen_capture").ok);
  EXPECT_EQ(status()["paused"], true);
  ASSERT_TRUE(call("resume_screen_capture").ok);
  EXPECT_EQ(status()["paused"], false);

  // A new interval reaches the running scheduler: the status and the next
  // capture both follow it.
  clock_->set(t0_ + 10s);
  ASSERT_TRUE(call("update_capture_settings", update(true, 120, 7)).ok);
  EXPECT_EQ(status()["interval_secs"], 120);
  EXPECT_EQ(status()["scheduler_running"], true);
  ASSERT_TRUE(clock_->wait_for_deadline(t0_ + 130s));

  // Stopped: the applied configuration keeps saying enabled.
  ASSERT_EQ(call("stop_screen_capture").value, nullptr);
  EXPECT_EQ(saved_settings()["screen_capture_enabled"], false);
  EXPECT_EQ(status()["scheduler_running"], false);
  EXPECT_EQ(status()["enabled"], true);
  ASSERT_TRUE(clock_->wait_for_no_waiter());
  ASSERT_TRUE(call("stop_screen_capture").ok);

  // Stored as enabled with no scheduler: an update that keeps it enabled
  // starts nothing, switching it off and on does.
  state_->settings->write([](Settings& s) { s.screen_capture_enabled = true; });
  ASSERT_TRUE(call("update_capture_settings", update(true, 60, 7)).ok);
  EXPECT_EQ(status()["scheduler_running"], false);
  ASSERT_TRUE(call("update_capture_settings", update(false, 60, 7)).ok);
  ASSERT_TRUE(call("update_capture_settings", update(true, 60, 7)).ok);
  EXPECT_EQ(status()["scheduler_running"], true);
  ASSERT_TRUE(call("update_capture_settings", update(false, 60, 7)).ok);
  EXPECT_EQ(status()["scheduler_running"], false);
  EXPECT_EQ(status()["enabled"], false);
}

// A command whose save fails leaves everything as it was: the record, the
// applied configuration and the scheduler; the next save that can be
// written (of another setting) does not carry what the failed one set.
TEST_F(CaptureCommands, SavesThatFailChangeNothing) {
  // A folder where settings.json belongs: the save's rename onto it fails,
  // for root too. The file itself is set aside meanwhile.
  const fs::path blocker = state_->app_data_dir / "settings.json";
  const fs::path aside = state_->app_data_dir / "settings.json.aside";
  json other_hotkey = update(true, 45, 30, "full_screen", "whitelist");
  other_hotkey["hotkey"] = "Alt+F9";
  other_hotkey["appList"] = json::array({"xterm"});
  const std::pair<const char*, json> saves[] = {
      {"start_screen_capture", json::object()},
      {"update_capture_settings", other_hotkey},
      {"update_capture_settings", update(false, 200, 3)},
      {"stop_screen_capture", json::object()},
  };
  // Once with capture off and nothing running, once on and running.
  for (bool running : {false, true}) {
    if (running) {
      ASSERT_TRUE(call("update_capture_settings", update(true, 90, 7)).ok);
    }
    const Settings before = state_->settings->clone();
    const auto applied = status();
    if (fs::exists(blocker)) fs::rename(blocker, aside);
    fs::create_directories(blocker);
    for (const auto& [name, args] : saves) {
      SCOPED_TRACE(std::string(name) + " " + args.dump() + (running ? " running" : " stopped"));
      auto r = call(name, args);
      EXPECT_EQ(r.error.rfind("IO error: ", 0), 0u) << r.error;
      EXPECT_EQ(write_settings_json(state_->settings->clone()), write_settings_json(before));
      EXPECT_EQ(status(), applied);
      EXPECT_EQ(status()["scheduler_running"], running);
    }
    fs::remove(blocker);
    if (fs::exists(aside)) fs::rename(aside, blocker);
    ASSERT_TRUE(call("update_settings", json{{"newSettings", call("get_settings").value}}).ok);
    EXPECT_EQ(saved_settings()["screen_capture_enabled"], running);
    EXPECT_EQ(saved_settings()["capture_interval_secs"], running ? 90 : 60);
    EXPECT_EQ(saved_settings()["capture_mode"], "active_window");
    EXPECT_EQ(saved_settings()["capture_hotkey"], "Ctrl+Shift+S");
  }
}

TEST_F(CaptureCommands, CaptureNowAndRunningApplications) {
  XSession x;
  ASSERT_TRUE(x.failure().empty()) << x.failure();
  // Periodic capture is off; the capture happens anyway.
  ASSERT_GT(x.open_xterm("Notes").pid, 0);
  auto r = call("capture_now");
  ASSERT_TRUE(r.ok) << r.error;
  const fs::path png = r.value.get<std::string>();
  EXPECT_EQ(png.parent_path(), state_->capture->captures_dir());
  EXPECT_TRUE(fs::is_regular_file(png));
  auto s = status();
  EXPECT_EQ(s["capture_count"], 1);
  EXPECT_TRUE(s["last_capture"].is_string());
  EXPECT_EQ(s["scheduler_running"], false);
  auto docs = call("get_documents").value;
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["file_type"], "screenshot");
  EXPECT_EQ(docs[0]["file_path"], png.string());
  EXPECT_EQ(app_->events("capture-started").size(), 1u);

  // A private window in front: refused, nothing stored or counted.
  ASSERT_GT(x.open_xterm("Password - Vault").pid, 0);
  auto refused = call("capture_now");
  EXPECT_EQ(refused.error, "Screen capture error: Window 'Password - Vault' matches filter rules, skipping capture");
  EXPECT_EQ(status()["capture_count"], 1);
  EXPECT_EQ(call("get_documents").value.size(), 1u);

  // Two windows of one program are one entry, the one in front first.
  auto apps = call("get_running_applications").value;
  ASSERT_EQ(apps.size(), 1u) << apps.dump();
  EXPECT_EQ(apps[0].dump(), R"({"process_name":"xterm","window_title":"Password - Vault","is_foreground":true})");
}

TEST_F(CaptureCommands, CleanupFollowsTheAppliedRetention) {
  const fs::path dir = state_->capture->captures_dir();
  const auto now = fs::file_time_type::clock::now();
  for (auto [name, age] : {std::pair{"old.png", 8 * 24h}, std::pair{"recent.png", 6 * 24h}}) {
    std::ofstream(dir / name) << "png";
    fs::last_write_time(dir / name, now - age);
  }
  // Stored at 1 day but not applied yet: the applied 7 days count.
  state_->settings->write([](Settings& s) { s.capture_retention_days = 1; });
  EXPECT_EQ(call("cleanup_old_captures").value, 1);
  EXPECT_FALSE(fs::exists(dir / "old.png"));
  ASSERT_TRUE(call("update_capture_settings", update(false, 60, 1)).ok);
  EXPECT_EQ(call("cleanup_old_captures").value, 1);
  EXPECT_EQ(call("cleanup_old_captures").value, 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace tessaryn::testing
