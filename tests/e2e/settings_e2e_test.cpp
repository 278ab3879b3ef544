// The settings and help windows in the real program: a desktop of our own
// with a test keyring, the fake model service, WebKitWebDriver clicking and
// typing in the page, and the program restarted where a setting must last.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/page_test.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using e2e::xpath_string;
using tessaryn::testing::FakeGemini;
using tessaryn::testing::ScriptedResponse;

namespace {

struct World {
  FakeGemini model;
  e2e::Session session;
  bool settings_opened_alone = false;
};

World* d = nullptr;

const std::string kDialog = "//div[@role='dialog'][@aria-labelledby='settings-title']";

class SettingsE2E : public e2e::PageTest {
 protected:
  static void SetUpTestSuite() {
    d = new World;
    session = &d->session;
    e2e::SessionOptions options;
    options.secret_service = true;
    options.accessibility = true;  // a folder is chosen in its dialog
    options.extra_env = {"TESSARYN_API_BASE_URL=" + d->model.base_url()};
    if (!d->session.start(options)) return;
    // Without a stored key the window opens by itself once the settings have
    // loaded; a click meanwhile could land on its overlay.
    d->settings_opened_alone = e2e::wait_until([] { return !d->session.wd->find(kDialog).empty(); }, 30s);
  }
  static void TearDownTestSuite() {
    // Kept for a look when something failed.
    d->session.stop(::testing::UnitTest::GetInstance()->failed_test_count() > 0);
    delete d;
    d = nullptr;
    session = nullptr;
  }

  // A test that ended early leaves no alert or window behind for the next.
  void TearDown() override {
    if (!HasFailure() || !session || !session->failure().empty() || !session->app.running()) return;
    if (wd().get("alert/text").is_string()) wd().post("alert/accept");
    for (const char* close : {"Close help", "Close settings"}) {
      std::string button = wd().find("//button[@aria-label=" + xpath_string(close) + "]");
      if (!button.empty()) wd().click_element(button);
    }
    e2e::wait_until([&] { return !present("//div[@role='dialog']"); }, 5s);
  }

  fs::path data_dir() { return d->session.dir / "data" / "com.tessaryn.app"; }

