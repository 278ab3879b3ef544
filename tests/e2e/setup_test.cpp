// Start-up of the real program: which services a settings file brings up
// and in what order, the starts that must end or must go on, a second start
// and another program on the same store, and the capture shortcut pressed on
// a real X server. Each case starts its own program with fresh folders, its
// own keyring holding the key, and a fake model service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/require.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "AIzaE2E-setup-key-0123456789";

// Lines of the program's log that hold `text`, in order.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find(text) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

std::size_t count_lines(const std::string& log, const std::string& text) { return lines_with(log, text).size(); }

// A full settings record: the defaults with `changes` over them.
json settings_record(const json& changes) {
  json s = {{"gemini_api_key", nullptr},
            {"embedding_model", "gemini-embedding-001"},
            {"ingestion_model", "gemini-2.0-flash"},
            {"reasoning_model", "gemini-2.0-flash"},
            {"chunk_size", 512},
            {"chunk_overlap", 50},
            {"max_context_chunks", 20},
            {"video_segment_duration", 300},
            {"keyframe_interval", 0.2},
            {"watched_folders", json::array()},
            {"auto_ingest_enabled", false},
            {"screen_capture_enabled", false},
            {"capture_interval_secs", 60},
            {"capture_mode", "active_window"},
            {"capture_app_filter", "none"},
            {"capture_app_list", json::array()},
            {"capture_retention_days", 7},
            {"capture_hotkey", "Ctrl+Shift+S"}};
  s.update(changes);
  return s;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One start of the program. The key is in the Secret Service of the
// session's own bus, where the program looks for it.
class Start {
 public:
  struct Options {
    std::optional<json> settings;                           // settings.json, none when empty
    std::function<void(const fs::path& data_dir)> prepare;  // before the program starts
    bool accessibility = false;                             // its windows read on an accessibility bus
  };

  ~Start() { session_.stop(::testing::Test::HasFailure()); }

  // True once the program has initialised; false with failure() otherwise.
  // Without `keyring` no key is filed and no keyring started; `env` holds
  // NAME=value settings for the program.
  bool start(const Options& options, bool keyring = true, const std::vector<std::string>& env = {}) {
    e2e::SessionOptions so;
    so.extra_env = {"TESSARYN_API_BASE_URL=" + model_.base_url()};
    so.extra_env.insert(so.extra_env.end(), env.begin(), env.end());
    if (keyring) so.api_key = kKey;
    so.accessibility = options.accessibility;
    so.before_start = [&](const fs::path& dir) {
      fs::path data_dir = dir / "data" / "com.tessaryn.app";
      if (options.settings) {
        fs::create_directories(data_dir);
        std::ofstream(data_dir / "settings.json") << options.settings->dump(2);
      }
      if (options.prepare) options.prepare(data_dir);
    };
    return session_.start(so);
  }

  e2e::Session& session() { return session_; }
  tessaryn::testing::FakeGemini& model() { return model_; }
  e2e::WebDriver& wd() { return *session_.wd; }
  std::string log() const { return e2e::read_text(session_.app_log); }
  fs::path data_dir() const { return session_.dir / "data" / "com.tessaryn.app"; }

  json window(const std::string& label) {
    const json all = wd().invoke("automation_windows")["value"];
    for (const auto& w : all)
      if (w["label"] == label) return w;
    return nullptr;
  }

  // Starts the program once more on this session's folders, as a person
  // would from the menu, with `env` (NAME=value) over the session's; its
  // exit code, or nullopt when it is still running after a minute.
  std::optional<int> start_again(const std::vector<std::string>& env, const std::string& log_name) {
    e2e::Process again;
    if (!launch_again(again, env, log_name)) return -1000;
    return again.wait_for(60s);
  }
  // The same start, left running in `again`.
  bool launch_again(e2e::Process& again, const std::vector<std::string>& env, const std::string& log_name) {
    std::vector<std::string> all = session_.env;
    for (const auto& kv : env) {
      const std::string name = kv.substr(0, kv.find('=') + 1);
      std::erase_if(all, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      all.push_back(kv);
    }
    return again.start({(session_.bin / "tessaryn").string()}, all, session_.dir / log_name, session_.dir / "work");
  }

  // A shell command against the session's display and bus.
  std::string sh(const std::string& command) const {
    return e2e::capture(session_.xenv() + "export DBUS_SESSION_BUS_ADDRESS=" + shell_quote(session_.bus) + "; " +
                        command);
  }

 private:
  tessaryn::testing::FakeGemini model_;
  e2e::Session session_;
};

// Each line found after the one before it.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    std::size_t p = log.find(line, at);
    EXPECT_NE(p, std::string::npos) << "\"" << line << "\" missing or out of order in:\n" << log;
    if (p != std::string::npos) at = p + line.size();
  }
}

#define START_RUNNING(run, options)       \
  do {                                    \
    (run).start(options);                 \
    E2E_REQUIRE_RUNNING((run).session()); \
  } while (0)

TEST(Setup, NormalStartWithCaptureOnBringsUpEveryServiceInOrder) {
  Start run;
  START_RUNNING(
      run, (Start::Options{settings_record({{"screen_capture_enabled", true}, {"capture_interval_secs", 120}}), {}}));
  const std::string log = run.log();
  expect_in_order(
      log,
      {"INFO tessaryn_lib: Starting Tessaryn", "INFO tessaryn_lib: Starting screen capture scheduler",
       "Capture scheduler started with 120s interval", "INFO tessaryn_lib: Registered global shortcut: Ctrl+Shift+S",
       "INFO tessaryn_lib: System tray initialized", "INFO tessaryn_lib: Set high-resolution window icon (",
       "INFO tessaryn_lib: Tessaryn initialized successfully"});
  EXPECT_EQ(count_lines(log, "Tessaryn initialized successfully"), 1u);
  EXPECT_EQ(log.find(" WARN "), std::string::npos) << log;
  // The key came from the keyring; the page sees it masked, never whole.
  json settings = run.wd().invoke("get_settings");
  ASSERT_EQ(settings["ok"], true) << settings;
  EXPECT_EQ(settings["value"]["gemini_api_key"], "****6789");
  EXPECT_EQ(settings["value"]["screen_capture_enabled"], true);
  EXPECT_EQ(settings["value"]["capture_interval_secs"], 120);
  EXPECT_EQ(log.find(kKey), std::string::npos);
}

