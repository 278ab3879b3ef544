// Files reaching the index from the page (by command, by the first scan of a
// watched folder and by watching), the reset of the library, and one capture
// of the window in front: the real program on a real X server, with a
// keyring holding the key on its bus and a fake model service. One program
// serves the whole suite.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/pdf.h"
#include "e2e/require.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "AIzaE2E-commands-key-4321";

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The model's answer cites every chunk of its context; other requests get
// the fake's default answers.
tessaryn::testing::ScriptedResponse cite_all_chunks(const tessaryn::testing::RecordedRequest& r) {
  static const std::regex chunk(R"re(<chunk id=\\"([0-9]+)\\")re");
  std::string cited;
  for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), chunk); it != std::sregex_iterator(); ++it)
    cited += " [" + (*it)[1].str() + "]";
  if (cited.empty()) return tessaryn::testing::FakeGemini::default_generate(r);
  return tessaryn::testing::ScriptedResponse::text("The heron nests in reeds by the lake." + cited);
}

// The program with its key in a Secret Service of the session's own bus.
struct World {
  tessaryn::testing::FakeGemini model;
  e2e::Session session;

  // A shell command against the session's display and bus.
  std::string sh(const std::string& command) const {
    return e2e::capture(session.xenv() + "export DBUS_SESSION_BUS_ADDRESS=" + shell_quote(session.bus) + "; " +
                        command);
  }
};
World* w = nullptr;

class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    w = new World;
    w->model.set_handler("generateContent", cite_all_chunks);
    e2e::SessionOptions options;
    // Answers to the page end at 1 MiB here, so a small document passes it.
    options.extra_env = {"TESSARYN_API_BASE_URL=" + w->model.base_url(), "TESSARYN_MAX_ANSWER_MIB=1"};
    options.api_key = kKey;
    w->session.start(options);
    if (w->session.failure().empty()) listen_in_page();
  }
  static void TearDownTestSuite() {
    // Kept for a look when something failed.
    w->session.stop(::testing::UnitTest::GetInstance()->failed_test_count() != 0);
    delete w;
    w = nullptr;
  }
  void SetUp() override { E2E_REQUIRE_RUNNING(w->session); }

  // The page keeps every payload of these events, in arrival order.
  static void listen_in_page() {
    json r = w->session.wd->execute_async(
        "var cb = arguments[arguments.length - 1]; window.__ev = {};"
        "Promise.all(arguments[0].map(function (n) { window.__ev[n] = [];"
        "  return window.__TESSARYN__.event.listen(n, function (e) { window.__ev[n].push(e.payload); }); }))"
        "  .then(function () { cb(true); }, function (e) { cb('error: ' + e); });",
        json::array({json::array({"ingestion-progress", "ingestion-progress-cleared", "capture-started",
                                  "capture-complete", "capture-error"})}));
    EXPECT_EQ(r, true);
  }
  static json events(const std::string& name) {
    return w->session.wd->execute("return window.__ev[arguments[0]];", json::array({name}));
  }

  e2e::WebDriver& wd() { return *w->session.wd; }
  std::string log() const { return e2e::read_text(w->session.app_log); }
  fs::path work() const { return w->session.dir / "work"; }
  fs::path data_dir() const { return w->session.dir / "data" / "com.tessaryn.app"; }
  json documents() { return wd().invoke("get_documents")["value"]; }
  // The stored document of that path, null when there is none.
  json document_at(const fs::path& p) {
    for (const auto& d : documents())
      if (d["file_path"] == p.string()) return d;
    return nullptr;
  }
  bool completed(const fs::path& p) {
    json d = document_at(p);
    return d.is_object() && d["status"] == "completed";
  }
  // The file's progress events' stages, in order.
  std::vector<std::string> stages(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& e : events("ingestion-progress"))
      if (e["file_path"] == p.string()) out.push_back(e["stage"].get<std::string>());
    return out;
  }
  json settings_file() { return json::parse(e2e::read_text(data_dir() / "settings.json"), nullptr, false); }
};

