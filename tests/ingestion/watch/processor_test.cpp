#include <algorithm>
#include <atomic>
#include <map>

#include "ingestion/watch/event_processor.h"
#include "ingestion/watch/file_watcher.h"
#include "ingestion/watch/path_text.h"
#include "ingestion/watch/watch_support.h"
#include "ingestion/watch/watcher_manager.h"
#include "storage/store_test_util.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "util/misc.h"

namespace tessaryn::ingestion {
namespace {

using namespace tessaryn::testing;

// Stands in for the pipeline: stores a completed document for the file and
// records every call. A gate holds one path's ingestion until opened.
class StubIngest {
 public:
  explicit StubIngest(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  struct Call {
    fs::path path;
    Clock::time_point at;
    std::uintmax_t size;
  };

  Result<Document> operator()(const fs::path& path) {
    // Read before the gate, as a pipeline that has the content already.
    auto hash = sha256_file(path);
    {
      std::unique_lock lock(mu_);
      std::error_code ec;
      calls_.push_back({path, Clock::now(), fs::file_size(path, ec)});
      running_ = path;
      cv_.notify_all();
      cv_.wait(lock, [&] { return gated_ != path; });
      running_.reset();
      if (auto f = fails_.find(path); f != fails_.end()) return f->second;
    }
    if (!hash.ok()) return hash.error();
    Document d;
    d.id = uuid_v4();
    d.title = path.filename().string();
    d.file_path = normalize_path(path_text(path));
    d.file_type = document_type_of(path);
    d.file_hash = hash.value();
    d.status = DocumentStatus::Completed;
    TRY_STATUS(db_->insert_document(d));
    TRY_ASSIGN(stored, db_->get_document(d.id));
    return *stored;
  }

  void gate(const fs::path& p) {
    std::lock_guard lock(mu_);
    gated_ = p;
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    gated_.reset();
    cv_.notify_all();
  }
  bool wait_running(const fs::path& p, Clock::duration timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_ == p; });
  }
  void fail(const fs::path& p, AppError e) {
    std::lock_guard lock(mu_);
    fails_.emplace(p, std::move(e));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> calls(const fs::path& p) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.path == p) out.push_back(c);
    return out;
  }

 private:
  std::shared_ptr<Database> db_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::optional<fs::path> gated_;
  std::optional<fs::path> running_;
  std::map<fs::path, AppError> fails_;
};

class Processor : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter(*log::Filter::parse("debug"));
    root = tmp.path() / "docs";
    outside = tmp.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    db = open_store(tmp.path() / "tessaryn.db");
    ASSERT_TRUE(db);
    stub = std::make_shared<StubIngest>(db);
  }
  void TearDown() override {
    stop();
    log::set_filter(log::Filter::default_filter());
  }

  // Starts the watcher on the tree and a processor on its channel.
  void start(std::chrono::milliseconds quiet = 300ms, std::chrono::milliseconds tick = 100ms) {
    auto made = FileWatcher::create();
    ASSERT_TRUE(made.ok());
    watcher = std::move(made.value().first);
    ASSERT_TRUE(watcher->watch(root).ok());
    WatchProcessorOptions opts;
    opts.quiet_period = quiet;
    opts.idle_tick = tick;
    opts.ingest = [s = stub](const fs::path& p) { return (*s)(p); };
    processor = std::thread([this, rx = std::move(made.value().second), opts]() mutable {
      run_watch_event_processor(app, std::move(rx), db, nullptr, opts);
    });
  }
  void stop() {
    if (stub) stub->open_gate();
    watcher.reset();
    if (processor.joinable()) processor.join();
  }

  // A file written after the others and waited for: once it is ingested the
  // processor has passed every earlier file's due time.
  void settle() {
    const fs::path marker = root / ("marker-" + std::to_string(markers++) + ".txt");
    write_file(marker, "marker");
    ASSERT_TRUE(eventually([&] { return !stub->calls(marker).empty(); })) << marker;
    ASSERT_TRUE(app->wait_for([&](auto& ev) {
      return std::any_of(ev.begin(), ev.end(), [&](auto& e) {
        return e.name == "auto-ingest-complete" && e.payload["file_path"] == marker.string();
      });
    }));
  }

  std::optional<Document> stored(const fs::path& p) {
    auto r = db->get_document_by_path(p.string());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }

  bool completed(const fs::path& p) {
    return app->wait_for([&](auto& ev) {
      return std::any_of(ev.begin(), ev.end(), [&](auto& e) {
        return e.name == "auto-ingest-complete" && e.payload["file_path"] == p.string();
      });
    });
  }

  TempDir tmp{"tessaryn-proc"};
  fs::path root, outside;
  std::shared_ptr<Database> db;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<StubIngest> stub;
  std::unique_ptr<FileWatcher> watcher;
  std::thread processor;
  int markers = 0;
};

