// Watched folders across restarts of the real program: what changed on disk
// while it was off (or was still waiting when it ended) is brought in step
// at the next start, without emptying the library when a folder is missing
// or empty; and copies of indexed files become documents of their own, so
// deleting a copy never takes the original's document with it. One program
// on a real X server with a fake model service serves the suite.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/require.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Long enough for a loaded machine: each wait ends as soon as its condition holds.
constexpr auto kLong = 180s;

// Holds the embedding requests while closed.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.wait_for(lock, 120s, [&] { return open_; });
  }
  void set_open(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = true;
};

struct World {
  tessaryn::testing::FakeGemini model;
  Gate gate;
  e2e::Session session;
  fs::path root;  // the session's "work" folder, as the program stores paths
};
World* w = nullptr;

class WatchedRestart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    w = new World;
    w->model.set_handler("batchEmbedContents", [](const tessaryn::testing::RecordedRequest& r) {
      w->gate.wait();
      return tessaryn::testing::FakeGemini::default_embed(r);
    });
    e2e::SessionOptions options;
    options.extra_env = {"TESSARYN_API_BASE_URL=" + w->model.base_url(), "GEMINI_API_KEY=e2e-key"};
    options.before_start = [](const fs::path& dir) {
      for (const char* folder : {"inbox", "bare", "gone"}) fs::create_directories(dir / "work" / folder);
    };
    if (!w->session.start(options)) return;
    w->root = fs::weakly_canonical(w->session.dir / "work");
    // Watched as a person sets it up in the settings window.
    json on = w->session.wd->invoke("toggle_auto_ingest", {{"enabled", true}});
    EXPECT_EQ(on["ok"], true) << on;
    for (const char* folder : {"inbox", "bare", "gone"}) {
      json r = w->session.wd->invoke("add_watched_folder", {{"folderPath", (w->root / folder).string()}});
      EXPECT_EQ(r["ok"], true) << r;
    }
  }
  static void TearDownTestSuite() {
    w->gate.set_open(true);
    // Kept for a look when something failed.
    w->session.stop(::testing::UnitTest::GetInstance()->failed_test_count() != 0);
    delete w;
    w = nullptr;
  }
  void SetUp() override { E2E_REQUIRE_RUNNING(w->session); }

  e2e::WebDriver& wd() { return *w->session.wd; }
  std::string log() const { return e2e::read_text(w->session.app_log); }
  // The log as far as it is written now; a restart appends to it.
  std::size_t log_mark() const { return log().size(); }
  bool logged_since(std::size_t mark, const std::string& text) const {
    return log().find(text, mark) != std::string::npos;
  }
  fs::path data_dir() const { return w->session.dir / "data" / "com.tessaryn.app"; }

  // Stored documents by path.
  std::map<std::string, json> documents() { return e2e::documents_by_path(wd()); }
  std::string id_at(const fs::path& p) {
    auto docs = documents();
    auto it = docs.find(p.string());
    return it == docs.end() ? std::string() : it->second["id"].get<std::string>();
  }
  bool completed(const std::vector<fs::path>& paths) { return e2e::all_completed(wd(), paths); }
  // Nothing queued or being processed.
  bool idle() { return e2e::ingestion_idle(wd()); }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A stored screenshot whose capture file is gone, filed in the store
  // while the program is off.
  static bool file_screenshot(const fs::path& db_path, const fs::path& file) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(db_path.c_str(), &db) == SQLITE_OK;
    const std::string sql =
        "INSERT INTO documents (id, title, file_path, file_type, file_size, file_hash, mime_type, status, metadata) "
        "VALUES ('s0000000-0000-4000-8000-000000000001', 'Screenshot', '" +
        file.string() + "', 'screenshot', 10, 'feedfeed', 'image/png', 'completed', '{}')";
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }
};