// By command: a real PDF and a Markdown file, then a question whose answer
// cites both.
TEST_F(Commands, FilesIngestedByCommandAreCitedByTheAnswer) {
  const fs::path docs = work() / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "heron.pdf", std::ios::binary)
      << e2e::text_pdf({{"The grey heron nests in tall reeds", "near the lake."}});
  std::ofstream(docs / "heron.md") << "# Herons\n\nHerons build their nests in reeds beside the lake.\n";
  std::set<std::string> ids;
  for (const char* name : {"heron.pdf", "heron.md"}) {
    SCOPED_TRACE(name);
    json r = wd().invoke("ingest_file", {{"path", (docs / name).string()}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["value"]["status"], "completed") << r;
    ids.insert(r["value"]["id"].get<std::string>());
    // The page followed the file's progress to its end.
    auto seen = stages(docs / name);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "completed");
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(documents().size(), 2u) << documents();

  // The same file unchanged comes back at once as it is stored, with no
  // progress of its own.
  const auto before = stages(docs / "heron.md").size();
  json again = wd().invoke("ingest_file", {{"path", (docs / "heron.md").string()}});
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_TRUE(ids.count(again["value"]["id"].get<std::string>())) << again;
  EXPECT_EQ(stages(docs / "heron.md").size(), before);
  EXPECT_EQ(documents().size(), 2u);

  // A path that is not there is the page's error text, and no document.
  const fs::path missing = docs / "gone.md";
  EXPECT_EQ(wd().invoke("ingest_file", {{"path", missing.string()}}),
            json({{"ok", false}, {"error", "Not found: File not found: " + missing.string()}}));
  EXPECT_EQ(wd().invoke("ingest_directory", {{"path", (docs / "heron.md").string()}})["error"],
            "Not found: Directory not found: " + (docs / "heron.md").string());

  json answer = wd().invoke("query", {{"query", "Where does the heron nest?"}});
  ASSERT_EQ(answer["ok"], true) << answer;
  std::set<std::string> cited;
  for (const auto& c : answer["value"]["citations"]) cited.insert(c["document_id"].get<std::string>());
  EXPECT_EQ(cited, ids) << answer;
  // The key from the keyring went with the requests to the model service.
  for (const auto& r : w->model.requests())
    EXPECT_TRUE(r.header("x-goog-api-key") == kKey || r.query_param("key") == kKey) << r.path;
}