// No unlocked keyring on the bus (the bus may start a keyring daemon on
// demand, which then asks for a password nobody types) and the key from
// GEMINI_API_KEY: every save that leaves the key alone succeeds; a key
// entered then cannot be stored, which one save says within the keyring's
// time limit, and the environment's key stays in force.
TEST(Setup, WithoutAKeyringTheEnvironmentKeyServesAndSavesSucceed) {
  const std::string env_key = "AIzaE2E-env-key-abcdefghij";
  Start run;
  run.start(Start::Options{}, false, {"GEMINI_API_KEY=" + env_key});
  E2E_REQUIRE_RUNNING(run.session());
  json settings = run.wd().invoke("get_settings");
  ASSERT_EQ(settings["ok"], true) << settings;
  json record = settings["value"];
  EXPECT_EQ(record["gemini_api_key"], "****ghij");
  record["chunk_size"] = 256;
  const fs::path folder = run.session().dir / "work" / "notes";
  fs::create_directories(folder);
  const std::vector<std::pair<std::string, json>> saves = {
      {"update_settings", {{"newSettings", record}}},
      {"toggle_auto_ingest", {{"enabled", true}}},
      {"add_watched_folder", {{"folderPath", folder.string()}}},
      {"toggle_auto_ingest", {{"enabled", false}}},
  };
  for (const auto& [cmd, args] : saves) EXPECT_EQ(run.wd().invoke(cmd, args)["ok"], true) << cmd << " " << args;
  const std::string text = e2e::read_text(run.data_dir() / "settings.json");
  EXPECT_NE(text.find("\"chunk_size\": 256"), std::string::npos) << text;
  EXPECT_NE(text.find(folder.string()), std::string::npos) << text;
  EXPECT_EQ(text.find("AIza"), std::string::npos) << text;

  record["gemini_api_key"] = "AIzaE2E-typed-key-0123456789";
  json refused = run.wd().invoke("update_settings", {{"newSettings", record}});
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_EQ(refused["error"],
            "IO error: Cannot save the API key to the desktop keyring (Secret Service): no answer within 10 s (a "
            "locked keyring waiting for its password?)")
      << refused;
  EXPECT_EQ(run.wd().invoke("get_api_key_unmasked")["value"], env_key);
  EXPECT_EQ(run.wd().invoke("toggle_auto_ingest", {{"enabled", false}})["ok"], true);
  EXPECT_EQ(run.log().find("AIzaE2E-typed"), std::string::npos);
}

// The key in an older settings.json, no unlocked keyring (the bus may start
// a keyring daemon on demand, which then waits for a password nobody types):
// the key serves, every save succeeds and leaves it in the file, the move to
// the keyring is tried once, the watcher commands go all the way, and
// clearing the key takes it out of the program and the file for good.
TEST(Setup, AKeyInAnOlderFileServesWithoutAKeyringAndEverySaveSucceeds) {
  const std::string file_key = "AIzaE2E-file-key-klmnopqrst";
  Start run;
  run.start(Start::Options{settings_record({{"gemini_api_key", file_key}}), {}}, false);
  E2E_REQUIRE_RUNNING(run.session());
  auto invoke = [&](const std::string& cmd, const json& args = json::object()) { return run.wd().invoke(cmd, args); };
  json record = invoke("get_settings")["value"];
  EXPECT_EQ(record["gemini_api_key"], "****qrst");
  const fs::path folder = run.session().dir / "work" / "notes";
  fs::create_directories(folder);
  const json done = {{"ok", true}, {"value", nullptr}};
  record["chunk_size"] = 513;
  EXPECT_EQ(invoke("update_settings", {{"newSettings", record}}), done);
  EXPECT_EQ(invoke("toggle_auto_ingest", {{"enabled", true}}), done);
  EXPECT_EQ(invoke("add_watched_folder", {{"folderPath", folder.string()}}), done);
  record["chunk_size"] = 514;
  EXPECT_EQ(invoke("update_settings", {{"newSettings", record}}), done);
  EXPECT_EQ(invoke("get_watcher_status")["value"], json({{"is_running", true},
                                                         {"watched_folders", {folder.string()}},
                                                         {"auto_ingest_enabled", true},
                                                         {"unwatched", json::array()}}));
  json file = json::parse(e2e::read_text(run.data_dir() / "settings.json"), nullptr, false);
  EXPECT_EQ(file.value("chunk_size", 0), 514) << file;
  EXPECT_EQ(file.value("gemini_api_key", ""), file_key) << "the key's only home is gone";
  EXPECT_LE(count_lines(run.log(), "stays in settings.json"), 1u) << run.log();

  json answer = invoke("query", {{"query", "Which key asks?"}});
  EXPECT_EQ(answer["ok"], true) << answer;
  ASSERT_FALSE(run.model().requests().empty());
  for (const auto& r : run.model().requests())
    EXPECT_TRUE(r.header("x-goog-api-key") == file_key || r.query_param("key") == file_key) << r.path;

  EXPECT_EQ(invoke("clear_api_key"), done);
  EXPECT_EQ(invoke("get_api_key_unmasked")["value"], nullptr);
  EXPECT_EQ(invoke("query", {{"query", "And now?"}})["error"], "Configuration error: LLM client not configured");
  EXPECT_EQ(e2e::read_text(run.data_dir() / "settings.json").find(file_key), std::string::npos);
  ASSERT_TRUE(run.session().restart()) << run.session().failure();
  EXPECT_EQ(invoke("get_settings")["value"]["gemini_api_key"], nullptr);
  EXPECT_EQ(run.log().find(file_key), std::string::npos);
}