// Added while off, removed while off, still waiting at the end: all in step
// after the next start. A missing folder and a folder with no file forget
// nothing, nor is a screenshot forgotten.
TEST_F(WatchedRestart, ChangesWhileTheProgramWasOffAreCaughtUpAtStart) {
  const fs::path inbox = w->root / "inbox", bare = w->root / "bare", gone = w->root / "gone";
  const fs::path kept = inbox / "kept.md", removed = inbox / "removed.md";
  const fs::path bare_file = bare / "bare.md", gone_file = gone / "gone.md";
  for (const auto& p : {kept, removed, bare_file, gone_file}) {
    write(p, "Notes of " + p.filename().string() + " on the harbour and its boats.\n");
    json r = wd().invoke("ingest_file", {{"path", p.string()}});
    ASSERT_EQ(r["ok"], true) << r;
  }
  const std::string kept_id = id_at(kept);
  ASSERT_FALSE(kept_id.empty());

  // Files dropped while the embeddings are held: one is being processed,
  // the others wait behind it when the program ends.
  w->gate.set_open(false);
  const int before = w->gate.arrived();
  std::vector<fs::path> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(inbox / "batch" / ("waiting-" + std::to_string(i) + ".md"));
    write(waiting.back(), "Batch note " + std::to_string(i) + " about tides and ferries.\n");
  }
  ASSERT_TRUE(e2e::wait_until([&] { return w->gate.arrived() > before; }, kLong)) << log();

  const fs::path offline = inbox / "offline.md", deep = inbox / "deep" / "deeper" / "offline.md";
  const fs::path shot = inbox / "screens" / "shot-1.png";
  bool filed = false;
  const std::size_t mark = log_mark();
  ASSERT_TRUE(w->session.restart([&](const fs::path&) {
    w->gate.set_open(true);
    write(offline, "Written while the program was off, about lighthouses.\n");
    write(deep, "Written deep while the program was off, about buoys.\n");
    fs::remove(removed);
    fs::remove_all(gone);   // a folder that is not there (an unmounted drive)
    fs::remove(bare_file);  // a folder that holds no file at all
    filed = file_screenshot(data_dir() / "tessaryn.db", shot);
  })) << w->session.failure();
  ASSERT_TRUE(filed);

  std::vector<fs::path> expected = waiting;
  expected.push_back(offline);
  expected.push_back(deep);
  EXPECT_TRUE(e2e::wait_until([&] { return completed(expected); }, kLong)) << log();
  EXPECT_TRUE(e2e::wait_until([&] { return id_at(removed).empty(); }, kLong)) << log();
  ASSERT_TRUE(e2e::wait_until([&] { return idle(); }, kLong));

  auto docs = documents();
  EXPECT_EQ(docs.count(removed.string()), 0u);
  ASSERT_EQ(docs.count(kept.string()), 1u);
  EXPECT_EQ(docs[kept.string()]["id"], kept_id);  // not read again
  EXPECT_EQ(docs.count(gone_file.string()), 1u);
  EXPECT_EQ(docs.count(bare_file.string()), 1u);
  EXPECT_EQ(docs.count(shot.string()), 1u);
  EXPECT_EQ(docs.size(), expected.size() + 4);
  EXPECT_FALSE(logged_since(mark, "Re-ingesting file")) << log();
}

// While the program is off a sub-folder comes back empty (a drive not
// mounted at its mount point looks so), another loses one file, and a
// stored file gives way to a folder: at the next start the empty folder's
// documents are all kept as they were, the removed file's and the replaced
// file's go.
TEST_F(WatchedRestart, AnEmptySubFolderKeepsItsDocumentsAtStart) {
  const fs::path inbox = w->root / "inbox", drive = inbox / "drive", half = inbox / "half";
  const std::vector<fs::path> on_drive = {drive / "a.md", drive / "b.md", drive / "deep" / "c.md"};
  const fs::path stays = half / "stays.md", goes = half / "goes.md", swapped = inbox / "swapped.md";
  std::vector<fs::path> all = on_drive;
  for (const auto& p : {stays, goes, swapped}) all.push_back(p);
  for (const auto& p : all) write(p, "Notes of " + p.filename().string() + " on the " + p.parent_path().string());
  ASSERT_TRUE(e2e::wait_until([&] { return completed(all) && idle(); }, kLong)) << log();
  std::map<fs::path, std::string> ids;
  for (const auto& p : all) ids[p] = id_at(p);

  const std::size_t mark = log_mark();
  ASSERT_TRUE(w->session.restart([&](const fs::path&) {
    fs::remove_all(drive);
    fs::create_directories(drive);
    fs::remove(goes);
    fs::remove(swapped);
    fs::create_directories(swapped / "inside");
  })) << w->session.failure();
  ASSERT_TRUE(e2e::wait_until([&] { return logged_since(mark, "Start-up scan complete"); }, kLong)) << log();
  ASSERT_TRUE(e2e::wait_until([&] { return idle(); }, kLong));

  for (const auto& p : on_drive) EXPECT_EQ(id_at(p), ids[p]) << p;
  EXPECT_EQ(id_at(stays), ids[stays]);
  EXPECT_TRUE(id_at(goes).empty());
  EXPECT_TRUE(id_at(swapped).empty());
  EXPECT_TRUE(logged_since(mark, "holds no file, its documents are kept")) << log();
}

