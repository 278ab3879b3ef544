// Reset Database in the real program while another program (the sqlite3
// tool) holds the store's write lock: the reset answers the refusal and
// deletes nothing under the other program; a watched file still waiting in
// its pause when a reset goes through is given up, and the emptied library
// never holds a document of a folder no longer watched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness.h"
#include "e2e/require.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Long enough for a loaded machine: each wait ends as soon as its condition holds.
constexpr auto kLong = 180s;

class ResetWhileHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::SessionOptions options;
    options.extra_env = {"TESSARYN_API_BASE_URL=" + model_.base_url(), "GEMINI_API_KEY=e2e-key"};
    options.before_start = [](const fs::path& dir) { fs::create_directories(dir / "work" / "inbox"); };
    session_.start(options);
    E2E_REQUIRE_RUNNING(session_);
    if (e2e::capture("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 (package sqlite3) is not installed";
    inbox_ = fs::weakly_canonical(session_.dir / "work" / "inbox");
  }
  void TearDown() override { session_.stop(HasFailure()); }

  e2e::WebDriver& wd() { return *session_.wd; }
  std::string log() const { return e2e::read_text(session_.app_log); }
  std::size_t count_since(std::size_t mark, const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text, mark); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  fs::path store() const { return session_.dir / "data" / "com.tessaryn.app" / "tessaryn.db"; }
  ino_t store_inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(store().c_str(), &st), 0);
    return st.st_ino;
  }
  fs::path write(const std::string& name) const {
    const fs::path p = inbox_ / name;
    std::ofstream(p) << "A note on " << name << ": the estuary, its mudflats and waders.\n";
    return p;
  }

  tessaryn::testing::FakeGemini model_;
  e2e::Session session_;
  fs::path inbox_;
};

TEST_F(ResetWhileHeld, ARefusedResetDeletesNothingAndALaterOneGivesUpTheWaitingFile) {
  ASSERT_EQ(wd().invoke("toggle_auto_ingest", {{"enabled", true}})["ok"], true);
  ASSERT_EQ(wd().invoke("add_watched_folder", {{"folderPath", inbox_.string()}})["ok"], true);
  const fs::path first = write("first.md");
  ASSERT_TRUE(e2e::wait_until([&] { return e2e::all_completed(wd(), {first}); }, kLong)) << log();
  ASSERT_TRUE(e2e::wait_until([&] { return e2e::ingestion_idle(wd()); }, kLong)) << log();
  const json watching = wd().invoke("get_watcher_status");
  const ino_t inode = store_inode();

  e2e::HeldStore holder(store(), session_.dir, session_.env);
  ASSERT_TRUE(holder.hold()) << holder.log();
  std::size_t mark = log().size();
  EXPECT_EQ(wd().invoke("reset_database"), json({{"ok", false}, {"error", "Database error: database is locked"}}));
  EXPECT_EQ(store_inode(), inode);
  EXPECT_EQ(count_since(mark, "hard reset"), 0u) << log().substr(mark);
  EXPECT_EQ(wd().invoke("get_watcher_status"), watching);
  EXPECT_EQ(e2e::documents_by_path(wd()).count(first.string()), 1u);

  // A file arriving meanwhile waits for the store, in pauses that grow: the
  // reset goes through in the third one.
  mark = log().size();
  const fs::path late = write("late.md");
  ASSERT_TRUE(e2e::wait_until([&] { return count_since(mark, "The store refused to register") >= 3; }, kLong))
      << log().substr(mark);
  EXPECT_EQ(holder.release(), std::optional<int>(0)) << holder.log();
  json reset = wd().invoke("reset_database");
  ASSERT_EQ(reset["ok"], true) << reset;
  EXPECT_TRUE(e2e::wait_until(
      [&] { return count_since(mark, "Auto-ingest failed") + count_since(mark, "Auto-ingested successfully") > 0; },
      kLong))
      << log().substr(mark);
  EXPECT_EQ(count_since(mark, late.filename().string() + "\": Ingestion error: Ingestion cancelled"), 1u)
      << log().substr(mark);
  EXPECT_EQ(wd().invoke("get_documents")["value"], json::array());
  EXPECT_EQ(wd().invoke("get_ingestion_progress")["value"], json::array());
}

}  // namespace