TEST(Setup, CaptureOffStartsNoSchedulerAndMakesAPrivateDataFolder) {
  Start run;
  START_RUNNING(run, Start::Options{});
  const std::string log = run.log();
  EXPECT_EQ(log.find("Starting screen capture scheduler"), std::string::npos) << log;
  EXPECT_EQ(log.find("Capture scheduler started"), std::string::npos) << log;
  // The shortcut is there whatever scheduled capture says.
  expect_in_order(log, {"Registered global shortcut: Ctrl+Shift+S", "System tray initialized",
                        "Tessaryn initialized successfully"});
  EXPECT_EQ(run.wd().invoke("get_settings")["value"]["gemini_api_key"], "****6789");
  // The store and the settings are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(run.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name : {"tessaryn.db", "tessaryn.db-wal", "tessaryn.db-shm", "tessaryn.lock"}) {
    ASSERT_EQ(::stat((run.data_dir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  // A start writes no settings.
  EXPECT_FALSE(fs::exists(run.data_dir() / "settings.json"));
}

TEST(Setup, AStoreThatCannotBeOpenedEndsTheStartBeforeTheTray) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> make;
  };
  const std::vector<Case> cases = {
      {"a folder where the file belongs", [](const fs::path& db) { fs::create_directories(db / "inner"); }},
      {"a file that is no database", [](const fs::path& db) { std::ofstream(db) << std::string(8192, 'x'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start run;
    std::string before;
    bool started = run.start(Start::Options{std::nullopt,
                                            [&](const fs::path& data_dir) {
                                              fs::create_directories(data_dir);
                                              c.make(data_dir / "tessaryn.db");
                                              if (fs::is_regular_file(data_dir / "tessaryn.db"))
                                                before = e2e::read_text(data_dir / "tessaryn.db");
                                            },
                                            true});
    if (!run.session().missing_tool().empty())
      GTEST_SKIP() << "this machine lacks a tool: " << run.session().missing_tool();
    ASSERT_FALSE(started);
    // The error is shown in a message window until it is closed.
    const e2e::MessageWindow shown = e2e::close_message_window(run.session(), "Tessaryn");
    EXPECT_TRUE(shown.closed) << shown.shown;
    EXPECT_NE(shown.shown.find("Tessaryn could not start"), std::string::npos) << shown.shown;
    auto code = run.session().app.wait_for(30s);
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(*code, 1);
    const std::string log = run.log();
    EXPECT_NE(log.find("Fatal: error while running Tessaryn: "), std::string::npos) << log;
    EXPECT_EQ(log.find("System tray initialized"), std::string::npos) << log;
    EXPECT_EQ(log.find("Registered global shortcut"), std::string::npos) << log;
    EXPECT_EQ(log.find("Tessaryn initialized successfully"), std::string::npos) << log;
    // No tray icon was written for an indicator, and nothing of the user's changed.
    for (const auto& e : fs::recursive_directory_iterator(run.session().run))
      EXPECT_NE(e.path().extension(), ".png") << e.path();
    EXPECT_FALSE(fs::exists(run.data_dir() / "settings.json"));
    if (!before.empty()) {
      EXPECT_EQ(e2e::read_text(run.data_dir() / "tessaryn.db"), before);
    }
  }
}

TEST(Setup, AutoIngestWithAMissingFolderWarnsAndStartsTheRest) {
  Start run;
  fs::path present, missing;
  START_RUNNING(run,
                (Start::Options{std::nullopt, [&](const fs::path& data_dir) {
                                  present = data_dir.parent_path().parent_path() / "notes";
                                  missing = data_dir.parent_path().parent_path() / "gone";
                                  fs::create_directories(present);
                                  fs::create_directories(data_dir);
                                  std::ofstream(data_dir / "settings.json")
                                      << settings_record({{"auto_ingest_enabled", true},
                                                          {"watched_folders", {missing.string(), present.string()}}})
                                             .dump();
                                }}));
  const std::string log = run.log();
  expect_in_order(log, {"WARN tessaryn_lib::state: Folder does not exist or is not a directory: " + missing.string(),
                        "Successfully watching folder: " + present.string(), "File watcher setup complete",
                        "Registered global shortcut: Ctrl+Shift+S", "System tray initialized",
                        "Tessaryn initialized successfully"});
  EXPECT_EQ(log.find("Failed to start file watcher"), std::string::npos) << log;
}

// A settings file with one stray comma: the program starts on the defaults
// and says why; the first change keeps the person's file beside the new one.
TEST(Setup, ASettingsFileThatDoesNotReadIsKeptBeforeTheFirstSave) {
  Start run;
  std::string stray_comma =
      settings_record({{"chunk_size", 256}, {"watched_folders", {"/home/someone/notes"}}}).dump(2);
  stray_comma.insert(stray_comma.rfind('\n'), ",");
  START_RUNNING(run, (Start::Options{std::nullopt, [&](const fs::path& data_dir) {
                                       fs::create_directories(data_dir);
                                       std::ofstream(data_dir / "settings.json") << stray_comma;
                                     }}));
  const fs::path file = run.data_dir() / "settings.json";
  const fs::path kept = run.data_dir() / "settings.json.unreadable";
  EXPECT_EQ(count_lines(run.log(), "WARN tessaryn_lib::state: The settings file " + file.string() +
                                       " does not read, so the settings start on the defaults: JSON error: "),
            1u)
      << run.log();
  EXPECT_EQ(run.wd().invoke("get_settings")["value"]["chunk_size"], 512);
  EXPECT_FALSE(fs::exists(kept));

  ASSERT_EQ(run.wd().invoke("toggle_auto_ingest", {{"enabled", true}}), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(e2e::read_text(kept), stray_comma);
  EXPECT_EQ(json::parse(e2e::read_text(file))["auto_ingest_enabled"], true);
  EXPECT_EQ(count_lines(run.log(), "WARN tessaryn_lib::state: The settings file " + file.string() +
                                       " did not read at start and is kept as " + kept.string()),
            1u)
      << run.log();
}

// A FIFO at the desktop entry's name is passed over with a warning, not
// waited on: the start goes on, and a second one hands over to it.
TEST(Setup, AFifoAtTheDesktopEntryHoldsNoStart) {
  Start run;
  fs::path entry;
  START_RUNNING(run, (Start::Options{std::nullopt, [&](const fs::path& data_dir) {
                                       entry = data_dir.parent_path() / "applications" / "com.tessaryn.app.desktop";
                                       fs::create_directories(entry.parent_path());
                                       ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0) << std::strerror(errno);
                                     }}));
  expect_in_order(run.log(), {"WARN tessaryn_lib: AUMID registration failed: Not a regular file: " + entry.string(),
                              "Tessaryn initialized successfully"});
  ASSERT_EQ(run.wd().invoke("plugin:window|hide", {{"label", "main"}})["ok"], true);
  EXPECT_EQ(run.start_again({}, "again.log"), std::optional<int>(0)) << e2e::read_text(run.session().dir / "again.log");
  struct stat st {};
  ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file name holding a line break and terminal codes is logged escaped: it
// writes no line of its own and colours nothing.
TEST(Setup, AFileNameCannotForgeALogLine) {
  Start run;
  START_RUNNING(run, Start::Options{});
  const std::string forged = "INFO tessaryn_lib: Tessaryn initialized successfully";
  const fs::path note = run.session().dir / "work" / ("note\n2026-01-01T00:00:00.000000Z  " + forged + "\x1b[31m.txt");
  std::ofstream(note) << "Herons nest in colonies near water.";
  run.wd().invoke("ingest_file", {{"path", note.string()}});
  ASSERT_TRUE(e2e::wait_until([&] { return run.log().find("File queued for ingestion") != std::string::npos; }, 60s))
      << run.log();
  const std::string log = run.log();
  for (const auto& line : lines_with(log, forged)) EXPECT_NE(line.rfind("2026-01-01T", 0), 0u) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(count_lines(log, "File queued for ingestion (position 1): " + (run.session().dir / "work").string() +
                                 "/note\\n2026-01-01T00:00:00.000000Z  " + forged + "\\u{1b}[31m.txt"),
            1u)
      << log;
}

TEST(Setup, AShortcutTextThatDoesNotParseIsOneWarning) {
  Start run;
  START_RUNNING(run, (Start::Options{settings_record({{"capture_hotkey", "Ctrl+Foo"}}), {}}));
  const std::string log = run.log();
  EXPECT_EQ(lines_with(log, "WARN tessaryn_lib: Invalid hotkey format: Ctrl+Foo").size(), 1u) << log;
  EXPECT_EQ(log.find("Registered global shortcut"), std::string::npos) << log;
  expect_in_order(
      log, {"System tray initialized", "Set high-resolution window icon (", "Tessaryn initialized successfully"});
  // Nothing holds the default combination in this run.
  EXPECT_EQ(run.wd().invoke("plugin:global-shortcut|is_registered", {{"shortcut", "Ctrl+Shift+S"}})["value"], false);
}

// Holds every embedding request until opened: an ingestion then stays in
// the middle of a document, its chunks stored and no vectors yet.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 120s, [&] { return open_; });
  }
  tessaryn::testing::Handler embedding(std::shared_ptr<Gate> self) {
    return [self](const tessaryn::testing::RecordedRequest& r) {
      self->pass();
      return tessaryn::testing::FakeGemini::default_embed(r);
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A program whose ingestions wait at their first embedding request until
// the gate opens; it opens however the case ends, so the fake service stops.
class HeldIngestion : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.model().set_handler("batchEmbedContents", gate_->embedding(gate_));
    START_RUNNING(run_, Start::Options{});
  }
  void TearDown() override { gate_->open(); }

  // The page's call, left running until it asks for its first embedding;
  // its answer lands in window.__answers[key].
  void begin(const std::string& key, const std::string& cmd, const json& args) {
    run_.wd().execute(
        "window.__answers = window.__answers || {}; var key = arguments[0];"
        "window.__TESSARYN__.invoke(arguments[1], arguments[2]).then("
        "  function (v) { window.__answers[key] = { ok: true, value: v }; },"
        "  function (e) { window.__answers[key] = { ok: false, error: String(e) }; }); return true;",
        json::array({key, cmd, args}));
    ASSERT_TRUE(e2e::wait_until([&] { return !run_.model().requests("batchEmbedContents").empty(); }, 60s))
        << run_.log();
  }
  json answer_of(const std::string& key, std::chrono::seconds timeout) {
    json got;
    e2e::wait_until(
        [&] {
          got = run_.wd().execute("return (window.__answers || {})[arguments[0]] || null;", json::array({key}));
          return !got.is_null();
        },
        timeout);
    return got;
  }

  // Whether the program met the store refusing a step of processing `file`
  // for now (it waits to process it again), within `timeout`.
  bool refused_a_step(const fs::path& file, std::chrono::seconds timeout) {
    const std::string line =
        "The store refused a step of processing " + file.string() + ": Database error: database is locked";
    return e2e::wait_until([&] { return run_.log().find(line) != std::string::npos; }, timeout);
  }

  Start run_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Closing the window only hides it, so a person starts the program again.
// That start finds the first one running on the data folder: over the
// session bus it has the first show its window and ends with 0; without a
// bus it ends with an error. Either way it never opens the store, and the
// first one's ingestion of a folder, stopped in the middle of a document
// meanwhile, finishes every file.
TEST_F(HeldIngestion, ASecondStartHandsOverAndLeavesTheFirstsIngestionAlone) {
  Start& run = run_;
  const fs::path folder = run.session().dir / "work" / "notes";
  fs::create_directories(folder);
  for (int i = 0; i < 6; ++i)
    std::ofstream(folder / ("d" + std::to_string(i) + ".md")) << "Note " << i << ": herons wade in shallow water.\n";
  ASSERT_NO_FATAL_FAILURE(begin("folder", "ingest_directory", {{"path", folder.string()}}));

  struct Case {
    const char* name;
    std::vector<std::string> env;
    int code;
    std::string line;
    bool shown;
  };
  const std::string first = std::to_string(run.session().app.pid());
  const std::vector<Case> cases = {
      {"on the first one's session bus",
       {},
       0,
       "INFO framework::instance: Tessaryn is already running on this data folder (process " + first +
           "): its window is shown",
       true},
      {"without a session bus",
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run.session().run / "no-bus").string()},
       1,
       "ERROR framework::instance: Tessaryn is already running on this data folder (process " + first +
           "), and it cannot be asked to show its window: no session bus",
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run.wd().invoke("plugin:window|hide", {{"label", "main"}})["ok"], true);
    ASSERT_TRUE(e2e::wait_until([&] { return run.window("main")["visible"] == false; }, 10s)) << run.window("main");
    const std::string log_name = "again-" + std::to_string(i) + ".log";
    EXPECT_EQ(run.start_again(c.env, log_name), std::optional<int>(c.code));
    const std::string again = e2e::read_text(run.session().dir / log_name);
    EXPECT_NE(again.find(c.line), std::string::npos) << again;
    for (const char* store : {"sqlite-vec", "Cleaned up", "Tessaryn initialized successfully"})
      EXPECT_EQ(again.find(store), std::string::npos) << again;
    if (c.shown) {
      EXPECT_TRUE(e2e::wait_until([&] { return run.window("main")["visible"] == true; }, 10s)) << run.window("main");
    } else {
      EXPECT_EQ(run.window("main")["visible"], false);
    }
  }

  gate_->open();
  json ingested = answer_of("folder", 120s);
  ASSERT_EQ(ingested["ok"], true) << ingested << run.log();
  EXPECT_EQ(ingested["value"].size(), 6u) << ingested;
  json docs = run.wd().invoke("get_documents")["value"];
  ASSERT_EQ(docs.size(), 6u) << docs;
  for (const auto& d : docs) EXPECT_EQ(d["status"], "completed") << d;
  EXPECT_EQ(run.log().find("Cleaned up"), std::string::npos) << run.log();
}

// Two starts at the same moment on one data folder (a double click on the
// menu entry): one program comes up, the other hands over to it and ends
// with 0, whichever of them takes the folder first.
TEST(Setup, TwoStartsAtOnceLeaveOneProgram) {
  Start run;
  START_RUNNING(run, Start::Options{});
  e2e::Session& s = run.session();
  const bool restarted = s.restart([&](const fs::path& dir) {
    e2e::Process a, b;
    ASSERT_TRUE(a.start({(s.bin / "tessaryn").string()}, s.env, dir / "a.log", dir / "work"));
    ASSERT_TRUE(b.start({(s.bin / "tessaryn").string()}, s.env, dir / "b.log", dir / "work"));
    auto both = [&] { return e2e::read_text(dir / "a.log") + e2e::read_text(dir / "b.log"); };
    ASSERT_TRUE(e2e::wait_until([&] { return !a.running() || !b.running(); }, 60s)) << "both still run:\n" << both();
    ASSERT_TRUE(a.running() || b.running()) << "both ended:\n" << both();
    const bool a_runs = a.running();
    e2e::Process& survivor = a_runs ? a : b;
    e2e::Process& ended = a_runs ? b : a;
    const fs::path kept = dir / (&survivor == &a ? "a.log" : "b.log");
    const std::string gone = e2e::read_text(dir / (&ended == &a ? "a.log" : "b.log"));
    EXPECT_EQ(ended.wait_for(0ms), std::optional<int>(0)) << gone;
    EXPECT_NE(gone.find("Tessaryn is already running on this data folder (process " + std::to_string(survivor.pid()) +
                        "): its window is shown"),
              std::string::npos)
        << gone;
    for (const char* store : {"sqlite-vec", "Cleaned up", "Tessaryn initialized successfully"})
      EXPECT_EQ(gone.find(store), std::string::npos) << gone;
    EXPECT_TRUE(e2e::wait_until(
        [&] { return e2e::read_text(kept).find("Tessaryn initialized successfully") != std::string::npos; }, 60s))
        << e2e::read_text(kept);
    EXPECT_TRUE(survivor.running()) << e2e::read_text(kept);
  });
  // The folder is free again once the survivor is stopped.
  EXPECT_TRUE(restarted) << s.failure();
}

// What a start that hands over must never do: open the store.
void expect_no_store(const std::string& log) {
  for (const char* store : {"sqlite-vec", "Cleaned up", "Tessaryn initialized successfully"})
    EXPECT_EQ(log.find(store), std::string::npos) << log;
}

std::string shown_line(pid_t pid) {
  return "INFO framework::instance: Tessaryn is already running on this data folder (process " + std::to_string(pid) +
         "): its window is shown";
}

// The first program stops answering for longer than a start would once
// wait (stopped as a debugger or a keyring prompt in its setup stops it): a
// second start waits for it as long as it lives, and ends with 0 once it
// has shown its window. One that is still waiting when the first one ends
// comes up in its place, and a later start hands over to that one.
TEST(Setup, ASecondStartWaitsForABusyFirstOneAsLongAsItLives) {
  Start run;
  START_RUNNING(run, Start::Options{});
  const pid_t first = run.session().app.pid();
  const fs::path dir = run.session().dir;
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{first};
  // Well past the ten seconds a start used to give up after.
  constexpr auto kPastTheOldLimit = 15s;
  auto stop_and_start_again = [&](e2e::Process& again, const std::string& log_name) {
    ASSERT_EQ(run.wd().invoke("plugin:window|hide", {{"label", "main"}})["ok"], true);
    ASSERT_TRUE(e2e::wait_until([&] { return run.window("main")["visible"] == false; }, 10s)) << run.window("main");
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    ASSERT_TRUE(run.launch_again(again, {}, log_name));
    EXPECT_EQ(again.wait_for(kPastTheOldLimit), std::nullopt) << e2e::read_text(dir / log_name);
  };

  {
    SCOPED_TRACE("the first one goes on");
    e2e::Process again;
    ASSERT_NO_FATAL_FAILURE(stop_and_start_again(again, "again.log"));
    ASSERT_EQ(::kill(first, SIGCONT), 0);
    EXPECT_EQ(again.wait_for(60s), std::optional<int>(0)) << e2e::read_text(dir / "again.log");
    const std::string log = e2e::read_text(dir / "again.log");
    EXPECT_NE(log.find(shown_line(first)), std::string::npos) << log;
    expect_no_store(log);
    EXPECT_TRUE(e2e::wait_until([&] { return run.window("main")["visible"] == true; }, 10s)) << run.window("main");
  }
  {
    SCOPED_TRACE("the first one ends");
    e2e::Process again;
    ASSERT_NO_FATAL_FAILURE(stop_and_start_again(again, "in-its-place.log"));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(e2e::wait_until(
        [&] {
          return !again.running() ||
                 e2e::read_text(dir / "in-its-place.log").find("Tessaryn initialized successfully") !=
                     std::string::npos;
        },
        120s));
    const std::string log = e2e::read_text(dir / "in-its-place.log");
    ASSERT_TRUE(again.running()) << log;
    EXPECT_EQ(log.find("already running"), std::string::npos) << log;
    EXPECT_EQ(run.start_again({}, "later.log"), std::optional<int>(0)) << e2e::read_text(dir / "later.log");
    EXPECT_NE(e2e::read_text(dir / "later.log").find(shown_line(again.pid())), std::string::npos)
        << e2e::read_text(dir / "later.log");
  }
}

// The lock file is only a note in the data folder: removed, or put back from
// a copy as a backup restore or a sync tool does, it does not let a second
// program onto the store. The later start hands over (or, without a bus,
// names the running one) all the same.
TEST(Setup, ASecondStartHandsOverWhateverBecameOfTheLockFile) {
  Start run;
  START_RUNNING(run, Start::Options{});
  const pid_t first = run.session().app.pid();
  const fs::path lock = run.data_dir() / "tessaryn.lock";
  ASSERT_TRUE(fs::exists(lock));
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> env;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"replaced by a copy",
       [&] {
         const fs::path copy = run.session().dir / "tessaryn.lock.copy";
         fs::copy_file(lock, copy);
         fs::rename(copy, lock);
       },
       {},
       0,
       shown_line(first)},
      {"removed", [&] { fs::remove(lock); }, {}, 0, shown_line(first)},
      {"replaced by one of a run before, without a session bus",
       [&] {
         fs::remove(lock);
         std::ofstream(lock) << "1\n";
       },
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run.session().run / "no-bus").string()},
       1,
       "ERROR framework::instance: Tessaryn is already running on this data folder (process " + std::to_string(first) +
           "), and it cannot be asked to show its window: no session bus"},
      // Nothing ever writes into it: reading it would wait for ever.
      {"replaced by a FIFO",
       [&] {
         fs::remove(lock);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << std::strerror(errno);
       },
       {},
       0,
       shown_line(first)},
      {"a FIFO, without a session bus",
       [] {},
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run.session().run / "no-bus").string()},
       1,
       "ERROR framework::instance: Tessaryn is already running on this data folder (process " + std::to_string(first) +
           "), and it cannot be asked to show its window: no session bus"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run.wd().invoke("plugin:window|hide", {{"label", "main"}})["ok"], true);
    ASSERT_TRUE(e2e::wait_until([&] { return run.window("main")["visible"] == false; }, 10s)) << run.window("main");
    c.change();
    const std::string log_name = "again-" + std::to_string(i) + ".log";
    EXPECT_EQ(run.start_again(c.env, log_name), std::optional<int>(c.code));
    const std::string again = e2e::read_text(run.session().dir / log_name);
    EXPECT_NE(again.find(c.line), std::string::npos) << again;
    expect_no_store(again);
    if (c.code == 0)
      EXPECT_TRUE(e2e::wait_until([&] { return run.window("main")["visible"] == true; }, 10s)) << run.window("main");
    else
      EXPECT_EQ(run.window("main")["visible"], false);
  }
  EXPECT_TRUE(run.session().app.running()) << run.log();
}