  // How many of a document's chunks have a vector, and how many it has, as
  // the program's store holds them (read beside the running program).
  std::pair<long long, long long> vectors_and_chunks(const std::string& id) {
    sqlite3* db = nullptr;
    std::pair<long long, long long> out{-1, -1};
    if (sqlite3_open_v2((data_dir() / "tessaryn.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
      const fs::path vec0 = d->session.bin / "resources" / "vec0.so";
      if (sqlite3_load_extension(db, vec0.c_str(), nullptr, nullptr) == SQLITE_OK) {
        const std::string chunks = "(SELECT id FROM chunks WHERE document_id = ?)";
        out = {count(db, "SELECT count(*) FROM vec_chunks WHERE chunk_id IN " + chunks, id),
               count(db, "SELECT count(*) FROM chunks WHERE document_id = ?", id)};
      }
    }
    sqlite3_close_v2(db);
    return out;
  }
  static long long count(sqlite3* db, const std::string& sql, const std::string& param) {
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  // A folder in place of settings.json, so every save fails, whoever runs
  // it; the file goes aside and comes back as it was with the scope, also
  // when an assertion ends the test early, so no later test inherits
  // failing saves.
  class SaveBlocker {
   public:
    explicit SaveBlocker(const fs::path& data_dir)
        : file_(data_dir / "settings.json"), kept_(data_dir / "settings.json.kept") {
      if (fs::exists(file_)) fs::rename(file_, kept_);
      fs::create_directories(file_ / "blocked");
    }
    ~SaveBlocker() { lift(); }
    void lift() {
      if (lifted_) return;
      lifted_ = true;
      std::error_code ec;
      fs::remove_all(file_, ec);
      if (fs::exists(kept_, ec)) fs::rename(kept_, file_, ec);
    }

   private:
    fs::path file_;
    fs::path kept_;
    bool lifted_ = false;
  };
  std::string button(const std::string& text) {
    return kDialog + "//button[normalize-space(.)=" + xpath_string(text) + "]";
  }

  // With no key stored the main window opens the settings by itself
  // whenever they change; a stored key keeps it to the user's own openings.
  // The key goes in through the window, so the page's settings follow.
  void ensure_key() {
    if (!call("get_api_key_unmasked").is_null()) return;
    const std::string field = kDialog + "//input[@id='api-key']";
    ASSERT_NO_FATAL_FAILURE(open_settings());
    ASSERT_NO_FATAL_FAILURE(tab("API"));
    ASSERT_NO_FATAL_FAILURE(retype(field, "AIzaStored-e2e-key-2468"));
    ASSERT_NO_FATAL_FAILURE(click(button("Validate")));
    ASSERT_TRUE(e2e::wait_until([&] { return value(field) == "****2468"; }, 20s)) << value(field);
    ASSERT_NO_FATAL_FAILURE(close_settings());
  }

  // A terminal on the session's display, titled "e2e terminal"; `win` gets
  // its window id.
  void start_xterm(e2e::Process& xterm, std::string& win) {
    ASSERT_TRUE(xterm.start({"xterm", "-T", "e2e terminal", "-e", "sh", "-c", "echo build results; sleep 600"},
                            d->session.env));
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          win = e2e::capture(d->session.xenv() + "xdotool search --onlyvisible --name '^e2e terminal$' | head -1");
          return !win.empty();
        },
        15s));
    win.erase(win.find_last_not_of('\n') + 1);
  }
  // On the open Capture tab, without saving: every 30 s, xterm alone.
  void choose_xterm_only_every_30s() {
    ASSERT_NO_FATAL_FAILURE(tab("Capture"));
    click(kDialog + "//select[@id='capture-filter']/option[@value='whitelist']");
    click(kDialog + "//select[@id='capture-interval']/option[@value='30']");
    click(button("Add App"));
    const std::string picker = "//div[@role='dialog'][@aria-labelledby='running-apps-title']";
    ASSERT_FALSE(el(picker).empty());
    std::string entry = el(picker + "//button[.//div[normalize-space(.)='xterm']]", 15s);
    ASSERT_FALSE(entry.empty()) << "xterm is not among the running applications";
    shot("settings-capture-picker");
    ASSERT_TRUE(wd().click_element(entry));
    EXPECT_TRUE(e2e::wait_until([&] { return !present(picker); }, 5s));
    EXPECT_FALSE(el(kDialog + "//li[normalize-space(.)='xterm']").empty());
  }
  static bool holds_xterm_only_every_30s(const json& s) {
    return s["capture_app_filter"] == "whitelist" && s["capture_app_list"] == json::array({"xterm"}) &&
           s["capture_interval_secs"] == 30;
  }
  // Whether the Capture tab shows those choices.
  bool shows_xterm_only_every_30s() {
    return value(kDialog + "//select[@id='capture-interval']") == "30" &&
           value(kDialog + "//select[@id='capture-filter']") == "whitelist" &&
           present(kDialog + "//li[normalize-space(.)='xterm']");
  }

  void open_settings() {
    if (!present(kDialog))
      click("//button[normalize-space(.)='Settings' or @title='Settings' or @aria-label='Settings']");
    ASSERT_FALSE(el(kDialog).empty()) << "the settings window did not open";
    ASSERT_TRUE(e2e::wait_until([&] { return !present(kDialog + "//*[@role='status']"); }, 10s));
    // The stored settings are on screen before anything is edited: a record
    // arriving later would replace the edits.
    json stored = call("get_settings")["gemini_api_key"];
    std::string masked = stored.is_string() ? stored.get<std::string>() : "";
    ASSERT_TRUE(e2e::wait_until([&] { return value(kDialog + "//input[@id='api-key']") == masked; }, 10s))
        << value(kDialog + "//input[@id='api-key']") << " where the stored key is " << masked;
  }
  void close_settings() {
    click(kDialog + "//button[@aria-label='Close settings']");
    ASSERT_TRUE(e2e::wait_until([&] { return !present(kDialog); }, 5s));
  }
  void tab(const std::string& name) {
    click(kDialog + "//button[@role='tab'][contains(normalize-space(.), " + xpath_string(name) + ")]");
  }

