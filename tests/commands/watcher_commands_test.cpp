// Watched-folder commands, the initial scan and the database reset through
// the dispatcher: real folders, the real watcher and store, the fake model
// service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "commands/watcher.h"
#include "commands_test_util.h"
#include "ingestion/pipeline/pipeline_test_util.h"
#include "ingestion/watch/watch_tree.h"
#include "util/log.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class WatcherCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    give_key();
    log::set_filter(log::Filter::default_filter());
  }
  void TearDown() override {
    // Scans still running hold the store: wait for them.
    EXPECT_TRUE(eventually([&] { return scans_done() >= scans_started(); }, 60s)) << cap_.text();
    CommandFixture::TearDown();
  }

  fs::path write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::size_t count_lines(const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : cap_.lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::size_t scans_started() { return count_lines("Scanning existing files in folder: "); }
  std::size_t scans_done() {
    return count_lines("Initial folder scan complete: ") + count_lines("stopped: the database was reset");
  }
  bool wait_scans(std::size_t n) {
    return eventually([&] { return scans_done() >= n; }, 60s);
  }
  std::set<std::string> stored_names() {
    std::set<std::string> out;
    for (const auto& d : call("get_documents").value)
      out.insert(fs::path(d["file_path"].get<std::string>()).filename().string());
    return out;
  }
  nlohmann::ordered_json status() { return call("get_watcher_status").value; }

  log::Capture cap_;
};

TEST_F(WatcherCommands, StatusAndRefusedFolders) {
  EXPECT_EQ(status().dump(), R"({"is_running":false,"watched_folders":[],"auto_ingest_enabled":false,"unwatched":[]})");
  fs::path file = write(dir_ / "file.txt", "x");
  EXPECT_EQ(call("add_watched_folder", json{{"folderPath", (dir_ / "nope").string()}}).error,
            "Not found: Folder not found: " + (dir_ / "nope").string());
  EXPECT_EQ(call("add_watched_folder", json{{"folderPath", file.string()}}).error,
            "Configuration error: Not a directory: " + file.string());
  EXPECT_EQ(call("add_watched_folder", json::object()).error,
            "invalid args `folderPath` for command `add_watched_folder`: command add_watched_folder missing required "
            "key folderPath");
  EXPECT_EQ(status()["watched_folders"], json::array());
  EXPECT_FALSE(fs::exists(state_->app_data_dir / "settings.json"));
  // Auto-ingest on without folders: stored, nothing runs.
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  EXPECT_EQ(status().dump(), R"({"is_running":false,"watched_folders":[],"auto_ingest_enabled":true,"unwatched":[]})");
  EXPECT_EQ(saved_settings()["auto_ingest_enabled"], true);
  EXPECT_TRUE(call("start_watcher").ok);
  EXPECT_EQ(status()["is_running"], false);
}

TEST_F(WatcherCommands, FoldersAreExactTexts) {
  fs::path docs = dir_ / "Docs";
  fs::create_directories(docs);
  const std::string a = docs.string(), b = docs.string() + "/";
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", a}}).ok);
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", b}}).ok);
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", a}}).ok);
  EXPECT_EQ(status()["watched_folders"], json::array({a, b}));
  EXPECT_EQ(count_lines("Folder already in settings: " + a), 1u);
  ASSERT_TRUE(call("remove_watched_folder", json{{"folderPath", b}}).ok);
  EXPECT_EQ(status()["watched_folders"], json::array({a}));
  ASSERT_TRUE(call("remove_watched_folder", json{{"folderPath", "/not/there"}}).ok);
  EXPECT_EQ(saved_settings()["watched_folders"], json::array({a}));
  // Each add started a scan, the repeated one too.
  EXPECT_TRUE(wait_scans(3));
  EXPECT_EQ(scans_started(), 3u);
  EXPECT_EQ(status()["is_running"], false);
  // Deleted from disk, still listed.
  fs::remove_all(docs);
  EXPECT_EQ(status()["watched_folders"], json::array({a}));
}

