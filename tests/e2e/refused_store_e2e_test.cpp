// Watched files meeting a store that refuses to take them for a while in
// the real program: another program holding its write lock past the store's
// own wait, and a full disk, met by the watcher, by the first scan of an
// added folder, by the start-up scan, by a file added from the page and by
// a file being processed. Every file comes in once the store takes writes
// again, without another restart. The store lives on a small
// file system of its own; the program's waits run twenty times faster
// (TESSARYN_WAIT_SCALE).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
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

struct World {
  tessaryn::testing::FakeGemini model;
  e2e::Session session;
  std::unique_ptr<e2e::SmallFileSystem> data;  // the data folder, the store in it
  fs::path root;                               // the session's "work" folder, as the program stores paths
};
World* w = nullptr;

class RefusedStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    w = new World;
    e2e::SessionOptions options;
    options.extra_env = {"TESSARYN_API_BASE_URL=" + w->model.base_url(), "GEMINI_API_KEY=e2e-key",
                         "TESSARYN_WAIT_SCALE=20"};
    options.before_start = [](const fs::path& dir) {
      w->data = std::make_unique<e2e::SmallFileSystem>(dir / "data", 24);
      fs::create_directories(dir / "work" / "inbox");
    };
    if (!w->session.start(options)) return;
    w->root = fs::weakly_canonical(w->session.dir / "work");
    json on = w->session.wd->invoke("toggle_auto_ingest", {{"enabled", true}});
    EXPECT_EQ(on["ok"], true) << on;
    json r = w->session.wd->invoke("add_watched_folder", {{"folderPath", (w->root / "inbox").string()}});
    EXPECT_EQ(r["ok"], true) << r;
  }
  static void TearDownTestSuite() {
    const bool keep = ::testing::UnitTest::GetInstance()->failed_test_count() != 0;
    // Detached first, so that the session's folder can go with it.
    w->data.reset();
    w->session.stop(keep);
    delete w;
    w = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(w->data, nullptr);
    ASSERT_EQ(w->data->failure(), "");
    E2E_REQUIRE_RUNNING(w->session);
  }

  e2e::WebDriver& wd() { return *w->session.wd; }
  std::string log() const { return e2e::read_text(w->session.app_log); }
  std::size_t count_since(std::size_t mark, const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text, mark); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  fs::path store() const { return w->session.dir / "data" / "com.tessaryn.app" / "tessaryn.db"; }

  std::size_t stored(const std::vector<fs::path>& paths) {
    auto docs = e2e::documents_by_path(wd());
    std::size_t n = 0;
    for (const auto& p : paths) n += docs.count(p.string());
    return n;
  }
  bool completed(const std::vector<fs::path>& paths) { return e2e::all_completed(wd(), paths); }
  // Adds a file as the page's Add Files does, without waiting for the answer
  // (added_answer() waits for it: "ok", or the error).
  void add_from_the_page(const fs::path& file) {
    wd().execute(
        "window.__added = null; window.__TESSARYN__.invoke('ingest_file', { path: arguments[0] }).then("
        "  function () { window.__added = 'ok'; }, function (e) { window.__added = String(e); });",
        json::array({file.string()}));
  }
  std::string added_answer() {
    std::string answer;
    e2e::wait_until(
        [&] {
          const json v = wd().execute("return window.__added;");
          if (v.is_string()) answer = v.get<std::string>();
          return !answer.empty();
        },
        kLong);
    return answer;
  }
  // In the processing list, waiting: its record queued, its name shown.
  bool shown_waiting(const fs::path& file) {
    const json progress = wd().invoke("get_ingestion_progress")["value"];
    bool queued = false;
    for (const auto& p : progress) queued |= p.value("file_path", "") == file.string() && p["stage"] == "queued";
    const std::string row = "//div[@data-testid='processing-list']//*[@title='" + file.string() + "']";
    return queued && !wd().find(row).empty();
  }
  bool idle() { return e2e::ingestion_idle(wd()); }
  static std::vector<fs::path> write_files(const fs::path& folder, const std::string& stem, int n) {
    fs::create_directories(folder);
    std::vector<fs::path> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(folder / (stem + "-" + std::to_string(i) + ".md"));
      std::ofstream(out.back()) << "Note " << i << " of " << stem << " about the estuary, its mudflats and waders.\n";
    }
    return out;
  }

  // While `refuse` keeps the store from taking writes, `arrive` puts the
  // files where the program finds them; once the program met the refusal
  // twice and nothing came in, `allow` lets the store take writes again:
  // every file then comes in, none reported failed.
  void expect_every_file_comes_in(const std::function<void()>& refuse, const std::string& refusal,
                                  const std::function<std::vector<fs::path>()>& arrive,
                                  const std::function<void()>& allow) {
    ASSERT_TRUE(e2e::wait_until([&] { return idle(); }, kLong)) << log();
    const std::size_t mark = log().size();
    ASSERT_NO_FATAL_FAILURE(refuse());
    const std::vector<fs::path> files = arrive();
    const std::string refused = ": Database error: " + refusal;
    const bool met = e2e::wait_until(
        [&] {
          return count_since(mark, "The store refused to register") >= 2 ||
                 count_since(mark, "Auto-ingest failed") + count_since(mark, "failed to ingest") > 0;
        },
        kLong);
    EXPECT_TRUE(met) << log().substr(mark);
    EXPECT_GE(count_since(mark, refused), 2u) << log().substr(mark);
    EXPECT_EQ(stored(files), 0u);
    // Nothing holds the slot while the files wait for the store.
    EXPECT_EQ(wd().invoke("get_ingestion_queue")["value"]["is_processing"], false);
    allow();

    EXPECT_TRUE(e2e::wait_until([&] { return completed(files); }, kLong))
        << stored(files) << " of " << files.size() << " stored\n"
        << log().substr(mark);
    EXPECT_EQ(count_since(mark, "Auto-ingest failed"), 0u) << log().substr(mark);
    EXPECT_EQ(count_since(mark, "failed to ingest"), 0u) << log().substr(mark);
    EXPECT_TRUE(e2e::wait_until([&] { return idle(); }, kLong));
  }
};