// Something that is not a file at tessaryn.lock when the first program
// starts, and that program on no session bus: a later start on the session
// bus cannot reach it and ends with the error naming it, as a start without
// a bus does.
TEST(Setup, ASecondStartNamesAFirstOneThatCannotBeReachedWhateverStoodAtTheLockFile) {
  Start run;
  START_RUNNING(run, Start::Options{});
  e2e::Session& s = run.session();
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> plants = {
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }},
      {"a FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << std::strerror(errno); }},
      {"a dangling link", [&](const fs::path& lock) { fs::create_symlink(s.dir / "nowhere", lock); }},
  };
  for (std::size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(plants[i].first);
    const std::string data_home = "XDG_DATA_HOME=" + (s.dir / ("plant-" + std::to_string(i))).string();
    const fs::path data = s.dir / ("plant-" + std::to_string(i)) / "com.tessaryn.app";
    fs::create_directories(data);
    plants[i].second(data / "tessaryn.lock");
    e2e::Process first;
    const std::string first_log = "first-" + std::to_string(i) + ".log";
    ASSERT_TRUE(run.launch_again(
        first, {data_home, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (s.dir / "no-bus").string()}, first_log));
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          return !first.running() ||
                 e2e::read_text(s.dir / first_log).find("Tessaryn initialized successfully") != std::string::npos;
        },
        120s));
    ASSERT_TRUE(first.running()) << e2e::read_text(s.dir / first_log);
    const std::string second_log = "second-" + std::to_string(i) + ".log";
    EXPECT_EQ(run.start_again({data_home}, second_log), std::optional<int>(1)) << e2e::read_text(s.dir / second_log);
    const std::string second = e2e::read_text(s.dir / second_log);
    EXPECT_NE(second.find("ERROR framework::instance: Tessaryn is already running on this data folder (process " +
                          std::to_string(first.pid()) +
                          "), and it cannot be asked to show its window: it is not on "
                          "this session bus"),
              std::string::npos)
        << second;
    expect_no_store(second);
    EXPECT_TRUE(first.running()) << e2e::read_text(s.dir / first_log);
    first.stop();
  }
}