  // Every console line of the page from now on, kept in window.__console.
  void record_console() {
    wd().execute(
        "if (!window.__console) { window.__console = [];"
        "  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (m) { var o = console[m];"
        "    console[m] = function () { window.__console.push(Array.prototype.map.call(arguments, function (a) {"
        "      try { return typeof a === 'string' ? a : JSON.stringify(a); } catch (e) { return String(a); } })"
        "      .join(' ')); return o.apply(console, arguments); }; }); } return true;");
  }
  std::string console_text() {
    json lines = wd().execute("return (window.__console || []).join('\\n');");
    return lines.is_string() ? lines.get<std::string>() : "";
  }

  // Where `text` shows in the page outside the key field: text nodes and
  // attributes of every other element.
  json places_outside_key_field(const std::string& text) {
    return wd().execute(
        "var key = arguments[0], field = document.getElementById('api-key'), out = [];"
        "var w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
        "while (w.nextNode()) if (w.currentNode.textContent.indexOf(key) >= 0) out.push('text');"
        "document.querySelectorAll('*').forEach(function (e) { if (e === field) return;"
        "  for (var i = 0; i < e.attributes.length; i++) if (e.attributes[i].value.indexOf(key) >= 0)"
        "    out.push(e.tagName + '@' + e.attributes[i].name); });"
        "return out;",
        json::array({text}));
  }
};

TEST_F(SettingsE2E, HelpWindowShowsEachPage) {
  // A fresh profile without a key has the settings open by themselves.
  EXPECT_TRUE(d->settings_opened_alone);
  if (present(kDialog)) {
    ASSERT_NO_FATAL_FAILURE(close_settings());
  }
  click("//button[normalize-space(.)='Help' or @title='Help' or @aria-label='Help']");
  const std::string help = "//div[@role='dialog'][@aria-labelledby='help-title']";
  ASSERT_FALSE(el(help).empty());
  struct Page {
    const char* label;
    const char* title;
  };
  for (const Page& p : {Page{"Getting Started", "Welcome to Tessaryn"}, Page{"Documents", "Managing Documents"},
                        Page{"Chat & Search", "Chat & Search"}, Page{"Screen Capture", "Screen Capture"},
                        Page{"API Key Setup", "API Key Setup"}, Page{"Advanced Settings", "Advanced Settings"}}) {
    click(help + "//nav//button[normalize-space(.)=" + xpath_string(p.label) + "]");
    EXPECT_FALSE(el(help + "//h3[normalize-space(.)=" + xpath_string(p.title) + "]", 5s).empty()) << p.label;
  }
  shot("help-advanced");
  click(help + "//nav//button[normalize-space(.)='Getting Started']");
  shot("help-getting-started");
  click(help + "//button[@aria-label='Close help']");
  EXPECT_TRUE(e2e::wait_until([&] { return !present(help); }, 5s));
}

TEST_F(SettingsE2E, KeyValidatedByTheServiceShownMaskedAndCleared) {
  const std::string wrong = "AIzaWrong-e2e-key-000000";
  const std::string good = "AIzaGood-e2e-key-4321";
  const std::string field = kDialog + "//input[@id='api-key']";
  record_console();
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(tab("API"));

  d->model.push("generateContent", ScriptedResponse::error(400, "API key not valid. Please pass a valid API key."));
  retype(field, wrong);
  click(button("Validate"));
  std::string box = el(kDialog + "//*[@role='alert']", 20s);
  ASSERT_FALSE(box.empty());
  EXPECT_EQ(wd().property(box, "textContent"),
            "LLM API error: API error 400 Bad Request: API key not valid. Please pass a valid API key.");
  EXPECT_EQ(value(field), wrong);

  retype(field, good);
  click(button("Validate"));
  EXPECT_FALSE(el(kDialog + "//*[normalize-space(.)='API key is valid and working']", 20s).empty());
  // The reloaded settings put the masked key into the field.
  EXPECT_TRUE(e2e::wait_until([&] { return value(field) == "****4321"; }, 10s)) << value(field);
  EXPECT_EQ(wd().property(el(field), "type"), "password");
  auto tests = d->model.requests("generateContent");
  ASSERT_GE(tests.size(), 2u);
  EXPECT_EQ(tests[tests.size() - 2].query_param("key"), wrong);
  EXPECT_EQ(tests.back().query_param("key"), good);
  shot("settings-api");

  // Shown only when asked for, and hidden again.
  click(kDialog + "//button[@title='Show API key']");
  EXPECT_TRUE(e2e::wait_until([&] { return value(field) == good; }, 10s));
  EXPECT_EQ(wd().property(el(field), "type"), "text");
  EXPECT_EQ(places_outside_key_field(good), json::array());
  click(kDialog + "//button[@title='Hide API key']");
  EXPECT_EQ(wd().property(el(field), "type"), "password");

  // Nowhere else: not in the page, its console, the program's log or the settings file.
  for (const auto& key : {good, wrong}) {
    EXPECT_EQ(places_outside_key_field(key), json::array()) << key;
    EXPECT_EQ(console_text().find(key), std::string::npos) << key;
    EXPECT_EQ(e2e::read_text(d->session.app_log).find(key), std::string::npos) << key;
    EXPECT_EQ(e2e::read_text(data_dir() / "settings.json").find(key), std::string::npos) << key;
  }
  EXPECT_EQ(call("get_api_key_unmasked"), good);

  click(button("Remove"));
  click(button("Confirm"));
  EXPECT_TRUE(e2e::wait_until([&] { return value(field).empty(); }, 10s)) << value(field);
  EXPECT_FALSE(present(kDialog + "//*[normalize-space(.)='Remove API Key']"));
  EXPECT_EQ(call("get_api_key_unmasked"), nullptr);
  EXPECT_EQ(call("get_settings")["gemini_api_key"], nullptr);
  ASSERT_NO_FATAL_FAILURE(close_settings());
}

TEST_F(SettingsE2E, FailedSaveIsShownAndChunkSizeLastsARestart) {
  ASSERT_NO_FATAL_FAILURE(ensure_key());
  const std::string chunk = kDialog + "//input[@id='adv-chunk_size']";
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(tab("Advanced"));
  EXPECT_EQ(value(chunk), "512");
  retype(chunk, "800");
  EXPECT_EQ(value(chunk), "800");

  // A folder in place of the file: the save fails.
  SaveBlocker blocker(data_dir());
  click(button("Save Changes"));
  std::string box = el(kDialog + "//*[@role='alert']", 10s);
  ASSERT_FALSE(box.empty()) << "no failure shown";
  std::string text = wd().property(box, "textContent").get<std::string>();
  EXPECT_EQ(text.rfind("IO error: ", 0), 0u) << text;
  EXPECT_TRUE(present(kDialog));
  EXPECT_EQ(value(chunk), "800");
  shot("settings-save-failed");
  blocker.lift();

  click(button("Save Changes"));
  ASSERT_TRUE(e2e::wait_until([&] { return !present(kDialog); }, 10s)) << "the window stayed open";
  json file = json::parse(e2e::read_text(data_dir() / "settings.json"), nullptr, false);
  EXPECT_EQ(file.value("chunk_size", 0), 800) << file;

  ASSERT_TRUE(d->session.restart()) << d->session.failure();
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(tab("Advanced"));
  EXPECT_TRUE(e2e::wait_until([&] { return value(chunk) == "800"; }, 10s)) << value(chunk);
  shot("settings-advanced");
  ASSERT_NO_FATAL_FAILURE(close_settings());
}

// Every command that saves, with the save failing: each says why and leaves
// the settings and the key in force as they were, so questions still go out
// with the stored key.
TEST_F(SettingsE2E, AFailedSaveLeavesTheSettingsAndTheKeyInForce) {
  ASSERT_NO_FATAL_FAILURE(ensure_key());
  const json before = call("get_settings");
  const std::string key = call("get_api_key_unmasked").get<std::string>();
  json record = before;
  record["gemini_api_key"] = nullptr;
  record["chunk_size"] = 100;
  const fs::path folder = d->session.dir / "work" / "never-added";
  fs::create_directories(folder);
  {
    SaveBlocker blocker(data_dir());
    const std::vector<std::pair<std::string, json>> saves = {
        {"update_settings", {{"newSettings", record}}},
        {"validate_api_key", {{"apiKey", "AIzaNever-kept-e2e-key-1357"}}},
        {"clear_api_key", json::object()},
        {"toggle_auto_ingest", {{"enabled", true}}},
        {"add_watched_folder", {{"folderPath", folder.string()}}},
    };
    for (const auto& [cmd, args] : saves) {
      SCOPED_TRACE(cmd);
      json r = wd().invoke(cmd, args);
      EXPECT_EQ(r["ok"], false) << r;
      EXPECT_EQ(r.value("error", "").rfind("IO error: ", 0), 0u) << r;
      EXPECT_EQ(call("get_settings"), before);
      EXPECT_EQ(call("get_api_key_unmasked"), key);
    }
  }
  EXPECT_EQ(call("get_watcher_status")["is_running"], false);
  const auto asked = d->model.requests().size();
  json answer = wd().invoke("query", {{"query", "Is the key still in force?"}});
  EXPECT_EQ(answer["ok"], true) << answer;
  auto sent = d->model.requests();
  ASSERT_GT(sent.size(), asked);
  for (auto r = sent.begin() + static_cast<std::ptrdiff_t>(asked); r != sent.end(); ++r)
    EXPECT_TRUE(r->header("x-goog-api-key") == key || r->query_param("key") == key) << r->path;
}

TEST_F(SettingsE2E, WatchedFolderAddedThroughTheDialogAndRemoved) {
  ASSERT_NO_FATAL_FAILURE(ensure_key());
  fs::path folder = d->session.dir / "work" / "synced notes";
  fs::create_directories(folder);
  const std::string pending =
      kDialog + "//li[.//*[normalize-space(.)='Pending']][.//*[@title=" + xpath_string(folder.string()) + "]]";
  const std::string saved =
      kDialog + "//li[not(.//*[normalize-space(.)='Pending'])][.//*[@title=" + xpath_string(folder.string()) + "]]";
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(tab("Sync"));
  EXPECT_FALSE(
      el(kDialog + "//*[normalize-space(.)='No folders being synced. Add a folder to start auto-indexing.']").empty());
  click(button("Add Folder"));
  choose_in_dialog("Select folder to sync", folder);
  ASSERT_FALSE(el(pending).empty()) << "the chosen folder is not pending";
  shot("settings-sync-pending");
  click(button("Save Changes"));
  ASSERT_TRUE(e2e::wait_until([&] { return !present(kDialog); }, 15s));
  EXPECT_EQ(call("get_watcher_status")["watched_folders"], json::array({folder.string()}));

  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(tab("Sync"));
  ASSERT_FALSE(el(saved).empty()) << "the saved folder is not listed";
  shot("settings-sync");
  click(saved + "//button[@title='Remove folder']");
  EXPECT_TRUE(e2e::wait_until([&] { return !present(saved); }, 10s));
  EXPECT_EQ(call("get_watcher_status")["watched_folders"], json::array());
  ASSERT_NO_FATAL_FAILURE(close_settings());
}

TEST_F(SettingsE2E, CaptureWithAnAllowListCompletesForAnAllowedXterm) {
  ASSERT_NO_FATAL_FAILURE(ensure_key());
  // The screenshot's text, as the service reads it.
  d->model.set_handler("generateContent",
                       [](const auto&) { return ScriptedResponse::text("Terminal session listing build results"); });
  e2e::Process xterm;
  std::string win;
  ASSERT_NO_FATAL_FAILURE(start_xterm(xterm, win));
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(choose_xterm_only_every_30s());
  click(button("Save Settings"));
  EXPECT_TRUE(e2e::wait_until([&] { return holds_xterm_only_every_30s(call("get_settings")); }, 10s))
      << call("get_settings");

  json r = wd().execute_async(
      "var cb = arguments[0]; window.__captures = [];"
      "window.__TESSARYN__.event.listen('capture-complete', function (e) { window.__captures.push(e.payload); })"
      "  .then(function () { cb(true); }, function (e) { cb(String(e)); });");
  ASSERT_EQ(r, true);
  click(kDialog + "//button[@role='switch'][@aria-label='Periodic Screen Capture']");
  EXPECT_TRUE(e2e::wait_until([&] { return present(kDialog + "//*[normalize-space(.)='Capturing']"); }, 15s));
  shot("settings-capture");
  // The terminal in front; the next tick takes it.
  e2e::capture(d->session.xenv() + "xdotool windowactivate --sync " + win);
  json got;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        got = wd().execute("return window.__captures;");
        return got.is_array() && !got.empty();
      },
      120s))
      << e2e::read_text(d->session.app_log);
  if (got.is_array() && !got.empty()) {
    // The capture names the application by its window class.
    EXPECT_EQ(got[0]["source_app"], "XTerm") << got;
    EXPECT_EQ(got[0]["window_title"], "e2e terminal") << got;
  }
  click(kDialog + "//button[@role='switch'][@aria-label='Periodic Screen Capture']");
  EXPECT_TRUE(e2e::wait_until([&] { return present(kDialog + "//*[normalize-space(.)='Stopped']"); }, 15s));
  ASSERT_NO_FATAL_FAILURE(close_settings());
  xterm.stop();
}