TEST_F(Processor, NewFileIngestedAfterTwoQuietSeconds) {
  start(2000ms, 500ms);
  const fs::path a = root / "a.txt";
  write_file(a, "some words");
  const auto written = Clock::now();
  ASSERT_TRUE(completed(a));
  auto calls = stub->calls(a);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].at - written, 2s);
  EXPECT_LT(calls[0].at - written, 10s);
  auto ev = app->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "auto-ingest-start");
  EXPECT_EQ(ev[0].payload, a.string());
  EXPECT_EQ(ev[1].name, "auto-ingest-complete");
  EXPECT_EQ(ev[1].payload["id"], stored(a)->id);
  EXPECT_EQ(ev[1].payload["status"], "completed");
}

TEST_F(Processor, WritesOneSecondApartIngestOnceAfterTheLast) {
  start(2000ms, 500ms);
  const fs::path a = root / "steps.md";
  write_file(a, "one ");
  std::this_thread::sleep_for(1s);
  append_file(a, "two ");
  std::this_thread::sleep_for(1s);
  append_file(a, "three");
  const auto last = Clock::now();
  ASSERT_TRUE(completed(a));
  settle();
  auto calls = stub->calls(a);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].at - last, 2s);
  EXPECT_EQ(calls[0].size, std::string("one two three").size());
}

TEST_F(Processor, FileWrittenInStepsOverSecondsIsIngestedWhole) {
  start(2000ms, 500ms);
  const fs::path big = root / "big.txt";
  const std::string block(64 * 1024, 'w');
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 12; ++i) {
      out << block;
      out.flush();
      std::this_thread::sleep_for(300ms);
    }
  }
  ASSERT_TRUE(completed(big));
  settle();
  auto calls = stub->calls(big);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size, 12u * block.size());
  EXPECT_EQ(stored(big)->file_hash, sha256_file(big).value());
}

TEST_F(Processor, CreatedAndRemovedWithinTheQuietPeriodIsNeverIngested) {
  start(2000ms, 500ms);
  log::Capture cap;
  const fs::path brief = root / "brief.txt";
  write_file(brief, "here and gone");
  std::this_thread::sleep_for(200ms);
  fs::remove(brief);
  settle();
  EXPECT_TRUE(stub->calls(brief).empty());
  EXPECT_EQ(count_lines(cap, "File deleted, removing from index: \"" + brief.string() + "\""), 1);
  EXPECT_TRUE(app->events("document-deleted").empty());
}

TEST_F(Processor, RemovalDeletesTheStoredDocumentAtOnce) {
  start();
  const fs::path a = root / "a.txt";
  write_file(a, "text");
  ASSERT_TRUE(completed(a));
  const std::string id = stored(a)->id;
  fs::remove(a);
  ASSERT_TRUE(app->wait_count("document-deleted", 1));
  EXPECT_EQ(app->events("document-deleted")[0].payload, id);
  EXPECT_FALSE(stored(a).has_value());
}

TEST_F(Processor, UnknownTypesAndFoldersWithDocumentNamesAreIgnored) {
  start();
  log::Capture cap;
  write_file(root / "archive.zip", "z");
  write_file(root / "README", "r");
  fs::create_directory(root / "folder.md");
  settle();
  EXPECT_EQ(stub->calls().size(), 1u);  // the marker
  EXPECT_EQ(count_lines(cap, "Not a regular file, skipping: \"" + (root / "folder.md").string() + "\""), 1);
}

TEST_F(Processor, StoredFileIsNotIngestedAgain) {
  start();
  const fs::path a = root / "a.txt";
  write_file(a, "v1");
  ASSERT_TRUE(completed(a));
  log::Capture cap;
  append_file(a, " v2");
  settle();
  EXPECT_EQ(stub->calls(a).size(), 1u);
  EXPECT_EQ(count_lines(cap, "Document already exists: a.txt (status: Completed)"), 1);
}

TEST_F(Processor, FailedIngestionIsReported) {
  const fs::path a = root / "broken.pdf";
  stub->fail(a, AppError::ingestion("boom"));
  start();
  log::Capture cap;
  write_file(a, "not a pdf");
  ASSERT_TRUE(app->wait_count("auto-ingest-error", 1));
  EXPECT_EQ(app->events("auto-ingest-error")[0].payload, a.string() + ": Ingestion error: boom");
  EXPECT_TRUE(eventually(
      [&] { return count_lines(cap, "Auto-ingest failed for \"" + a.string() + "\": Ingestion error: boom") == 1; }));
}