// Auto-ingest off: the folder is stored, nothing watches it, the scan still
// ingests what is there. Links are followed, hidden files taken, loops end.
TEST_F(WatcherCommands, InitialScan) {
  fs::path root = dir_ / "watched";
  write(root / "a.md", "alpha words");
  write(root / ".hidden.txt", "hidden words");
  write(root / "skip.xyz", "unknown type");
  write(root / "sub" / "b.txt", "bravo words");
  write(root / std::string("bad\xff.md"), "a name that is not utf-8");
  write(dir_ / "elsewhere" / "c.md", "charlie words");
  fs::create_symlink(dir_ / "elsewhere", root / "linked");
  // Loops: back to the root, and a folder linked twice.
  fs::create_symlink(root, root / "sub" / "loop");
  fs::create_symlink(dir_ / "elsewhere", root / "sub" / "again");
  fs::create_symlink(root / "self-a", root / "self-b");
  fs::create_symlink(root / "self-b", root / "self-a.md");
  // Stored already, failed: counted as skipped, not ingested again.
  fs::path failed = write(root / "failed.md", "stored as failed");
  Document f = make_document(failed.string(), DocumentStatus::Failed);
  ASSERT_TRUE(state_->db->insert_document(f).ok());

  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", root.string()}}).ok);
  EXPECT_EQ(status()["is_running"], false);
  EXPECT_NE(cap_.text().find("Watcher not running, auto_ingest=false"), std::string::npos);
  ASSERT_TRUE(wait_scans(1)) << cap_.text();
  EXPECT_NE(cap_.text().find("Initial folder scan complete: 4 ingested, 1 skipped (already indexed)"),
            std::string::npos)
      << cap_.text();
  EXPECT_EQ(stored_names(), (std::set<std::string>{"a.md", ".hidden.txt", "b.txt", "c.md", "failed.md"}));
  EXPECT_NE(cap_.text().find("Initial scan: ingesting \"" + (root / "a.md").string() + "\""), std::string::npos);
  // Each file once, although the loops reach some of them again.
  EXPECT_EQ(count_lines("Initial scan: ingesting "), 4u);
  EXPECT_EQ(count_lines("Initial scan: failed to ingest"), 0u);
}

TEST_F(WatcherCommands, AutoIngestWatchesNewFiles) {
  fs::path root = dir_ / "inbox";
  fs::create_directories(root);
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", root.string()}}).ok);
  EXPECT_EQ(status()["is_running"], true);
  EXPECT_NE(cap_.text().find("Watcher not running, auto_ingest=true"), std::string::npos);
  EXPECT_EQ(state_->watcher->watched_paths().count(root), 1u);
  // The scan of the empty folder ends first, so the new file is the watcher's.
  ASSERT_TRUE(wait_scans(1));

  write(root / "new.md", "a file written after the folder was added");
  ASSERT_TRUE(eventually([&] { return stored_names().count("new.md") == 1; }, 60s)) << cap_.text();
  EXPECT_TRUE(app_->wait_for([](const std::vector<RecordedEvent>& evs) {
    for (const auto& e : evs)
      if (e.name == "auto-ingest-complete") return true;
    return false;
  }));

  // A second folder goes straight to the running watcher.
  fs::path second = dir_ / "second";
  fs::create_directories(second);
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", second.string()}}).ok);
  EXPECT_NE(cap_.text().find("Watcher running, adding folder directly"), std::string::npos);
  EXPECT_EQ(state_->watcher->watched_paths().count(second), 1u);
  ASSERT_TRUE(call("remove_watched_folder", json{{"folderPath", second.string()}}).ok);
  EXPECT_EQ(state_->watcher->watched_paths().count(second), 0u);

  // Off: the watcher stops and later files stay out.
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", false}}).ok);
  EXPECT_EQ(status().dump(), nlohmann::ordered_json({{"is_running", false},
                                                     {"watched_folders", json::array({root.string()})},
                                                     {"auto_ingest_enabled", false},
                                                     {"unwatched", json::array()}})
                                 .dump());
  ASSERT_TRUE(call("start_watcher").ok);
  EXPECT_EQ(status()["is_running"], false);
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  EXPECT_EQ(status()["is_running"], true);
  ASSERT_TRUE(call("stop_watcher").ok);
  EXPECT_EQ(status()["is_running"], false);
  EXPECT_TRUE(wait_scans(2));
}