// By watching: the first scan takes what the folder holds, the watcher what
// is written into it later; a reset empties the library and ends the
// watching for good.
TEST_F(Commands, WatchedFolderIsScannedAndWatchedUntilTheReset) {
  const fs::path inbox = work() / "inbox", elsewhere = work() / "elsewhere";
  fs::create_directories(inbox / "sub");
  fs::create_directories(elsewhere);
  std::ofstream(inbox / "old.md") << "Kingfishers dive for small fish.\n";
  std::ofstream(inbox / ".hidden.txt") << "A hidden note is still a note.\n";
  std::ofstream(inbox / "sub" / "deep.txt") << "Grebes carry their young on their backs.\n";
  std::ofstream(inbox / "image.xyz") << "not a known type";
  std::ofstream(elsewhere / "linked.md") << "Reached through a link to another folder.\n";
  fs::create_directory_symlink(elsewhere, inbox / "to-elsewhere");
  // A loop: the scan still ends.
  fs::create_directory_symlink(inbox, inbox / "sub" / "back-up");

  // Bad folders are refused with the page's error texts; nothing is stored.
  EXPECT_EQ(wd().invoke("add_watched_folder", {{"folderPath", (work() / "none").string()}})["error"],
            "Not found: Folder not found: " + (work() / "none").string());
  EXPECT_EQ(wd().invoke("add_watched_folder", {{"folderPath", (inbox / "old.md").string()}})["error"],
            "Configuration error: Not a directory: " + (inbox / "old.md").string());

  // Auto-ingest off: the folder is stored, nothing watches it, and the scan
  // still takes its files.
  const auto had = documents().size();
  EXPECT_EQ(wd().invoke("add_watched_folder", {{"folderPath", inbox.string()}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(wd().invoke("get_watcher_status")["value"], json({{"is_running", false},
                                                              {"watched_folders", {inbox.string()}},
                                                              {"auto_ingest_enabled", false},
                                                              {"unwatched", json::array()}}));
  ASSERT_TRUE(e2e::wait_until([&] { return log().find("Initial folder scan complete: ") != std::string::npos; }, 120s))
      << log();
  EXPECT_NE(log().find("Initial folder scan complete: 4 ingested, 0 skipped (already indexed)"), std::string::npos)
      << log();
  // The file found through the link is stored under its own path.
  for (const fs::path& p :
       {inbox / "old.md", inbox / ".hidden.txt", inbox / "sub" / "deep.txt", elsewhere / "linked.md"})
    EXPECT_TRUE(completed(p)) << p << "\n" << documents();
  EXPECT_EQ(document_at(inbox / "image.xyz"), nullptr);
  EXPECT_EQ(documents().size(), had + 4) << documents();

  // Auto-ingest on: the watcher runs, the file written now becomes a document.
  EXPECT_EQ(wd().invoke("toggle_auto_ingest", {{"enabled", true}}), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(wd().invoke("get_watcher_status")["value"], json({{"is_running", true},
                                                              {"watched_folders", {inbox.string()}},
                                                              {"auto_ingest_enabled", true},
                                                              {"unwatched", json::array()}}));
  json saved = settings_file();
  EXPECT_EQ(saved["watched_folders"], json({inbox.string()})) << saved;
  EXPECT_EQ(saved["auto_ingest_enabled"], true) << saved;
  std::ofstream(inbox / "later.md") << "Written into the watched folder after it was added.\n";
  EXPECT_TRUE(e2e::wait_until([&] { return completed(inbox / "later.md"); }, 120s)) << documents() << "\n" << log();

  // The reset: an empty library, no folders, no watching; the key stays.
  const auto cleared = events("ingestion-progress-cleared").size();
  EXPECT_EQ(wd().invoke("reset_database"), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(documents(), json::array());
  EXPECT_EQ(wd().invoke("get_conversations")["value"], json::array());
  json stats = wd().invoke("get_ingestion_stats")["value"];
  EXPECT_EQ(stats["total_documents"], 0) << stats;
  EXPECT_EQ(stats["total_chunks"], 0) << stats;
  EXPECT_EQ(wd().invoke("get_ingestion_progress")["value"], json::array());
  EXPECT_EQ(wd().invoke("get_watcher_status")["value"], json({{"is_running", false},
                                                              {"watched_folders", json::array()},
                                                              {"auto_ingest_enabled", false},
                                                              {"unwatched", json::array()}}));
  saved = settings_file();
  EXPECT_EQ(saved["watched_folders"], json::array()) << saved;
  EXPECT_EQ(saved["auto_ingest_enabled"], false) << saved;
  EXPECT_EQ(wd().invoke("get_settings")["value"]["gemini_api_key"], "****4321");
  EXPECT_TRUE(e2e::wait_until([&] { return events("ingestion-progress-cleared").size() == cleared + 1; }, 10s));
  EXPECT_NE(log().find("Database reset via SQL DELETE successful"), std::string::npos);
  EXPECT_NE(log().find("Database and watched folders reset successfully - v4"), std::string::npos);

  // A file written into the old folder after the reset stays out; one
  // written later into a folder watched since does come in.
  std::ofstream(inbox / "after-reset.md") << "Nobody watches this folder any more.\n";
  const fs::path fresh = work() / "fresh";
  fs::create_directories(fresh);
  ASSERT_EQ(wd().invoke("add_watched_folder", {{"folderPath", fresh.string()}})["ok"], true);
  ASSERT_EQ(wd().invoke("toggle_auto_ingest", {{"enabled", true}})["ok"], true);
  std::ofstream(fresh / "marker.md") << "Written after the reset into a watched folder.\n";
  EXPECT_TRUE(e2e::wait_until([&] { return completed(fresh / "marker.md"); }, 120s)) << documents() << "\n" << log();
  EXPECT_EQ(document_at(inbox / "after-reset.md"), nullptr) << documents();
  // Leave the next case no watcher.
  EXPECT_EQ(wd().invoke("reset_database")["ok"], true);
}

// One capture from the page of the window in front, and none of a window
// whose title the privacy filter keeps out.
TEST_F(Commands, CaptureNowTakesTheWindowInFront) {
  struct Term {
    e2e::Process process;
    std::string id;
  };
  auto open_term = [&](Term& t, const std::string& title) {
    ASSERT_TRUE(t.process.start({"xterm", "-T", title}, w->session.env, w->session.dir / "xterm.log"));
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          t.id =
              w->sh("xdotool search --onlyvisible --name " + shell_quote("^" + title + "$") + " 2>/dev/null | head -1");
          t.id.erase(t.id.find_last_not_of('\n') + 1);
          return !t.id.empty();
        },
        60s))
        << e2e::read_text(w->session.dir / "xterm.log");
    w->sh("xdotool windowactivate --sync " + t.id);
    ASSERT_TRUE(e2e::wait_until([&] { return w->sh("xdotool getactivewindow") == t.id + "\n"; }, 20s));
  };
  auto screenshots = [&] {
    json out = json::array();
    for (const auto& d : documents())
      if (d["file_type"] == "screenshot") out.push_back(d);
    return out;
  };
  json last_windows;
  auto labels = [&] {
    std::set<std::string> out;
    last_windows = wd().invoke("automation_windows");
    for (const auto& x : last_windows["value"]) out.insert(x["label"].get<std::string>());
    return out;
  };

  Term notes;
  open_term(notes, "Build notes");
  if (HasFatalFailure()) return;
  json status = wd().invoke("get_capture_status")["value"];
  ASSERT_EQ(status["scheduler_running"], false) << status;  // capture_now needs no schedule
  const int count = status["capture_count"].get<int>();
  const auto shots = screenshots().size();
  const auto windows = labels();
  const auto heard = events("capture-started").size();

  json r = wd().invoke("capture_now");
  ASSERT_EQ(r["ok"], true) << r << "\n" << log();
  const fs::path png = r["value"].get<std::string>();
  EXPECT_EQ(png.extension(), ".png");
  EXPECT_TRUE(fs::is_regular_file(png)) << png;
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, sizeof magic), std::string("\x89PNG\r\n\x1a\n", 8));
  status = wd().invoke("get_capture_status")["value"];
  EXPECT_EQ(status["capture_count"], count + 1) << status;
  EXPECT_FALSE(status["last_capture"].is_null()) << status;

  // The page heard of it, the screenshot is a document of the window's
  // program and title, and a pop-up tells the user it is being processed.
  ASSERT_TRUE(e2e::wait_until([&] { return events("capture-started").size() == heard + 1; }, 20s));
  json started = events("capture-started").back();
  EXPECT_EQ(started["file_path"], png.string()) << started;
  EXPECT_EQ(started["source_app"], "XTerm") << started;
  EXPECT_EQ(started["window_title"], "Build notes") << started;
  json shot = document_at(png);
  ASSERT_TRUE(shot.is_object()) << documents();
  EXPECT_EQ(shot["id"], started["document_id"]);
  EXPECT_EQ(shot["file_type"], "screenshot");
  EXPECT_EQ(shot["metadata"]["source_app"], "XTerm") << shot;
  EXPECT_EQ(shot["metadata"]["window_title"], "Build notes") << shot;
  EXPECT_EQ(shot["metadata"]["capture_mode"], "active_window") << shot;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        for (const auto& l : labels())
          if (!windows.count(l) && l.rfind("notification-", 0) == 0) return true;
        return false;
      },
      20s))
      << last_windows << "\nbefore: " << json(windows);
  // Its ingestion ends with the page told how.
  ASSERT_TRUE(
      e2e::wait_until([&] { return !events("capture-complete").empty() || !events("capture-error").empty(); }, 120s))
      << log();
  EXPECT_EQ(events("capture-error"), json::array()) << log();
  EXPECT_EQ(events("capture-complete").back()["document_id"], shot["id"]);
  EXPECT_TRUE(e2e::wait_until([&] { return completed(png); }, 30s)) << document_at(png);
  EXPECT_EQ(screenshots().size(), shots + 1);

  // A window whose title holds a private word is not captured.
  Term secret;
  open_term(secret, "Password vault");
  if (HasFatalFailure()) return;
  fs::path captures = png.parent_path();
  auto files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(captures)) n += e.is_regular_file();
    return n;
  };
  const auto on_disk = files();
  EXPECT_EQ(wd().invoke("capture_now"),
            json({{"ok", false},
                  {"error", "Screen capture error: Window 'Password vault' matches filter rules, skipping capture"}}));
  EXPECT_EQ(wd().invoke("get_capture_status")["value"]["capture_count"], count + 1);
  EXPECT_EQ(screenshots().size(), shots + 1);
  EXPECT_EQ(files(), on_disk);
  EXPECT_EQ(events("capture-started").size(), heard + 1);
}