TEST_F(Processor, FilesTakeTurnsStartAndCompleteNeverOverlap) {
  start();
  for (const char* n : {"1.txt", "2.txt", "3.txt"}) write_file(root / n, n);
  ASSERT_TRUE(app->wait_count("auto-ingest-complete", 3));
  auto ev = app->events();
  ASSERT_EQ(ev.size(), 6u);
  for (std::size_t i = 0; i < ev.size(); i += 2) {
    EXPECT_EQ(ev[i].name, "auto-ingest-start");
    EXPECT_EQ(ev[i + 1].name, "auto-ingest-complete");
    EXPECT_EQ(ev[i + 1].payload["file_path"], ev[i].payload);
  }
}

// While one ingestion runs, a burst far larger than the channel arrives; the
// processor keeps taking it in, and every file is ingested exactly once.
TEST_F(Processor, BurstDuringAnIngestionIsNotLost) {
  const fs::path first = root / "first.txt";
  stub->gate(first);
  start();
  write_file(first, "first");
  ASSERT_TRUE(stub->wait_running(first));
  log::Capture cap;
  std::vector<fs::path> files;
  for (int i = 0; i < 1200; ++i) {
    files.push_back(root / ("burst-" + std::to_string(i) + ".txt"));
    write_file(files.back(), "burst file " + std::to_string(i));
  }
  std::this_thread::sleep_for(500ms);
  stub->open_gate();
  ASSERT_TRUE(app->wait_count("auto-ingest-complete", 1201, 120s));
  settle();
  for (const auto& f : files) EXPECT_EQ(stub->calls(f).size(), 1u) << f;
  // Taken in as they came: nothing was dropped and no rescan was needed.
  EXPECT_EQ(count_lines(cap, "Watcher event queue full"), 0);
}

TEST_F(Processor, LostEventsLeadToARescan) {
  start();
  const fs::path old = root / "old.txt";
  write_file(old, "old");
  ASSERT_TRUE(completed(old));
  const std::string old_id = stored(old)->id;
  std::vector<fs::path> fresh;
  {
    auto hold = watcher->pause_events();
    fs::remove(old);
    for (int i = 0; i < 20; ++i) {
      fresh.push_back(root / ("new-" + std::to_string(i) + ".md"));
      write_file(fresh.back(), "n");
    }
    std::ofstream a(root / "noise-a.bin"), b(root / "noise-b.bin");
    for (int i = 0; i < 20000; ++i) {
      a << 'x' << std::flush;
      b << 'y' << std::flush;
    }
  }
  ASSERT_TRUE(app->wait_count("document-deleted", 1));
  EXPECT_EQ(app->events("document-deleted")[0].payload, old_id);
  for (const auto& f : fresh) EXPECT_TRUE(completed(f)) << f;
  settle();
  for (const auto& f : fresh) EXPECT_EQ(stub->calls(f).size(), 1u) << f;
}

TEST_F(Processor, RemovalOfTheFileBeingIngestedWaitsForItsEnd) {
  const fs::path a = root / "a.txt";
  stub->gate(a);
  start();
  write_file(a, "text");
  ASSERT_TRUE(stub->wait_running(a));
  fs::remove(a);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app->events("document-deleted").empty());
  stub->open_gate();
  ASSERT_TRUE(app->wait_count("document-deleted", 1));
  auto ev = app->events();
  EXPECT_EQ(ev.back().name, "document-deleted");
  EXPECT_EQ(ev[ev.size() - 2].name, "auto-ingest-complete");
  EXPECT_FALSE(stored(a).has_value());
}

TEST_F(Processor, MovedOutAndFoldersMovedInAndOut) {
  start();
  const fs::path a = root / "a.txt";
  write_file(a, "a");
  ASSERT_TRUE(completed(a));
  fs::rename(a, outside / "a.txt");
  ASSERT_TRUE(app->wait_count("document-deleted", 1));
  EXPECT_FALSE(stored(a).has_value());

  fs::create_directories(outside / "pack");
  write_file(outside / "pack" / "one.txt", "1");
  write_file(outside / "pack" / "two.md", "2");
  fs::rename(outside / "pack", root / "pack");
  ASSERT_TRUE(completed(root / "pack" / "one.txt"));
  ASSERT_TRUE(completed(root / "pack" / "two.md"));

  fs::rename(root / "pack", outside / "pack-back");
  ASSERT_TRUE(app->wait_count("document-deleted", 3));
  EXPECT_FALSE(stored(root / "pack" / "one.txt").has_value());
  EXPECT_FALSE(stored(root / "pack" / "two.md").has_value());
}

