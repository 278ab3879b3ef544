// The store taking no writes in the real program: its files immutable (as a
// read-only medium or another owner leaves them), and its file removed or
// replaced while the program runs. The page says so, naming the file; no
// write is lost in silence and no vectors are bought to be thrown away.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/page_test.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tessaryn::testing::FakeGemini;
using tessaryn::testing::RecordedRequest;
using tessaryn::testing::ScriptedResponse;

namespace {

constexpr auto kLong = 120s;
const std::string kNotice = "//*[@data-testid='store-notice']";

struct World {
  FakeGemini model;
  e2e::Session session;
};
World* d = nullptr;

// The store's files made immutable until the object goes.
class Immutable {
 public:
  bool set(const fs::path& store) {
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      const fs::path p = store.string() + suffix;
      if (!fs::exists(p)) continue;
      files_.push_back(p);
      if (std::system(("chattr +i " + e2e::shell_quote(p.string())).c_str()) != 0) return false;
    }
    return !files_.empty();
  }
  ~Immutable() {
    for (const auto& p : files_) (void)std::system(("chattr -i " + e2e::shell_quote(p.string())).c_str());
  }

 private:
  std::vector<fs::path> files_;
};

class UnwritableStore : public e2e::PageTest {
 protected:
  static void SetUpTestSuite() {
    d = new World;
    session = &d->session;
    e2e::SessionOptions options;
    options.api_key = "AIzaUnwritable-e2e-key-2468";
    options.extra_env = {"TESSARYN_API_BASE_URL=" + d->model.base_url(), "TESSARYN_WAIT_SCALE=20"};
    options.before_start = [](const fs::path& dir) { fs::create_directories(dir / "work" / "inbox"); };
    if (!d->session.start(options)) return;
    json on = d->session.wd->invoke("toggle_auto_ingest", {{"enabled", true}});
    EXPECT_EQ(on["ok"], true) << on;
    json r = d->session.wd->invoke("add_watched_folder", {{"folderPath", inbox().string()}});
    EXPECT_EQ(r["ok"], true) << r;
  }
  static void TearDownTestSuite() {
    d->session.stop(::testing::UnitTest::GetInstance()->failed_test_count() > 0);
    delete d;
    d = nullptr;
    session = nullptr;
  }
  void SetUp() override {
    if (e2e::capture("command -v chattr").empty()) GTEST_SKIP() << "chattr (package e2fsprogs) is not installed";
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    d->model.set_handler("batchEmbedContents", FakeGemini::default_embed);
  }

  static fs::path inbox() { return fs::weakly_canonical(d->session.dir / "work") / "inbox"; }
  static fs::path store() { return d->session.dir / "data" / "com.tessaryn.app" / "tessaryn.db"; }
  static fs::path note(const fs::path& folder, const std::string& name) {
    const fs::path p = fs::weakly_canonical(folder) / name;
    std::ofstream(p) << "# " << name << "\n\nA curlew calls over the saltmarsh at " << name << ".\n";
    return p;
  }
  std::string log() const { return e2e::read_text(d->session.app_log); }
  std::size_t log_count(const std::string& text, std::size_t from = 0) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text, from); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::size_t embedding_requests() const { return d->model.requests("batchEmbedContents").size(); }
  // The notice the page shows, once it shows one.
  std::string notice(std::chrono::milliseconds timeout) {
    if (el(kNotice, timeout).empty()) return "";
    return text(kNotice);
  }
};