// Lifts the test watch limit at the end of a test, however it ends.
struct WatchLimit {
  explicit WatchLimit(std::size_t n) { set(n); }
  ~WatchLimit() { lift(); }
  void set(std::size_t n) { ingestion::limit_watches_for_tests(n); }
  void lift() { set(std::numeric_limits<std::size_t>::max()); }
};

std::string partly_watched(const fs::path& root, int folders) {
  return "File watcher error: Only partly watched, " + std::to_string(folders) +
         (folders == 1 ? " folder" : " folders") +
         " below it could not be watched: inotify watch limit reached (fs.inotify.max_user_watches): " + root.string();
}

// The kernel's watch limit reached part way down a folder: the call, the
// page's error event and the status say it is only partly watched and why,
// and what could be watched still is.
TEST_F(WatcherCommands, AFolderPastTheWatchLimitIsReportedPartlyWatched) {
  fs::path root = dir_ / "many";
  for (int i = 0; i < 6; ++i) fs::create_directories(root / ("sub" + std::to_string(i)));
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  ingestion::limit_watches_for_tests(3);
  auto added = call("add_watched_folder", json{{"folderPath", root.string()}});
  ingestion::limit_watches_for_tests(std::numeric_limits<std::size_t>::max());
  const std::string expected = partly_watched(root, 4);
  EXPECT_EQ(added.error, expected);
  EXPECT_EQ(app_->events("auto-ingest-error").size(), 1u);
  using ojson = nlohmann::ordered_json;
  EXPECT_EQ(status()["unwatched"], ojson::array({ojson{{"folder", root.string()}, {"error", expected}}}));
  EXPECT_EQ(status()["is_running"], true);
  ASSERT_TRUE(wait_scans(1));
  write(root / "top.md", "a file in the watched part of the folder");
  ASSERT_TRUE(eventually([&] { return stored_names().count("top.md") == 1; }, 60s)) << cap_.text();
}

// Added again once watches were freed, a partly watched folder watches what
// it could not before: the status says what is still missing until nothing
// is, the notes made meanwhile are scanned in and later ones are watched.
TEST_F(WatcherCommands, AddingAPartlyWatchedFolderAgainWatchesWhatWasMissing) {
  fs::path root = dir_ / "many";
  const std::vector<std::string> subs = {"sub0", "sub1", "sub2", "sub3"};
  for (const auto& s : subs) fs::create_directories(root / s);
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  using ojson = nlohmann::ordered_json;
  auto reported = [&](int folders) {
    return ojson::array({ojson{{"folder", root.string()}, {"error", partly_watched(root, folders)}}});
  };
  const json add{{"folderPath", root.string()}};

  WatchLimit limit(3);
  EXPECT_EQ(call("add_watched_folder", add).error, partly_watched(root, 2));
  ASSERT_TRUE(wait_scans(1));
  std::set<std::string> notes;
  for (const auto& s : subs)
    notes.insert(write(root / s / ("early-" + s + ".md"), "made while " + s).filename().string());

  limit.set(4);
  EXPECT_EQ(call("add_watched_folder", add).error, partly_watched(root, 1));
  EXPECT_EQ(status()["unwatched"], reported(1));
  limit.lift();
  auto again = call("add_watched_folder", add);
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_EQ(status()["unwatched"], json::array());
  ASSERT_TRUE(wait_scans(3));

  for (const auto& s : subs)
    notes.insert(write(root / s / ("late-" + s + ".md"), "made after in " + s).filename().string());
  eventually([&] { return stored_names() == notes; }, 60s);
  EXPECT_EQ(stored_names(), notes) << cap_.text();
}