// The periodic switch puts in force what the tab shows, choices not yet
// saved included, and the tab goes on showing them; a Capture Now that
// fails says why in the tab.
TEST_F(SettingsE2E, CaptureSwitchStartsWithTheChoicesOnTheFormAndCaptureNowShowsItsFailure) {
  ASSERT_NO_FATAL_FAILURE(ensure_key());
  e2e::Process xterm;
  std::string win;
  ASSERT_NO_FATAL_FAILURE(start_xterm(xterm, win));
  // From the defaults, so that nothing chosen below is stored already; the
  // page loaded afresh, so that it shows them (a record arriving later would
  // replace the choices).
  call("update_capture_settings", {{"enabled", false},
                                   {"intervalSecs", 60},
                                   {"mode", "active_window"},
                                   {"filterMode", "none"},
                                   {"appList", json::array()},
                                   {"retentionDays", 7},
                                   {"hotkey", "Ctrl+Shift+S"}});
  wd().post("refresh");
  ASSERT_TRUE(e2e::wait_until(
      [&] { return wd().execute("return document.readyState === 'complete' && !!window.__TESSARYN__;") == true; },
      30s));
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(choose_xterm_only_every_30s());
  const std::string periodic = kDialog + "//button[@role='switch'][@aria-label='Periodic Screen Capture']";
  // The tab was scrolled down to the list; the switch is above it.
  auto flip = [&] {
    wd().execute(
        "document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)"
        "  .singleNodeValue.scrollIntoView({ block: 'center' }); return true;",
        json::array({periodic}));
    click(periodic);
  };
  ASSERT_NO_FATAL_FAILURE(flip());
  EXPECT_TRUE(e2e::wait_until([&] { return present(kDialog + "//*[normalize-space(.)='Capturing']"); }, 15s));
  EXPECT_TRUE(e2e::wait_until([&] { return holds_xterm_only_every_30s(call("get_settings")); }, 10s))
      << call("get_settings");
  EXPECT_TRUE(call("get_settings")["screen_capture_enabled"] == true);
  EXPECT_TRUE(shows_xterm_only_every_30s());
  shot("settings-capture-switched-on");
  ASSERT_NO_FATAL_FAILURE(flip());
  EXPECT_TRUE(e2e::wait_until([&] { return present(kDialog + "//*[normalize-space(.)='Stopped']"); }, 15s));
  EXPECT_TRUE(call("get_settings")["screen_capture_enabled"] == false);
  EXPECT_TRUE(holds_xterm_only_every_30s(call("get_settings"))) << call("get_settings");
  EXPECT_TRUE(shows_xterm_only_every_30s());

  // Only xterm may be taken and none runs: the capture fails, and says so.
  xterm.stop();
  ASSERT_TRUE(e2e::wait_until(
      [&] { return e2e::capture(d->session.xenv() + "xdotool search --onlyvisible --name '^e2e terminal$'").empty(); },
      10s));
  const std::string alert = kDialog + "//*[@role='alert']";
  EXPECT_FALSE(present(alert));
  click(button("Capture Now"));
  std::string shown = el(alert, 15s);
  ASSERT_FALSE(shown.empty()) << "a failed Capture Now shows nothing";
  EXPECT_EQ(text(alert).rfind("Screen capture error: ", 0), 0u) << text(alert);
  shot("settings-capture-now-failed");
  ASSERT_NO_FATAL_FAILURE(close_settings());
}