// A full disk while files are copied into a watched folder: they come in
// once space is freed.
TEST_F(RefusedStore, FilesCopiedIntoAWatchedFolderOnAFullDiskComeInOnceSpaceIsFreed) {
  expect_every_file_comes_in([&] { ASSERT_TRUE(w->data->fill()); }, "database or disk is full",
                             [&] { return write_files(w->root / "inbox" / "full", "full", 5); },
                             [&] { w->data->free(); });
}

// Files added while the program was off meet a full disk at the next
// start's scan: they come in once space is freed.
TEST_F(RefusedStore, FilesAddedWhileTheProgramWasOffComeInOnceSpaceIsFreedAfterTheStart) {
  expect_every_file_comes_in([] {}, "database or disk is full",
                             [&] {
                               std::vector<fs::path> files;
                               const bool restarted = w->session.restart([&](const fs::path&) {
                                 files = write_files(w->root / "inbox" / "offline", "offline", 4);
                                 EXPECT_TRUE(w->data->fill());
                               });
                               EXPECT_TRUE(restarted) << w->session.failure();
                               return files;
                             },
                             [&] { w->data->free(); });
}

// The sqlite3 tool holds the write lock while files are copied into a
// watched folder, and while a folder with files in it is added to the
// watched ones (its first scan): they come in once it lets go. A file
// added from the page meanwhile waits with them, shown in the processing
// list, and comes in as well.
TEST_F(RefusedStore, FilesMetWhileAnotherProgramHoldsTheStoreComeInOnceItLetsGo) {
  if (e2e::capture("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 (package sqlite3) is not installed";
  struct Case {
    const char* road;
    std::function<std::vector<fs::path>()> arrive;
  };
  const Case cases[] = {
      {"copied into a watched folder",
       [&] {
         auto files = write_files(w->root / "inbox" / "held", "held", 5);
         const auto added = write_files(w->root / "elsewhere", "page", 1);
         add_from_the_page(added[0]);
         EXPECT_TRUE(e2e::wait_until([&] { return shown_waiting(added[0]); }, kLong))
             << wd().invoke("get_ingestion_progress") << "\n"
             << log();
         files.push_back(added[0]);
         return files;
       }},
      {"a folder added to the watched ones",
       [&] {
         auto files = write_files(w->root / "added", "added", 4);
         json r = wd().invoke("add_watched_folder", {{"folderPath", (w->root / "added").string()}});
         EXPECT_EQ(r["ok"], true) << r;
         return files;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    e2e::HeldStore holder(store(), w->session.dir, w->session.env);
    expect_every_file_comes_in([&] { ASSERT_TRUE(holder.hold()) << holder.log(); }, "database is locked", c.arrive,
                               [&] { EXPECT_EQ(holder.release(), std::optional<int>(0)) << holder.log(); });
  }
  EXPECT_EQ(added_answer(), "ok");
}

// The sqlite3 tool takes the write lock while a watched file waits on its
// embedding call, and holds it past the store's wait: the vectors of that
// file are refused. It does not fail: it waits, nothing holding the slot,
// and comes in with its vectors once the tool lets go, the files after it too.
TEST_F(RefusedStore, FilesBeingProcessedWhenAnotherProgramTakesTheStoreComeInOnceItLetsGo) {
  if (e2e::capture("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 (package sqlite3) is not installed";
  ASSERT_TRUE(e2e::wait_until([&] { return idle(); }, kLong)) << log();
  std::promise<void> asked, answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> first{true};
  w->model.set_handler("batchEmbedContents", [&](const tessaryn::testing::RecordedRequest& req) {
    if (first.exchange(false)) {
      asked.set_value();
      answered.wait_for(kLong);
    }
    return tessaryn::testing::FakeGemini::default_embed(req);
  });
  const std::size_t mark = log().size();
  const auto files = write_files(w->root / "inbox" / "processing", "processing", 3);
  ASSERT_EQ(asked.get_future().wait_for(kLong), std::future_status::ready) << log().substr(mark);
  e2e::HeldStore holder(store(), w->session.dir, w->session.env);
  const bool held = holder.hold();
  answer.set_value();
  ASSERT_TRUE(held) << holder.log();
  const std::string refused = "The store refused a step of processing ";
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        return (count_since(mark, refused) > 0 && count_since(mark, " again waits for the store") >= 2) ||
               count_since(mark, "Auto-ingest failed") > 0;
      },
      kLong))
      << log().substr(mark);
  EXPECT_EQ(wd().invoke("get_ingestion_queue")["value"]["is_processing"], false);
  EXPECT_EQ(holder.release(), std::optional<int>(0)) << holder.log();
  w->model.set_handler("batchEmbedContents", tessaryn::testing::FakeGemini::default_embed);

  EXPECT_TRUE(e2e::wait_until([&] { return completed(files) || count_since(mark, "Auto-ingest failed") > 0; }, kLong))
      << log().substr(mark);
  EXPECT_TRUE(completed(files)) << log().substr(mark);
  for (const auto& [path, doc] : e2e::documents_by_path(wd())) {
    if (path.find("processing-") == std::string::npos) continue;
    EXPECT_EQ(doc["status"], "completed") << doc;
    EXPECT_EQ(doc["embeddings_pending"], false) << doc;
    EXPECT_TRUE(doc["error_message"].is_null()) << doc;
  }
  EXPECT_EQ(count_since(mark, "Auto-ingest failed"), 0u) << log().substr(mark);
  EXPECT_TRUE(e2e::wait_until([&] { return idle(); }, kLong));
}

}  // namespace