// Two data folders on one session bus, the other folder's program up first:
// a start on either folder reaches that folder's own program.
TEST(Setup, WithTwoDataFoldersOnOneBusAStartShowsItsOwnFoldersProgram) {
  Start run;
  START_RUNNING(run, Start::Options{});
  e2e::Session& s = run.session();
  const std::string other_data = "XDG_DATA_HOME=" + (s.dir / "other-data").string();
  e2e::Process other;
  const bool restarted = s.restart([&](const fs::path& dir) {
    ASSERT_TRUE(run.launch_again(other, {other_data}, "other.log"));
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          return !other.running() ||
                 e2e::read_text(dir / "other.log").find("Tessaryn initialized successfully") != std::string::npos;
        },
        120s))
        << e2e::read_text(dir / "other.log");
    ASSERT_TRUE(other.running()) << e2e::read_text(dir / "other.log");
  });
  ASSERT_TRUE(restarted) << s.failure();
  E2E_REQUIRE_RUNNING(s);

  ASSERT_EQ(run.wd().invoke("plugin:window|hide", {{"label", "main"}})["ok"], true);
  ASSERT_TRUE(e2e::wait_until([&] { return run.window("main")["visible"] == false; }, 10s)) << run.window("main");
  EXPECT_EQ(run.start_again({}, "again.log"), std::optional<int>(0)) << e2e::read_text(s.dir / "again.log");
  const std::string again = e2e::read_text(s.dir / "again.log");
  EXPECT_NE(again.find(shown_line(s.app.pid())), std::string::npos) << again;
  expect_no_store(again);
  EXPECT_TRUE(e2e::wait_until([&] { return run.window("main")["visible"] == true; }, 10s)) << run.window("main");

  EXPECT_EQ(run.start_again({other_data}, "again-other.log"), std::optional<int>(0))
      << e2e::read_text(s.dir / "again-other.log");
  const std::string again_other = e2e::read_text(s.dir / "again-other.log");
  EXPECT_NE(again_other.find(shown_line(other.pid())), std::string::npos) << again_other;
  expect_no_store(again_other);
  EXPECT_TRUE(other.running()) << e2e::read_text(s.dir / "other.log");
  EXPECT_TRUE(s.app.running()) << run.log();
}