// The reset asks first. When the settings file cannot be written it says
// why and empties nothing, so the next start, with the file's folders
// watched, finds its documents in place and imports nothing again; once the
// file can be written it empties the lists in place.
TEST_F(SettingsE2E, ResetAsksFirstAndEmptiesNothingWhenTheSettingsCannotBeSaved) {
  ASSERT_NO_FATAL_FAILURE(ensure_key());
  fs::path folder = d->session.dir / "work" / "reset-folder";
  fs::create_directories(folder);
  fs::path note = folder / "reset-note.txt";
  std::ofstream(note) << "A note about the quarterly harvest of blueberries.\n";
  ASSERT_EQ(call("toggle_auto_ingest", {{"enabled", true}}), nullptr);
  ASSERT_EQ(call("add_watched_folder", {{"folderPath", folder.string()}}), nullptr);
  json stored;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        for (const auto& doc : call("get_documents"))
          if (doc["file_path"] == note.string() && doc["status"] == "completed") stored = doc;
        return stored.is_object();
      },
      60s))
      << call("get_documents");
  const json documents = call("get_documents");
  const json watching = call("get_watcher_status");
  const char* empty_library = "return document.body.innerText.indexOf('No documents yet') >= 0;";
  EXPECT_TRUE(e2e::wait_until([&] { return wd().execute(empty_library) == false; }, 35s)) << "the library is empty";
  // The page must not be loaded again: this mark would go.
  wd().execute("window.__sameLoad = true; return true;");

  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(tab("Advanced"));
  click(button("Reset Database"));
  ASSERT_FALSE(el(button("Confirm Reset")).empty());
  shot("settings-reset-confirm");

  {
    SaveBlocker blocker(data_dir());
    wd().click_element(el(button("Confirm Reset")));
    json alert;
    EXPECT_TRUE(e2e::wait_until(
        [&] {
          alert = wd().get("alert/text");
          return alert.is_string();
        },
        15s))
        << "no failure shown";
    EXPECT_EQ(alert, "Failed to reset database: IO error: " + (data_dir() / "settings.json").string() +
                         ": Is a directory (os error 21)");
    wd().post("alert/accept");
    EXPECT_EQ(call("get_documents"), documents);
    EXPECT_EQ(call("get_watcher_status"), watching);
    EXPECT_EQ(e2e::read_text(d->session.app_log).find("reset successfully"), std::string::npos);
  }
  ASSERT_NO_FATAL_FAILURE(close_settings());
  EXPECT_EQ(wd().execute(empty_library), false);

  // The next start watches the folder the file names and finds its file stored.
  ASSERT_TRUE(d->session.restart()) << d->session.failure();
  ASSERT_TRUE(e2e::wait_until(
      [&] { return e2e::read_text(d->session.app_log).find("Start-up scan complete: ") != std::string::npos; }, 60s))
      << e2e::read_text(d->session.app_log);
  EXPECT_NE(e2e::read_text(d->session.app_log).find("Start-up scan complete: 0 ingested, 1 skipped"), std::string::npos)
      << e2e::read_text(d->session.app_log);
  EXPECT_EQ(call("get_documents"), documents);
  EXPECT_EQ(call("get_watcher_status"), watching);
  EXPECT_TRUE(e2e::wait_until([&] { return wd().execute(empty_library) == false; }, 35s)) << "the library is empty";
  wd().execute("window.__sameLoad = true; return true;");

  // With the file writable the reset goes through: the page drops its lists
  // in place and the file no longer names the folder.
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(tab("Advanced"));
  click(button("Reset Database"));
  wd().click_element(el(button("Confirm Reset")));
  json alert;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        alert = wd().get("alert/text");
        return alert.is_string() || present(button("Reset Database"));
      },
      15s));
  ASSERT_FALSE(alert.is_string()) << alert;
  EXPECT_FALSE(present(button("Confirm Reset")));
  EXPECT_EQ(call("get_documents"), json::array());
  EXPECT_EQ(call("get_watcher_status")["watched_folders"], json::array());
  ASSERT_NO_FATAL_FAILURE(tab("Sync"));
  EXPECT_FALSE(
      el(kDialog + "//*[normalize-space(.)='No folders being synced. Add a folder to start auto-indexing.']").empty());
  ASSERT_NO_FATAL_FAILURE(close_settings());
  EXPECT_TRUE(e2e::wait_until([&] { return wd().execute(empty_library) == true; }, 10s)) << "the library still lists";
  EXPECT_EQ(wd().execute("return window.__sameLoad === true;"), true);
  json file = json::parse(e2e::read_text(data_dir() / "settings.json"), nullptr, false);
  EXPECT_EQ(file["watched_folders"], json::array()) << file;
  EXPECT_EQ(file["auto_ingest_enabled"], false) << file;
}