// A file whose embedding the model service answers only once the page has
// been quiet for longer than the web engine keeps an idle script context
// (10 s): the command's answer still reaches the page, and the program
// lives on.
TEST_F(Commands, AnAnswerHeldWhileThePageIsQuietReachesIt) {
  constexpr auto kQuiet = 13s;
  const fs::path slow = work() / "slow" / "kestrel.md";
  fs::create_directories(slow.parent_path());
  std::ofstream(slow) << "Kestrels hover over the verge before they drop onto a vole.\n";
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, released = false;
  };
  auto hold = std::make_shared<Hold>();
  w->model.set_handler("batchEmbedContents", [hold](const tessaryn::testing::RecordedRequest& r) {
    if (r.body.find("Kestrels hover") != std::string::npos) {
      std::unique_lock lock(hold->m);
      hold->asked = true;
      hold->cv.wait_for(lock, 120s, [&] { return hold->released; });
    }
    return tessaryn::testing::FakeGemini::default_embed(r);
  });
  auto release = [hold] {
    std::lock_guard lock(hold->m);
    hold->released = true;
    hold->cv.notify_all();
  };
  // The page's calls from now on, timed by the page itself.
  ASSERT_EQ(
      wd().execute("var p = window.webkit.messageHandlers.tessaryn, post = p.postMessage;"
                   "window.__lastCall = Date.now();"
                   "p.postMessage = function () { window.__lastCall = Date.now(); return post.apply(p, arguments); };"
                   "return true;"),
      true);
  ASSERT_EQ(wd().execute("window.__held = null; window.__TESSARYN__.invoke('ingest_file', { path: arguments[0] }).then("
                         "  function (v) { window.__held = { ok: true, value: v }; },"
                         "  function (e) { window.__held = { ok: false, error: String(e) }; });"
                         "return true;",
                         json::array({slow.string()})),
            true);
  const bool asked = e2e::wait_until(
      [&] {
        std::lock_guard lock(hold->m);
        return hold->asked;
      },
      60s);
  const bool quiet = asked && e2e::wait_until(
                                  [&] {
                                    json since = wd().execute("return Date.now() - window.__lastCall;");
                                    return since.is_number() && since.get<double>() >= 1000.0 * kQuiet.count();
                                  },
                                  kQuiet + 40s);
  release();
  ASSERT_TRUE(asked) << "the file's embedding was never asked for\n" << log();
  ASSERT_TRUE(quiet) << "the page was never quiet for " << kQuiet.count() << " s";
  json held;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        held = wd().execute("return window.__held;");
        return held.is_object() && held.contains("ok");
      },
      60s))
      << "no answer came; the program " << (w->session.app.running() ? "runs" : "ended") << "\n"
      << log();
  EXPECT_EQ(held["ok"], true) << held;
  EXPECT_EQ(held["value"]["status"], "completed") << held;
  ASSERT_TRUE(w->session.app.running()) << log();
  EXPECT_TRUE(completed(slow));
  w->model.set_handler("batchEmbedContents", tessaryn::testing::FakeGemini::default_embed);
}