// A folder made later inside a watched folder at the limit is named in the
// status like those below it from the start; deleted, it is no longer.
TEST_F(WatcherCommands, AFolderMadeLaterPastTheWatchLimitIsReported) {
  fs::path root = dir_ / "inbox";
  fs::create_directories(root / "sub");
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  WatchLimit limit(2);
  const json add{{"folderPath", root.string()}};
  ASSERT_TRUE(call("add_watched_folder", add).ok);
  ASSERT_TRUE(wait_scans(1));
  using ojson = nlohmann::ordered_json;
  const auto reported = ojson::array({ojson{{"folder", root.string()}, {"error", partly_watched(root, 1)}}});

  fs::create_directories(root / "gone");
  EXPECT_TRUE(eventually([&] { return status()["unwatched"] == reported; }, 30s)) << status().dump();
  fs::remove(root / "gone");
  EXPECT_TRUE(eventually([&] { return status()["unwatched"].empty(); }, 30s)) << status().dump();

  write(root / "later" / "note.md", "a note in a folder made at the limit");
  EXPECT_TRUE(eventually([&] { return status()["unwatched"] == reported; }, 30s)) << status().dump();
  limit.lift();
  auto again = call("add_watched_folder", add);
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_EQ(status()["unwatched"], json::array());
  write(root / "later" / "next.md", "a note written once it is watched");
  const std::set<std::string> both = {"note.md", "next.md"};
  EXPECT_TRUE(eventually([&] { return stored_names() == both; }, 60s)) << cap_.text();
}

// A watched folder deleted while watching runs: the status names it and the
// page is told; made again, it is watched when watching is turned on again.
TEST_F(WatcherCommands, AWatchedFolderDeletedAndMadeAgainIsReportedAndWatchedAgain) {
  fs::path root = dir_ / "inbox";
  fs::create_directories(root);
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", root.string()}}).ok);
  ASSERT_TRUE(wait_scans(1));
  EXPECT_EQ(status()["unwatched"], json::array());

  fs::remove_all(root);
  const std::string gone = "File watcher error: The folder is gone and no longer watched";
  ASSERT_TRUE(eventually([&] { return status()["unwatched"].size() == 1; }, 30s));
  EXPECT_EQ(status()["unwatched"][0],
            (nlohmann::ordered_json{{"folder", root.string()}, {"error", gone + ": " + root.string()}}));
  const std::string told = root.string() + ": " + gone;
  EXPECT_TRUE(app_->wait_for([&](const std::vector<RecordedEvent>& evs) {
    for (const auto& e : evs)
      if (e.name == "auto-ingest-error" && e.payload == told) return true;
    return false;
  }));

  fs::create_directories(root);
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  EXPECT_EQ(status()["unwatched"], json::array());
  write(root / "again.md", "a file in the folder made again");
  ASSERT_TRUE(eventually([&] { return stored_names().count("again.md") == 1; }, 60s)) << cap_.text();
}