// Every store file immutable at a start, with files waiting in a watched
// folder and a document waiting for its vectors: the page says the library
// cannot be written, naming the file, no more often than a refused write
// waits; the vectors are not asked for; a file added from the page is
// answered with the same refusal. Writable again, the next start takes the
// files in.
TEST_F(UnwritableStore, AStoreThatCannotBeWrittenIsShownWithItsFileAndBuysNoVectors) {
  d->model.set_handler("batchEmbedContents",
                       [](const RecordedRequest&) { return ScriptedResponse::json("down", 503); });
  const fs::path work = d->session.dir / "work";
  const fs::path otter = note(work, "otter.md");
  json doc = call("ingest_file", {{"path", otter.string()}});
  ASSERT_EQ(doc["embeddings_pending"], true) << doc;

  std::vector<fs::path> files;
  std::size_t asked = 0;
  std::size_t mark = 0;
  auto immutable = std::make_unique<Immutable>();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(session->restart([&](const fs::path&) {
    for (int i = 0; i < 30; ++i) files.push_back(note(inbox(), "waiting-" + std::to_string(i) + ".md"));
    mark = log().size();
    // The service answers again once the program is off.
    d->model.set_handler("batchEmbedContents", FakeGemini::default_embed);
    asked = embedding_requests();
    EXPECT_TRUE(immutable->set(store()));
  })) << session->failure();

  const std::string shown = notice(60s);
  EXPECT_NE(shown.find("The library cannot be written"), std::string::npos) << shown << log().substr(mark);
  EXPECT_NE(shown.find("attempt to write a readonly database: " + store().string()), std::string::npos) << shown;
  const json refusal = call("get_store_write_refusal");
  EXPECT_TRUE(refusal.is_string() && refusal.get<std::string>().find(store().string()) != std::string::npos) << refusal;

  // The waiting document is looked at, and no vectors are bought for it.
  EXPECT_TRUE(e2e::wait_until([&] { return log_count("the embeddings of " + otter.string(), mark) > 0; }, kLong))
      << log().substr(mark);
  EXPECT_EQ(embedding_requests(), asked);

  json added = wd().invoke("ingest_file", {{"path", note(work, "page.md").string()}});
  EXPECT_EQ(added, json({{"ok", false},
                         {"error", "Database error: attempt to write a readonly database: " + store().string()}}));
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        return log_count("failed to ingest", mark) + log_count("Auto-ingest failed", mark) +
                   log_count("The store refused to register", mark) >=
               30;
      },
      kLong))
      << log().substr(mark);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(log_count("The library cannot be written", mark), 1u + static_cast<std::size_t>(minutes.count()))
      << log().substr(mark);
  shot("unwritable-store");

  immutable.reset();
  ASSERT_TRUE(session->restart()) << session->failure();
  EXPECT_TRUE(e2e::wait_until([&] { return e2e::all_completed(wd(), files); }, kLong)) << log().substr(mark);
  EXPECT_EQ(call("get_store_write_refusal"), nullptr);
  EXPECT_FALSE(present(kNotice));
}

// The store's file removed, or replaced by a restored copy, while the
// program runs: within seconds the page says so, naming the file, and
// writes are refused with that error; the next start opens what stands at
// the path and takes writes.
TEST_F(UnwritableStore, AStoreFileRemovedOrReplacedWhileRunningRefusesWritesAndSaysSo) {
  struct Case {
    const char* how;
    std::function<void(const fs::path&)> replace;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"replaced by a restored copy",
       [](const fs::path& p) {
         const fs::path copy = p.string() + ".restored";
         fs::copy_file(p, copy, fs::copy_options::overwrite_existing);
         fs::rename(copy, p);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const fs::path work = d->session.dir / "work";
    const std::string tag = std::to_string(n++);
    json before = call("ingest_file", {{"path", note(work, "before-" + tag + ".md").string()}});
    ASSERT_EQ(before["status"], "completed") << before;
    const std::size_t mark = log().size();
    c.replace(store());

    const std::string shown = notice(60s);
    const std::string replaced = "the store file " + store().string() + " was removed or replaced";
    EXPECT_NE(shown.find(replaced), std::string::npos) << shown << log().substr(mark);
    json added = wd().invoke("ingest_file", {{"path", note(work, "after-" + tag + ".md").string()}});
    EXPECT_EQ(added["ok"], false) << added;
    EXPECT_NE(added.value("error", "").find(replaced), std::string::npos) << added;
    json chat = wd().invoke("create_conversation", {{"title", "After " + tag}});
    EXPECT_NE(chat.value("error", "").find(replaced), std::string::npos) << chat;
    const fs::path watched = note(inbox(), "watched-after-" + tag + ".md");
    EXPECT_TRUE(e2e::wait_until(
        [&] { return log_count("Auto-ingest failed for \"" + watched.string() + "\"", mark) > 0; }, kLong))
        << log().substr(mark);

    ASSERT_TRUE(session->restart()) << session->failure();
    EXPECT_EQ(call("get_store_write_refusal"), nullptr);
    EXPECT_FALSE(present(kNotice));
    json again = call("ingest_file", {{"path", note(work, "again-" + tag + ".md").string()}});
    EXPECT_EQ(again["status"], "completed") << again;
  }
}

}  // namespace