// An edit reaches the library, whether made while the program runs or
// while it is off; a touch that keeps the content changes nothing.
TEST_F(WatchedRestart, EditsReachTheLibraryWhileRunningAndAcrossARestart) {
  const fs::path inbox = w->root / "inbox", live = inbox / "edits" / "live.md", off = inbox / "edits" / "off.md";
  const fs::path touched = inbox / "edits" / "touched.md";
  write(live, "The ferry leaves at seven.\n");
  write(off, "The lighthouse is painted red.\n");
  write(touched, "The harbour master keeps a log.\n");
  ASSERT_TRUE(e2e::wait_until([&] { return completed({live, off, touched}) && idle(); }, kLong)) << log();
  const std::string live_id = id_at(live), off_id = id_at(off), touched_id = id_at(touched);
  // The text the library holds for a path.
  auto text_at = [&](const fs::path& p) {
    std::string text;
    json r = wd().invoke("get_chunks_for_document", {{"documentId", id_at(p)}});
    if (r["ok"] == true)
      for (const auto& c : r["value"]) text += c["content"].get<std::string>();
    return text;
  };

  write(live, "The ferry leaves at nine now.\n");
  write(touched, "The harbour master keeps a log.\n");
  EXPECT_TRUE(e2e::wait_until(
      [&] { return id_at(live) != live_id && completed({live}) && text_at(live).find("nine") != std::string::npos; },
      kLong))
      << log();
  EXPECT_EQ(text_at(live).find("seven"), std::string::npos);

  const std::size_t mark = log_mark();
  ASSERT_TRUE(w->session.restart([&](const fs::path&) {
    write(off, "The lighthouse is painted white these days.\n");
    fs::last_write_time(touched, fs::file_time_type::clock::now() + 5s);
  })) << w->session.failure();
  ASSERT_TRUE(e2e::wait_until([&] { return logged_since(mark, "Start-up scan complete"); }, kLong)) << log();
  ASSERT_TRUE(e2e::wait_until([&] { return idle() && completed({off}); }, kLong));
  EXPECT_NE(id_at(off), off_id);
  EXPECT_NE(text_at(off).find("white"), std::string::npos) << text_at(off);
  EXPECT_EQ(text_at(off).find("red"), std::string::npos);
  EXPECT_EQ(id_at(touched), touched_id);
}

// Files that arrived or left while automatic import was off are brought
// in step when it is turned on again, without a restart.
TEST_F(WatchedRestart, TurningAutomaticImportOnCatchesUp) {
  const fs::path folder = w->root / "inbox" / "while-off", left = folder / "left.md", came = folder / "came.md";
  write(folder / "stays.md", "A note that stays, on nets.\n");
  write(left, "A note that leaves while import is off, on sails.\n");
  ASSERT_TRUE(e2e::wait_until([&] { return completed({folder / "stays.md", left}) && idle(); }, kLong)) << log();

  json off = wd().invoke("toggle_auto_ingest", {{"enabled", false}});
  ASSERT_EQ(off["ok"], true) << off;
  write(came, "A note written while import is off, on anchors.\n");
  fs::remove(left);
  json on = wd().invoke("toggle_auto_ingest", {{"enabled", true}});
  ASSERT_EQ(on["ok"], true) << on;

  EXPECT_TRUE(e2e::wait_until([&] { return completed({came}); }, kLong)) << log();
  EXPECT_TRUE(e2e::wait_until([&] { return id_at(left).empty(); }, kLong)) << log();
  EXPECT_FALSE(id_at(folder / "stays.md").empty());
}

// Copies of indexed files in a sub-folder: the originals keep their
// documents through the copy, a restart, and the deletion of the copies.
TEST_F(WatchedRestart, ACopyIsItsOwnDocumentAndItsDeletionLeavesTheOriginal) {
  const fs::path originals = w->root / "inbox" / "originals", copies = w->root / "inbox" / "copies";
  std::vector<fs::path> orig, copy;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "original-" + std::to_string(i) + ".md";
    orig.push_back(originals / name);
    copy.push_back(copies / name);
    write(orig.back(), "Original " + std::to_string(i) + " on orchards and their pears.\n");
  }
  ASSERT_TRUE(e2e::wait_until([&] { return completed(orig) && idle(); }, kLong)) << log();
  std::vector<std::string> ids;
  for (const auto& p : orig) ids.push_back(id_at(p));

  fs::copy(originals, copies, fs::copy_options::recursive);
  ASSERT_TRUE(e2e::wait_until([&] { return completed(copy) && idle(); }, kLong)) << log();
  for (std::size_t i = 0; i < orig.size(); ++i) EXPECT_EQ(id_at(orig[i]), ids[i]) << orig[i];

  // The start-up scan leaves every document where it is.
  std::vector<std::string> copy_ids;
  for (const auto& p : copy) copy_ids.push_back(id_at(p));
  const std::size_t mark = log_mark();
  ASSERT_TRUE(w->session.restart()) << w->session.failure();
  ASSERT_TRUE(e2e::wait_until([&] { return logged_since(mark, "Start-up scan complete"); }, kLong)) << log();
  ASSERT_TRUE(e2e::wait_until([&] { return idle(); }, kLong));
  for (std::size_t i = 0; i < orig.size(); ++i) {
    EXPECT_EQ(id_at(orig[i]), ids[i]) << orig[i];
    EXPECT_EQ(id_at(copy[i]), copy_ids[i]) << copy[i];
  }

  fs::remove_all(copies);
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        for (const auto& p : copy)
          if (!id_at(p).empty()) return false;
        return true;
      },
      kLong))
      << log();
  for (std::size_t i = 0; i < orig.size(); ++i) EXPECT_EQ(id_at(orig[i]), ids[i]) << orig[i];
}

}  // namespace