TEST_F(WatcherCommands, ResetEmptiesTheLibrary) {
  fs::path root = dir_ / "lib";
  write(root / "a.md", "alpha words");
  give_key("key-that-stays");
  state_->settings->write([](Settings& s) {
    s.capture_interval_secs = 120;
    s.chunk_size = 300;
  });
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", root.string()}}).ok);
  ASSERT_TRUE(wait_scans(1));
  ASSERT_TRUE(call("create_conversation", json{{"title", "chat"}}).ok);
  ASSERT_EQ(status()["is_running"], true);
  ASSERT_FALSE(call("get_ingestion_progress").value.empty());

  app_->clear();
  auto r = call("reset_database");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(call("get_documents").value, json::array());
  EXPECT_EQ(call("get_conversations").value, json::array());
  EXPECT_EQ(call("get_ingestion_stats").value["total_documents"], 0);
  EXPECT_EQ(call("get_ingestion_progress").value, json::array());
  EXPECT_EQ(status().dump(), R"({"is_running":false,"watched_folders":[],"auto_ingest_enabled":false,"unwatched":[]})");
  json saved = saved_settings();
  EXPECT_EQ(saved["watched_folders"], json::array());
  EXPECT_EQ(saved["auto_ingest_enabled"], false);
  EXPECT_EQ(saved["capture_interval_secs"], 120);
  EXPECT_EQ(saved["chunk_size"], 300);
  EXPECT_EQ(call("get_api_key_unmasked").value, "key-that-stays");
  auto cleared = app_->events("ingestion-progress-cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_TRUE(cleared[0].payload.is_null());
  EXPECT_NE(cap_.text().find("INFO tessaryn_lib::commands::database: Database reset via SQL DELETE successful"),
            std::string::npos);
  EXPECT_NE(cap_.text().find("Database and watched folders reset successfully - v4"), std::string::npos);

  // Files added to the formerly watched folder stay out: the one processor
  // of watcher events ends, and nothing else ingests from a folder.
  write(root / "later.md", "written after the reset");
  ASSERT_TRUE(eventually([&] { return count_lines("File watcher event processor stopped") == 1; }, 60s)) << cap_.text();
  EXPECT_EQ(count_lines("File watcher event processor started"), 1u);
  EXPECT_EQ(call("get_documents").value, json::array());
  EXPECT_EQ(count_lines("later.md"), 0u) << cap_.text();

  // An empty store resets again.
  EXPECT_TRUE(call("reset_database").ok);
}

TEST_F(WatcherCommands, ResetWithoutVectorTableRebuildsTheFiles) {
  fs::path other = dir_ / "novec";
  fs::create_directories(other);
  state_->db = open_store(other / "tessaryn.db", /*with_vec=*/false);
  ASSERT_TRUE(state_->db);
  auto r = call("reset_database");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(cap_.text().find("WARN tessaryn_lib::commands::database: SQL reset failed (Database error: "),
            std::string::npos)
      << cap_.text();
  EXPECT_NE(cap_.text().find("vec_chunks"), std::string::npos);
  EXPECT_NE(cap_.text().find("Hard database reset completed successfully"), std::string::npos);
  EXPECT_EQ(call("get_ingestion_stats").value["total_documents"], 0);
}

// The settings file goes first: a reset whose save fails answers the save's
// error and empties nothing, so the next start does not fill the store again
// from folders the file still lists; the folders stay watched.
TEST_F(WatcherCommands, ResetWhoseSaveFailsEmptiesNothing) {
  fs::path root = dir_ / "lib";
  write(root / "a.md", "alpha words");
  ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", root.string()}}).ok);
  ASSERT_TRUE(wait_scans(1));
  add_document("Doc", {"words"});
  const auto documents = call("get_documents").value;
  ASSERT_EQ(documents.size(), 2u) << documents;
  const auto watching = status();
  ASSERT_EQ(watching["is_running"], true);
  const json file = saved_settings();

  // A folder in place of the file: the save fails, whoever runs it.
  const fs::path blocker = state_->app_data_dir / "settings.json";
  fs::rename(blocker, dir_ / "settings.json.kept");
  fs::create_directories(blocker / "blocked");
  app_->clear();
  auto r = call("reset_database");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "IO error: " + blocker.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(call("get_documents").value, documents);
  EXPECT_EQ(status(), watching);
  EXPECT_TRUE(app_->events("ingestion-progress-cleared").empty());
  EXPECT_EQ(count_lines("Database reset via SQL DELETE successful"), 0u) << cap_.text();
  EXPECT_EQ(count_lines("reset successfully"), 0u) << cap_.text();
  // Still watched: a file written now comes in.
  write(root / "later.md", "written after the failed reset");
  EXPECT_TRUE(eventually([&] { return stored_names().count("later.md") == 1; }, 60s)) << cap_.text();

  // Once the file can be written the reset goes through, and the file says so.
  fs::remove_all(blocker);
  fs::rename(dir_ / "settings.json.kept", blocker);
  EXPECT_EQ(saved_settings(), file);
  r = call("reset_database");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(call("get_documents").value, json::array());
  EXPECT_EQ(saved_settings()["watched_folders"], json::array());
  EXPECT_EQ(saved_settings()["auto_ingest_enabled"], false);
  EXPECT_EQ(app_->events("ingestion-progress-cleared").size(), 1u);
}

// A scan that was running when the library was reset does not fill it
// again; the file in processing then fails harmlessly.
TEST_F(WatcherCommands, ResetEndsScansStartedBefore) {
  fs::path root = dir_ / "big";
  for (const char* n : {"one.md", "two.md", "three.md", "four.md"}) write(root / n, std::string("text of ") + n);
  Gate gate;
  fake_.set_handler("batchEmbedContents", [&](const RecordedRequest& r) {
    gate.wait();
    return FakeGemini::default_embed(r);
  });
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", root.string()}}).ok);
  ASSERT_TRUE(gate.wait_arrivals(1));
  ASSERT_TRUE(call("reset_database").ok);
  gate.open();
  ASSERT_TRUE(wait_scans(1)) << cap_.text();
  EXPECT_EQ(count_lines("Initial scan of \"" + root.string() + "\" stopped: the database was reset"), 1u)
      << cap_.text();
  EXPECT_EQ(count_lines("Initial scan: ingesting "), 1u);
  EXPECT_EQ(call("get_documents").value, json::array());
  EXPECT_EQ(call("get_ingestion_stats").value.dump(),
            R"({"total_documents":0,"completed_documents":0,"failed_documents":0,"pending_documents":0,)"
            R"("processing_documents":0,"total_chunks":0,"total_size_bytes":0})");

  // A scan started after the reset runs to its end.
  fake_.set_handler("batchEmbedContents", FakeGemini::default_embed);
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", root.string()}}).ok);
  ASSERT_TRUE(wait_scans(2));
  EXPECT_EQ(stored_names().size(), 4u);
}

// The scan and a command for the same file: one ingestion, one document.
TEST_F(WatcherCommands, ScanAndCommandShareThePathLease) {
  fs::path root = dir_ / "shared";
  fs::path file = write(root / "same.md", "one file for two roads");
  Gate gate;
  fake_.set_handler("batchEmbedContents", [&](const RecordedRequest& r) {
    gate.wait();
    return FakeGemini::default_embed(r);
  });
  auto direct = std::async(std::launch::async, [&] { return call("ingest_file", json{{"path", file.string()}}); });
  ASSERT_TRUE(gate.wait_arrivals(1));
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", root.string()}}).ok);
  ASSERT_TRUE(eventually([&] { return state_->ingestion->lease_users(file.string()) == 2; }));
  gate.open();
  ASSERT_TRUE(direct.get().ok);
  ASSERT_TRUE(wait_scans(1));
  EXPECT_NE(cap_.text().find("Initial folder scan complete: 0 ingested, 1 skipped (already indexed)"),
            std::string::npos)
      << cap_.text();
  EXPECT_EQ(call("get_documents").value.size(), 1u);
  EXPECT_EQ(fake_.requests("batchEmbedContents").size(), 1u);
}

// The reset against work that waits for the store or the slot: a real
// watched folder, a second connection holding the store's write lock, the
// pipeline with the fake model service.
class ResetCommands : public WatcherCommands {
 protected:
  // A manager whose refused registrations wait `pause` before the next try.
  void pause_refused_registrations(std::chrono::milliseconds pause) {
    ingestion::ManagerOptions options;
    options.cooldown = std::chrono::milliseconds(1);
    options.status_retry_pause = pause;
    state_->ingestion =
        std::make_shared<ingestion::IngestionManager>(state_->db, state_->llm_client, state_->settings, options);
  }
  // Watches `root` with auto-ingest on, once its first scan ended.
  void watch(const fs::path& root) {
    fs::create_directories(root);
    ASSERT_TRUE(call("toggle_auto_ingest", json{{"enabled", true}}).ok);
    ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", root.string()}}).ok);
    ASSERT_TRUE(wait_scans(1)) << cap_.text();
  }
  ino_t store_inode() {
    struct stat st {};
    EXPECT_EQ(::stat(state_->db->db_path().c_str(), &st), 0);
    return st.st_ino;
  }
};

// Another program holding the store past its wait: the reset answers the
// refusal and empties nothing. The files stay under the other program, the
// folder stays watched.
TEST_F(ResetCommands, AResetTheStoreRefusesForNowEmptiesNothing) {
  const fs::path root = dir_ / "lib";
  write(root / "a.md", "alpha words about herons");
  ASSERT_NO_FATAL_FAILURE(watch(root));
  ASSERT_TRUE(eventually([&] { return call("get_documents").value.size() == 1; }, 60s)) << cap_.text();
  ASSERT_TRUE(eventually([&] { return !state_->ingestion->is_processing(); }, 60s));
  const auto documents = call("get_documents").value;
  const auto watching = status();
  ASSERT_EQ(watching["is_running"], true);
  const ino_t inode = store_inode();

  RawDb other(state_->db->db_path(), /*with_vec=*/false);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  app_->clear();
  auto r = call("reset_database");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Database error: database is locked");
  EXPECT_EQ(store_inode(), inode);
  EXPECT_EQ(count_lines("hard reset"), 0u) << cap_.text();
  EXPECT_TRUE(app_->events("ingestion-progress-cleared").empty());
  ASSERT_EQ(other.exec("COMMIT"), "");

  EXPECT_EQ(call("get_documents").value, documents);
  EXPECT_EQ(status(), watching);
  EXPECT_EQ(saved_settings()["watched_folders"], json::array({root.string()}));
}

// Files of Add Files waiting for the slot when the library is reset end as
// cancelled at once and leave nothing behind: no document, no row in the
// processing list, no queue item.
TEST_F(ResetCommands, AddedFilesWaitingForTheSlotEndCancelledAtAReset) {
  std::optional<runtime::FifoSemaphore::Permit> slot = state_->ingestion->semaphore().acquire();
  constexpr int kFiles = 4;
  std::vector<std::future<Answer>> added;
  for (int i = 0; i < kFiles; ++i) {
    const auto file = write(dir_ / "add" / ("f" + std::to_string(i) + ".md"), "note " + std::to_string(i));
    added.push_back(std::async(std::launch::async, [this, file] {
      return call("ingest_file", json{{"path", file.string()}});
    }));
  }
  ASSERT_TRUE(eventually([&] { return state_->ingestion->queue_len() == kFiles; }, 60s));

  ASSERT_TRUE(call("reset_database").ok);
  slot.reset();
  for (auto& a : added) {
    ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
    Answer r = a.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Ingestion error: Ingestion cancelled");
  }
  EXPECT_EQ(call("get_documents").value, json::array());
  EXPECT_EQ(call("get_ingestion_progress").value, json::array());
  EXPECT_EQ(state_->ingestion->queue_len(), 0u);
  EXPECT_EQ(count_lines("does not exist"), 0u) << cap_.text();
}

// A watched file whose registration waits out its pause while another
// program holds the store: a reset in that pause ends it, and the emptied
// library never takes the file of a folder no longer watched.
TEST_F(ResetCommands, AWatchedFileWaitingForTheStoreIsGivenUpAtAReset) {
  // A pause the reset falls into for sure.
  pause_refused_registrations(std::chrono::seconds(20));
  const fs::path root = dir_ / "watched";
  ASSERT_NO_FATAL_FAILURE(watch(root));

  std::optional<RawDb> other(std::in_place, state_->db->db_path(), /*with_vec=*/false);
  ASSERT_EQ(other->exec("BEGIN IMMEDIATE"), "");
  write(root / "late.md", "a note that arrives while the store is held");
  ASSERT_TRUE(eventually([&] { return count_lines("The store refused to register") >= 1; }, 60s)) << cap_.text();
  ASSERT_EQ(other->exec("COMMIT"), "");
  other.reset();

  ASSERT_TRUE(call("reset_database").ok);
  ASSERT_TRUE(eventually([&] { return count_lines("Auto-ingest failed") + count_lines("Auto-ingested") > 0; }, 90s))
      << cap_.text();
  EXPECT_EQ(count_lines("Ingestion cancelled"), 1u) << cap_.text();
  EXPECT_EQ(call("get_documents").value, json::array());
  EXPECT_EQ(call("get_ingestion_progress").value, json::array());
}

}  // namespace
}  // namespace tessaryn::testing