// A file added on a start without a key (its settings window cancelled) is
// found by its words only and the library says so in place of the check;
// once a key is validated in the settings its stored chunks get their
// vectors in the background, with the usual progress, and the check comes.
TEST_F(SettingsE2E, AFileAddedBeforeTheKeyGetsItsVectorsOnceOneIsValidated) {
  if (!call("get_api_key_unmasked").is_null()) call("clear_api_key");
  ASSERT_TRUE(d->session.restart()) << d->session.failure();
  ASSERT_FALSE(el(kDialog, 30s).empty()) << "without a key the settings window did not open";
  click(button("Cancel"));
  ASSERT_TRUE(e2e::wait_until([&] { return !present(kDialog); }, 5s));
  ASSERT_NO_FATAL_FAILURE(record_progress());

  const fs::path note = d->session.dir / "work" / "pond.md";
  std::ofstream(note) << "# Pond\n\nThe frogs in the garden pond sing loudest on warm evenings in May.\n";
  json doc = call("ingest_file", {{"path", note.string()}});
  ASSERT_EQ(doc["status"], "completed") << doc;
  EXPECT_EQ(doc["embeddings_pending"], true);
  const std::string id = doc.value("id", "");
  const std::string row = "//aside//div[@data-document-id=" + xpath_string(id) + "]";
  const std::string mark = row + "//*[@data-testid='embeddings-pending']";
  const std::string check = row + "//*[contains(@class, 'text-green-400')]";
  EXPECT_FALSE(el(mark + "[@title='Waiting for an API key to be searchable by meaning']", 20s).empty())
      << "the document is not marked as waiting for a key";
  EXPECT_FALSE(present(check));
  auto [vectors, chunks] = vectors_and_chunks(id);
  EXPECT_EQ(vectors, 0);
  ASSERT_GT(chunks, 0);
  shot("library-waiting-for-key");

  const std::string field = kDialog + "//input[@id='api-key']";
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(tab("API"));
  ASSERT_NO_FATAL_FAILURE(retype(field, "AIzaLater-e2e-key-9753"));
  click(button("Validate"));
  ASSERT_TRUE(e2e::wait_until([&] { return value(field) == "****9753"; }, 20s)) << value(field);
  ASSERT_NO_FATAL_FAILURE(close_settings());

  EXPECT_TRUE(e2e::wait_until([&] { return vectors_and_chunks(id) == std::pair(chunks, chunks); }, 30s))
      << vectors_and_chunks(id).first << " of " << chunks << " chunks have vectors";
  EXPECT_FALSE(el(check, 20s).empty()) << "no check once the vectors are stored";
  EXPECT_FALSE(present(mark));
  EXPECT_EQ(stages(note), (std::vector<std::string>{"queued", "extracting", "chunking", "embedding", "completed",
                                                    "embedding", "indexing", "completed"}));
  // The same document, not added again.
  json docs = call("get_documents");
  ASSERT_EQ(docs.size(), 1u) << docs;
  EXPECT_EQ(docs[0]["id"], id);
  EXPECT_EQ(docs[0]["embeddings_pending"], false);
  auto embeds = d->model.requests("batchEmbedContents");
  ASSERT_FALSE(embeds.empty());
  EXPECT_EQ(embeds.back().query_param("key"), "AIzaLater-e2e-key-9753");
  EXPECT_NE(embeds.back().body.find("frogs in the garden pond"), std::string::npos);
  shot("library-embedded");
}

}  // namespace