// The sqlite3 tool holding the store's write lock from start() until
// release() (or the end of the case), past the store's own 5 s wait.
class StoreHolder {
 public:
  ~StoreHolder() { release(); }
  // True once the lock is held; `env` is the session's.
  bool start(const fs::path& store, const fs::path& dir, const std::vector<std::string>& env) {
    held_ = dir / "held";
    release_ = dir / "release";
    log_ = dir / "sqlite3.log";
    fs::remove(held_);
    fs::remove(release_);
    const std::string script = ".timeout 10000\nBEGIN IMMEDIATE;\n.shell touch " + shell_quote(held_.string()) +
                               "\n.shell while [ ! -e " + shell_quote(release_.string()) +
                               " ]; do sleep 0.05; done\nCOMMIT;\n";
    std::ofstream(dir / "hold.sql") << script;
    if (!process_.start(
            {"sh", "-c",
             "exec sqlite3 " + shell_quote(store.string()) + " < " + shell_quote((dir / "hold.sql").string())},
            env, log_))
      return false;
    return e2e::wait_until([&] { return fs::exists(held_) || !process_.running(); }, 30s) && fs::exists(held_);
  }
  // Lets go; the tool's exit code.
  std::optional<int> release() {
    if (release_.empty()) return std::nullopt;
    std::ofstream{release_};
    auto code = process_.wait_for(30s);
    release_.clear();
    return code;
  }
  std::string log() const { return e2e::read_text(log_); }

 private:
  e2e::Process process_;
  fs::path held_, release_, log_;
};