// A document whose chunks make an answer larger than the page is sent (a
// text of NUL bytes, each written \u0000) is refused with a clear text,
// each time, and the program goes on answering.
TEST_F(Commands, AnAnswerTooLargeForThePageIsRefused) {
  const fs::path zeros = work() / "zeros" / "zeros.txt";
  fs::create_directories(zeros.parent_path());
  std::ofstream(zeros, std::ios::binary) << std::string(256 * 1024, '\0');
  json doc = wd().invoke("ingest_file", {{"path", zeros.string()}});
  ASSERT_EQ(doc["ok"], true) << doc;
  ASSERT_EQ(doc["value"]["status"], "completed") << doc;
  const std::string id = doc["value"]["id"];
  for (int i = 0; i < 2; ++i) {
    json r = wd().invoke("get_chunks_for_document", {{"documentId", id}});
    EXPECT_EQ(r["ok"], false) << r.dump().substr(0, 200);
    EXPECT_EQ(r["error"], "Framework error: the answer is larger than 1 MiB");
  }
  // Opened from the sidebar, as a person would.
  auto refusals = [&] {
    std::size_t n = 0;
    const std::string text = log(), line = "WARN framework: Refused an answer larger than 1 MiB";
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(refusals(), 2u);
  std::string row;
  ASSERT_TRUE(e2e::wait_until(
      [&] { return !(row = wd().find("//aside//div[@data-document-id='" + id + "']//button[not(@title)]")).empty(); },
      40s));
  ASSERT_TRUE(wd().click_element(row));
  EXPECT_TRUE(e2e::wait_until([&] { return refusals() > 2; }, 20s)) << log();
  ASSERT_TRUE(w->session.app.running()) << log();
  EXPECT_EQ(wd().invoke("get_document", {{"id", id}})["value"]["id"], id);
}

// The rest of these commands answer from the page; last, since it changes
// the capture settings and runs the scheduler for a while.
TEST_F(Commands, TheOtherCommandsAnswerFromThePage) {
  const json null_ok = {{"ok", true}, {"value", nullptr}};
  const fs::path folder = work() / "batch";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "REPORT.MD") << "Swans pair for life.\n";
  std::ofstream(folder / "README") << "No extension: skipped.\n";
  std::ofstream(folder / ".notes.md") << "Hidden: skipped by a folder ingestion.\n";
  std::ofstream(folder / "inner" / "deeper.md") << "Only a recursive walk finds this.\n";
  fs::create_symlink(folder / "REPORT.MD", folder / "link.md");

  // Only the folder's own files, then the whole tree; the file stored
  // already counts as ingested.
  json flat = wd().invoke("ingest_directory", {{"path", folder.string()}, {"recursive", false}});
  ASSERT_EQ(flat["ok"], true) << flat;
  ASSERT_EQ(flat["value"].size(), 1u) << flat;
  EXPECT_EQ(flat["value"][0]["file_path"], (folder / "REPORT.MD").string());
  json deep = wd().invoke("ingest_directory", {{"path", folder.string()}});
  ASSERT_EQ(deep["ok"], true) << deep;
  std::set<std::string> paths;
  for (const auto& d : deep["value"]) paths.insert(d["file_path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{(folder / "REPORT.MD").string(), (folder / "inner" / "deeper.md").string()}))
      << deep;

  // Processed again: a new id, the old one gone.
  const std::string old_id = flat["value"][0]["id"];
  json again = wd().invoke("reingest_document", {{"id", old_id}});
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_NE(again["value"]["id"], old_id);
  EXPECT_EQ(again["value"]["status"], "completed");
  EXPECT_EQ(document_at(folder / "REPORT.MD")["id"], again["value"]["id"]);
  EXPECT_EQ(wd().invoke("reingest_document", {{"id", old_id}})["error"], "Not found: Document not found: " + old_id);

  struct Case {
    const char* cmd;
    json args;
    json want;
  };
  const std::vector<Case> cases = {
      {"cancel_ingestion", {{"documentId", "no-such-document"}}, null_ok},
      {"get_ingestion_progress", {{"documentId", "no-such-document"}}, {{"ok", true}, {"value", json::array()}}},
      {"get_ingestion_queue",
       json::object(),
       {{"ok", true}, {"value", {{"queue_length", 0}, {"is_processing", false}, {"queued_files", json::array()}}}}},
      {"start_watcher", json::object(), null_ok},
      {"stop_watcher", json::object(), null_ok},
      {"remove_watched_folder", {{"folderPath", (work() / "never-added").string()}}, null_ok},
      {"get_watcher_status",
       json::object(),
       {{"ok", true},
        {"value",
         {{"is_running", false},
          {"watched_folders", json::array()},
          {"auto_ingest_enabled", false},
          {"unwatched", json::array()}}}}},
      {"ingest_file", json::object(), {{"ok", false}, {"error", "invalid args `path` for command `ingest_file`: "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    json r = wd().invoke(c.cmd, c.args);
    if (c.want["ok"] == false) {
      ASSERT_EQ(r["ok"], false) << r;
      EXPECT_EQ(r["error"].get<std::string>().rfind(c.want["error"].get<std::string>(), 0), 0u) << r;
    } else {
      EXPECT_EQ(r, c.want);
    }
  }
  json progress = wd().invoke("get_ingestion_progress")["value"];
  bool found = false;
  for (const auto& p : progress) found |= p["document_id"] == again["value"]["id"] && p["stage"] == "completed";
  EXPECT_TRUE(found) << progress;

  // Capture settings: bounded when stored, the texts kept as sent and read
  // when applied.
  EXPECT_EQ(wd().invoke("update_capture_settings", {{"enabled", false},
                                                    {"intervalSecs", 10},
                                                    {"mode", "FULL_SCREEN"},
                                                    {"filterMode", "Whitelist"},
                                                    {"appList", {"xterm"}},
                                                    {"retentionDays", 0},
                                                    {"hotkey", "Ctrl+Shift+S"}}),
            null_ok);
  json settings = wd().invoke("get_settings")["value"];
  EXPECT_EQ(settings["capture_interval_secs"], 30) << settings;
  EXPECT_EQ(settings["capture_retention_days"], 1) << settings;
  EXPECT_EQ(settings["capture_mode"], "FULL_SCREEN") << settings;
  EXPECT_EQ(settings["capture_app_filter"], "Whitelist") << settings;
  EXPECT_EQ(settings_file()["capture_interval_secs"], 30);
  json status = wd().invoke("get_capture_status")["value"];
  EXPECT_EQ(status["mode"], "full_screen") << status;
  EXPECT_EQ(status["interval_secs"], 30) << status;
  EXPECT_EQ(status["enabled"], false) << status;

  // The scheduler: started, paused, resumed, stopped.
  EXPECT_EQ(wd().invoke("start_screen_capture"), null_ok);
  EXPECT_EQ(wd().invoke("get_capture_status")["value"]["scheduler_running"], true);
  EXPECT_EQ(wd().invoke("pause_screen_capture"), null_ok);
  EXPECT_EQ(wd().invoke("get_capture_status")["value"]["paused"], true);
  EXPECT_EQ(wd().invoke("resume_screen_capture"), null_ok);
  EXPECT_EQ(wd().invoke("get_capture_status")["value"]["paused"], false);
  EXPECT_EQ(wd().invoke("stop_screen_capture"), null_ok);
  status = wd().invoke("get_capture_status")["value"];
  EXPECT_EQ(status["scheduler_running"], false) << status;
  EXPECT_EQ(status["enabled"], true) << status;  // the configuration applied by the start
  EXPECT_EQ(settings_file()["screen_capture_enabled"], false);

  // Nothing is old enough to go; the program's own window is listed.
  EXPECT_EQ(wd().invoke("cleanup_old_captures"), json({{"ok", true}, {"value", 0}}));
  json apps = wd().invoke("get_running_applications");
  ASSERT_EQ(apps["ok"], true) << apps;
  std::size_t own = 0;
  for (const auto& a : apps["value"]) own += a["process_name"] == "tessaryn";
  EXPECT_EQ(own, 1u) << apps;
}

}  // namespace