TEST_F(Processor, NamesThatAreNotUtf8ReachTheIngestionAsBytes) {
  start();
  const fs::path odd = root / std::string("odd\xff\nname.txt");
  write_file(odd, "odd");
  ASSERT_TRUE(app->wait_count("auto-ingest-start", 1));
  EXPECT_EQ(app->events("auto-ingest-start")[0].payload, path_text(odd));
  ASSERT_TRUE(eventually([&] { return !stub->calls(odd).empty(); }));
}

TEST_F(Processor, StopDropsPathsThatAreNotDueYet) {
  start(10000ms, 100ms);
  log::Capture cap;
  write_file(root / "p1.txt", "1");
  write_file(root / "p2.txt", "2");
  ASSERT_TRUE(eventually([&] { return count_lines(cap, "Debouncing file event") >= 2; }));
  watcher.reset();
  processor.join();
  EXPECT_EQ(count_lines(cap, "File watcher event processor stopped"), 1);
  EXPECT_TRUE(stub->calls().empty());
}

// --- the manager -------------------------------------------------------------

TEST(Manager, StartTwiceTakeTwiceStopTwice) {
  WatcherManager m;
  log::Capture cap;
  EXPECT_FALSE(m.is_running());
  ASSERT_TRUE(m.watch_folder("/nowhere").ok());
  EXPECT_TRUE(m.watched_paths().empty());
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(m.start().ok());
  EXPECT_EQ(count_lines(cap, "File watcher already running"), 1);
  EXPECT_TRUE(m.is_running());
  EXPECT_TRUE(m.take_receiver().has_value());
  EXPECT_FALSE(m.take_receiver().has_value());
  EXPECT_EQ(count_lines(cap, "Event processor: Got receiver"), 1);
  EXPECT_EQ(count_lines(cap, "Event processor: No receiver available"), 1);
  m.stop();
  m.stop();
  EXPECT_EQ(count_lines(cap, "stop() called - stopping file watcher"), 2);
  EXPECT_EQ(count_lines(cap, "File watcher stopped"), 2);
  EXPECT_FALSE(m.is_running());
}

TEST(Manager, FoldersAreRecordedWhileRunningAndClearedByStop) {
  TempDir tmp{"tessaryn-mgr"};
  WatcherManager m;
  ASSERT_TRUE(m.start().ok());
  ASSERT_TRUE(m.watch_folder(tmp.path()).ok());
  auto missing = m.watch_folder(tmp.path() / "missing");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(m.watched_paths(), (std::set<fs::path>{tmp.path()}));
  ASSERT_TRUE(m.unwatch_folder(tmp.path()).ok());
  EXPECT_TRUE(m.watched_paths().empty());
  ASSERT_TRUE(m.watch_folder(tmp.path()).ok());
  m.stop();
  EXPECT_TRUE(m.watched_paths().empty());
}

TEST(Manager, StopAndStartAgainWithANewProcessor) {
  TempDir tmp{"tessaryn-mgr"};
  const fs::path root = tmp.path() / "docs";
  fs::create_directories(root);
  auto db = open_store(tmp.path() / "tessaryn.db");
  auto app = std::make_shared<RecordingApp>();
  auto stub = std::make_shared<StubIngest>(db);
  WatchProcessorOptions opts;
  opts.quiet_period = 200ms;
  opts.idle_tick = 100ms;
  opts.ingest = [stub](const fs::path& p) { return (*stub)(p); };
  WatcherManager m;
  for (int round = 0; round < 2; ++round) {
    log::Capture cap;
    ASSERT_TRUE(m.start().ok());
    ASSERT_TRUE(m.watch_folder(root).ok());
    auto rx = m.take_receiver();
    ASSERT_TRUE(rx.has_value());
    std::thread proc(
        [&, r = std::move(*rx)]() mutable { run_watch_event_processor(app, std::move(r), db, nullptr, opts); });
    const fs::path f = root / ("round-" + std::to_string(round) + ".txt");
    write_file(f, "r");
    EXPECT_TRUE(eventually([&] { return stub->calls(f).size() == 1; }));
    m.stop();
    proc.join();
    EXPECT_EQ(count_lines(cap, "File watcher event processor stopped"), 1);
  }
  EXPECT_EQ(stub->calls().size(), 2u);
}

}  // namespace
}  // namespace tessaryn::ingestion