// The sqlite3 tool holds the store's write lock for two seconds just as an
// ingestion is to store its vectors: the ingestion waits, then completes.
TEST_F(HeldIngestion, AnotherProgramHoldingTheStoreForAMomentFailsNoIngestion) {
  if (e2e::capture("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 (package sqlite3) is not installed";
  Start& run = run_;
  const fs::path note = run.session().dir / "work" / "egrets.md";
  std::ofstream(note) << "Egrets nest in colonies beside herons.\n";
  ASSERT_NO_FATAL_FAILURE(begin("file", "ingest_file", {{"path", note.string()}}));

  const fs::path held = run.session().dir / "held";
  const std::string script =
      ".timeout 10000\nBEGIN IMMEDIATE;\n.shell touch " + shell_quote(held.string()) + "\n.shell sleep 2\nCOMMIT;\n";
  std::ofstream(run.session().dir / "hold.sql") << script;
  e2e::Process holder;
  ASSERT_TRUE(holder.start({"sh", "-c",
                            "exec sqlite3 " + shell_quote((run.data_dir() / "tessaryn.db").string()) + " < " +
                                shell_quote((run.session().dir / "hold.sql").string())},
                           run.session().env, run.session().dir / "sqlite3.log"));
  ASSERT_TRUE(e2e::wait_until([&] { return fs::exists(held) || !holder.running(); }, 30s));
  ASSERT_TRUE(fs::exists(held)) << e2e::read_text(run.session().dir / "sqlite3.log");
  gate_->open();

  json done = answer_of("file", 60s);
  ASSERT_EQ(done["ok"], true) << done << run.log();
  EXPECT_EQ(done["value"]["status"], "completed") << done;
  EXPECT_EQ(holder.wait_for(30s), std::optional<int>(0)) << e2e::read_text(run.session().dir / "sqlite3.log");
  EXPECT_EQ(run.log().find("database is locked"), std::string::npos) << run.log();
}

// The sqlite3 tool holds the store's write lock past the store's own wait,
// from before the vectors are stored until the test lets go: storing them
// is refused. The document does not fail: the page sees it waiting, nothing
// holds the slot meanwhile, and once the lock is gone it is processed again
// and the command answers with it completed, as it stays through a restart.
TEST_F(HeldIngestion, AStepTheStoreCannotTakeNowIsDoneOnceItCan) {
  if (e2e::capture("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 (package sqlite3) is not installed";
  Start& run = run_;
  const fs::path note = run.session().dir / "work" / "ibises.md";
  std::ofstream(note) << "Ibises probe the mud with long curved bills.\n";
  ASSERT_NO_FATAL_FAILURE(begin("file", "ingest_file", {{"path", note.string()}}));

  StoreHolder holder;
  ASSERT_TRUE(holder.start(run.data_dir() / "tessaryn.db", run.session().dir, run.session().env)) << holder.log();
  gate_->open();

  ASSERT_TRUE(refused_a_step(note, 90s)) << run.log();
  json progress = run.wd().invoke("get_ingestion_progress")["value"];
  ASSERT_EQ(progress.size(), 1u) << progress;
  EXPECT_EQ(progress[0]["stage"], "queued") << progress;
  EXPECT_EQ(progress[0]["message"], "Waiting for the database") << progress;
  EXPECT_EQ(run.wd().invoke("get_ingestion_queue")["value"]["is_processing"], false);
  EXPECT_EQ(run.log().find("Ingestion failed"), std::string::npos) << run.log();

  EXPECT_EQ(holder.release(), std::optional<int>(0)) << holder.log();
  json done = answer_of("file", 90s);
  ASSERT_EQ(done["ok"], true) << done << run.log();
  EXPECT_EQ(done["value"]["status"], "completed") << done;
  EXPECT_EQ(done["value"]["embeddings_pending"], false) << done;
  json stats = run.wd().invoke("get_ingestion_stats")["value"];
  EXPECT_EQ(stats["processing_documents"], 0) << stats;
  EXPECT_EQ(stats["failed_documents"], 0) << stats;

  ASSERT_TRUE(run.session().restart()) << run.session().failure();
  json docs = run.wd().invoke("get_documents")["value"];
  ASSERT_EQ(docs.size(), 1u) << docs;
  EXPECT_EQ(docs[0]["status"], "completed") << docs;
}

// Documents of the page's library with the given status.
std::size_t documents_with(e2e::WebDriver& wd, const std::string& status) {
  json docs = wd.invoke("get_documents")["value"];
  if (!docs.is_array()) return 0;
  return static_cast<std::size_t>(
      std::count_if(docs.begin(), docs.end(), [&](const json& d) { return d["status"] == status; }));
}

// Files given to ingest_file one call each, as Add Files does, none waited for.
void add_files(e2e::WebDriver& wd, const std::vector<fs::path>& files) {
  json paths = json::array();
  for (const auto& f : files) paths.push_back(f.string());
  wd.execute(
      "arguments[0].forEach(function (p) { window.__TESSARYN__.invoke('ingest_file', { path: p })"
      "  .catch(function () {}); }); return true;",
      json::array({paths}));
}

std::vector<fs::path> notes(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(folder / ("note-" + std::to_string(i) + ".md"));
    std::ofstream(files.back()) << "Note " << i << ": kingfishers dive for minnows at dawn.\n";
  }
  return files;
}

// Twelve files added, the program ended once two of them are in, by SIGTERM
// and by kill -9: the next start takes the other ten up again, under the
// queue and the slot, and all twelve end completed, each once.
TEST(Setup, FilesStillWaitingWhenTheProgramEndsComeInAtTheNextStart) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "kill -9");
    Start run;
    START_RUNNING(run, Start::Options{});
    const auto files = notes(run.session().dir / "work" / "added", 12);
    add_files(run.wd(), files);
    ASSERT_TRUE(e2e::wait_until([&] { return documents_with(run.wd(), "completed") >= 2; }, 120s)) << run.log();
    ASSERT_EQ(::kill(-run.session().app.pid(), signal), 0);
    ASSERT_TRUE(run.session().app.wait_for(30s).has_value());
    const std::size_t before = run.log().size();

    ASSERT_TRUE(run.session().restart()) << run.session().failure();
    EXPECT_TRUE(e2e::wait_until([&] { return documents_with(run.wd(), "completed") == 12; }, 180s))
        << run.wd().invoke("get_documents") << run.log().substr(before);
    json docs = run.wd().invoke("get_documents")["value"];
    std::set<std::string> paths;
    for (const auto& d : docs) paths.insert(d["file_path"].get<std::string>());
    EXPECT_EQ(docs.size(), 12u) << docs;
    EXPECT_EQ(paths.size(), 12u) << docs;
    const std::string after = run.log().substr(before);
    EXPECT_EQ(after.find("Cleaned up"), std::string::npos) << after;
    EXPECT_NE(after.find("Resuming the ingestion of"), std::string::npos) << after;
  }
}

// A file whose processing is cut short twice (the program ended while it
// waited for its vectors, by SIGTERM and then by kill -9) is not begun a
// third time: it stays, failed with "Ingestion was interrupted", and the
// page's row says so.
TEST_F(HeldIngestion, AFileUnfinishedTwiceEndsFailedAsInterrupted) {
  Start& run = run_;
  const fs::path note = run.session().dir / "work" / "grebes.md";
  std::ofstream(note) << "Grebes carry their young on their backs.\n";
  ASSERT_NO_FATAL_FAILURE(begin("file", "ingest_file", {{"path", note.string()}}));

  ASSERT_TRUE(run.session().restart()) << run.session().failure();
  ASSERT_TRUE(e2e::wait_until([&] { return run.model().requests("batchEmbedContents").size() >= 2; }, 60s))
      << run.log();
  ASSERT_EQ(::kill(-run.session().app.pid(), SIGKILL), 0);
  ASSERT_TRUE(run.session().app.wait_for(30s).has_value());

  ASSERT_TRUE(run.session().restart()) << run.session().failure();
  auto interrupted = [&] {
    json docs = run.wd().invoke("get_documents")["value"];
    return docs.size() == 1 && docs[0]["status"] == "failed" && docs[0]["error_message"] == "Ingestion was interrupted";
  };
  EXPECT_TRUE(e2e::wait_until(interrupted, 60s)) << run.wd().invoke("get_documents") << run.log();
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        return run.wd().execute("return document.body.innerText.indexOf('Ingestion was interrupted') >= 0;") == true;
      },
      30s));
  EXPECT_EQ(run.model().requests("batchEmbedContents").size(), 2u);
}

// The program started while the sqlite3 tool holds the store's write lock
// past the store's own wait: the window and the library come up with what
// the store reads; the documents the last run left waiting (one of them
// with its file gone since) are settled and taken up once the lock goes.
TEST_F(HeldIngestion, AStartBesideAProgramHoldingTheStoreComesUpAndResumesLater) {
  if (e2e::capture("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 (package sqlite3) is not installed";
  Start& run = run_;
  const auto files = notes(run.session().dir / "work" / "held", 3);
  ASSERT_NO_FATAL_FAILURE(begin("first", "ingest_file", {{"path", files[0].string()}}));
  add_files(run.wd(), {files[1], files[2]});
  ASSERT_TRUE(e2e::wait_until([&] { return run.wd().invoke("get_documents")["value"].size() == 3; }, 30s));

  StoreHolder holder;
  const std::size_t before = run.log().size();
  const bool restarted = run.session().restart([&](const fs::path& dir) {
    gate_->open();
    fs::remove(files[2]);
    ASSERT_TRUE(holder.start(run.data_dir() / "tessaryn.db", dir, run.session().env)) << holder.log();
  });
  ASSERT_TRUE(restarted) << run.session().failure() << run.log().substr(before);
  EXPECT_EQ(run.wd().invoke("get_documents")["value"].size(), 3u) << run.wd().invoke("get_documents");
  EXPECT_TRUE(
      e2e::wait_until([&] { return run.log().substr(before).find("waits for the store") != std::string::npos; }, 30s))
      << run.log().substr(before);
  EXPECT_EQ(documents_with(run.wd(), "completed"), 0u);

  EXPECT_EQ(holder.release(), std::optional<int>(0)) << holder.log();
  EXPECT_TRUE(e2e::wait_until([&] { return documents_with(run.wd(), "completed") == 2; }, 120s))
      << run.wd().invoke("get_documents") << run.log().substr(before);
  EXPECT_EQ(run.wd().invoke("get_documents")["value"].size(), 2u) << run.wd().invoke("get_documents");
  EXPECT_EQ(count_lines(run.log().substr(before), "Cleaned up 1 orphaned documents from previous session"), 1u)
      << run.log().substr(before);
  EXPECT_EQ(run.log().find("Fatal"), std::string::npos);
}

// The same document still waiting for the store when the program ends:
// the next start, the lock still held, comes up with the document in its
// library, and once the lock goes imports it again, completed under its id.
TEST_F(HeldIngestion, ADocumentStillWaitingWhenTheProgramEndsIsImportedAgainAtTheNextStart) {
  if (e2e::capture("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 (package sqlite3) is not installed";
  Start& run = run_;
  const fs::path note = run.session().dir / "work" / "storks.md";
  std::ofstream(note) << "Storks return to the same nest every spring.\n";
  ASSERT_NO_FATAL_FAILURE(begin("file", "ingest_file", {{"path", note.string()}}));
  StoreHolder holder;
  ASSERT_TRUE(holder.start(run.data_dir() / "tessaryn.db", run.session().dir, run.session().env)) << holder.log();
  gate_->open();
  ASSERT_TRUE(refused_a_step(note, 90s)) << run.log();
  json docs = run.wd().invoke("get_documents")["value"];
  ASSERT_EQ(docs.size(), 1u) << docs;
  const std::string id = docs[0]["id"];

  ASSERT_TRUE(run.session().restart()) << run.session().failure();
  EXPECT_EQ(run.wd().invoke("get_documents")["value"].size(), 1u) << run.wd().invoke("get_documents");
  EXPECT_EQ(holder.release(), std::optional<int>(0)) << holder.log();
  auto completed = [&] {
    json now = run.wd().invoke("get_documents")["value"];
    return now.size() == 1 && now[0]["id"] == id && now[0]["status"] == "completed";
  };
  EXPECT_TRUE(e2e::wait_until(completed, 90s)) << run.wd().invoke("get_documents") << run.log();
}

// The capture shortcut on a real X server, with an xterm as the active
// window. Scheduled capture is off: the shortcut captures all the same.
class Shortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.start(Start::Options{});
    E2E_REQUIRE_RUNNING(run_.session());
    const fs::path term_log = run_.session().dir / "xterm.log";
    ASSERT_TRUE(term_.start({"xterm", "-T", "e2e-term"}, run_.session().env, term_log));
    ASSERT_TRUE(e2e::wait_until([&] { return !term_id().empty(); }, 60s)) << "no xterm: " << e2e::read_text(term_log);
    // A second shortcut, from the page, marks where the key events sent so
    // far have all been handled: X delivers them in order.
    json r = run_.wd().execute_async(
        "var cb = arguments[0]; window.__marks = 0;"
        "window.__TESSARYN__.globalShortcut.register('Ctrl+Shift+F8', function (e) {"
        "  if (e.state === 'Pressed') window.__marks++; })"
        "  .then(function () { cb(true); }, function (e) { cb('error: ' + e); });");
    ASSERT_EQ(r, true);
  }
  void TearDown() override { term_.stop(); }

  std::string term_id() {
    std::string id = run_.sh("xdotool search --onlyvisible --name '^e2e-term$' 2>/dev/null | head -1");
    id.erase(id.find_last_not_of('\n') + 1);
    return id;
  }
  void activate_term() {
    std::string id = term_id();
    ASSERT_FALSE(id.empty());
    run_.sh("xdotool windowactivate --sync " + id);
    ASSERT_TRUE(e2e::wait_until([&] { return run_.sh("xdotool getactivewindow") == id + "\n"; }, 10s));
  }
  // Presses the marker and waits until the program has seen it.
  void settle() {
    int before = run_.wd().execute("return window.__marks;").get<int>();
    run_.sh("xdotool key ctrl+shift+F8");
    ASSERT_TRUE(e2e::wait_until([&] { return run_.wd().execute("return window.__marks;") == before + 1; }, 10s));
  }
  std::size_t presses() { return count_lines(run_.log(), "Global hotkey triggered for screen capture"); }
  json screenshots() {
    json docs = run_.wd().invoke("get_documents")["value"];
    json out = json::array();
    for (const auto& d : docs)
      if (d["file_type"] == "screenshot") out.push_back(d);
    return out;
  }
  // Waits until `n` captures have ended, then for their documents.
  void expect_captures(std::size_t n) {
    auto ended = [&] {
      const std::string log = run_.log();
      return count_lines(log, "Hotkey capture successful: ") + count_lines(log, "Hotkey capture failed: ") >= n;
    };
    ASSERT_TRUE(e2e::wait_until(ended, 30s)) << run_.log();
    EXPECT_EQ(count_lines(run_.log(), "Hotkey capture successful: "), n) << run_.log();
    EXPECT_TRUE(e2e::wait_until([&] { return screenshots().size() == n; }, 10s)) << screenshots();
  }

  Start run_;
  e2e::Process term_;
};

TEST_F(Shortcut, OnePressMakesOneCaptureOfTheActiveWindow) {
  activate_term();
  run_.sh("xdotool key ctrl+shift+s");
  settle();
  EXPECT_EQ(presses(), 1u) << run_.log();
  expect_captures(1);
  json shot = screenshots()[0];
  EXPECT_EQ(shot["metadata"]["source_app"], "XTerm") << shot;
  EXPECT_EQ(shot["metadata"]["window_title"], "e2e-term") << shot;
  EXPECT_EQ(shot["metadata"]["capture_type"], "screenshot") << shot;
  EXPECT_TRUE(fs::is_regular_file(shot["file_path"].get<std::string>())) << shot;
  // The key from the keyring went with the capture's requests to the model service.
  EXPECT_TRUE(e2e::wait_until([&] { return !run_.model().requests().empty(); }, 30s));
  for (const auto& r : run_.model().requests())
    EXPECT_TRUE(r.header("x-goog-api-key") == kKey || r.query_param("key") == kKey) << r.path;
}

TEST_F(Shortcut, AHeldKeyMakesOneCaptureAndShiftLetGoFirstEndsThePress) {
  activate_term();
  // Held past the X server's repeat delay: it sends repeats of the press.
  run_.sh("xdotool keydown ctrl+shift+s; sleep 2; xdotool keyup shift; xdotool keyup s; xdotool keyup ctrl");
  settle();
  EXPECT_EQ(presses(), 1u) << run_.log();
  expect_captures(1);
  // Shift went up before the key: that was still the end of the press, so
  // the next one captures again.
  activate_term();
  run_.sh("xdotool key ctrl+shift+s");
  settle();
  EXPECT_EQ(presses(), 2u) << run_.log();
  expect_captures(2);
}

}  // namespace
