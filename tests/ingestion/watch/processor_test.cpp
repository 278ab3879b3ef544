#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "ingestion/watch/event_processor.h"
#include "ingestion/watch/file_watcher.h"
#include "ingestion/watch/watch_support.h"
#include "ingestion/watch/watcher_manager.h"
#include "support/temp_dir.h"
#include "util/hash.h"
#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn::ingestion {
namespace {

using namespace tessaryn::testing;

// Every call the processor makes into the pipeline: when, and how big the
// file was then.
class Calls {
 public:
  struct Call {
    fs::path path;
    Clock::time_point at;
    std::uintmax_t size;
  };
  void add(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    std::lock_guard lock(mu_);
    calls_.push_back({p, Clock::now(), size});
  }
  std::vector<Call> all() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> of(const fs::path& p) const {
    std::vector<Call> out;
    for (auto& c : all())
      if (c.path == p) out.push_back(c);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// The watcher on a temporary tree and a processor ingesting through the real
// pipeline into the real store, with the fake model service.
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
    ManagerOptions options;
    options.cooldown = 20ms;
    manager = std::make_shared<IngestionManager>(db, std::make_shared<LlmClientSlot>(llm::LlmClient("test-key")),
                                                 std::make_shared<SharedSettings>(), options);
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
    opts.ingest = [this](const fs::path& p) {
      calls.add(p);
      if (held && *held == p) gate.wait();
      return ingestion::run_file_ingestion(*manager, p, *app);
    };
    processor = std::thread([this, rx = std::move(made.value().second), opts]() mutable {
      run_watch_event_processor(app, std::move(rx), db, manager, opts);
    });
  }
  void stop() {
    gate.open();
    watcher.reset();
    if (processor.joinable()) processor.join();
  }

  // Holds every embedding request until the gate opens.
  void hold_embeddings() {
    fake.set_handler("batchEmbedContents", [this](const RecordedRequest& req) {
      gate.wait();
      return FakeGemini::default_embed(req);
    });
  }

  // Text only: no embeddings, titles or related-content searches.
  void without_client() {
    ManagerOptions options;
    options.cooldown = 20ms;
    manager = std::make_shared<IngestionManager>(db, std::make_shared<LlmClientSlot>(),
                                                 std::make_shared<SharedSettings>(), options);
  }

  bool completed(const fs::path& p, std::chrono::milliseconds deadline = 30s) {
    return app->wait_for_event("auto-ingest-complete", "file_path", p.string(), deadline);
  }

  // A file written after the others and waited for: once it is ingested the
  // processor has passed every earlier file's due time.
  void settle() {
    const fs::path marker = root / ("marker-" + std::to_string(markers++) + ".txt");
    write_file(marker, "marker");
    ASSERT_TRUE(completed(marker)) << marker;
  }

  std::optional<Document> stored(const fs::path& p) {
    auto r = db->get_document_by_path(p.string());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }

  TempDir tmp{"tessaryn-proc"};
  FakeGemini fake;
  ScopedBaseUrl base_url{fake.base_url()};
  Gate gate;
  std::optional<fs::path> held;  // its ingestion waits at the gate
  fs::path root, outside;
  std::shared_ptr<Database> db;
  std::shared_ptr<IngestionManager> manager;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  Calls calls;
  std::unique_ptr<FileWatcher> watcher;
  std::thread processor;
  int markers = 0;
};

TEST_F(Processor, NewFileIngestedAfterTwoQuietSeconds) {
  start(2000ms, 500ms);
  const fs::path a = root / "a.txt";
  write_file(a, "some words about the weather in spring");
  const auto written = Clock::now();
  ASSERT_TRUE(completed(a));
  auto c = calls.of(a);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_GE(c[0].at - written, 2s);
  auto starts = app->events("auto-ingest-start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].payload, a.string());
  auto done = app->events("auto-ingest-complete");
  ASSERT_EQ(done.size(), 1u);
  const auto doc = stored(a);
  ASSERT_TRUE(doc);
  EXPECT_EQ(done[0].payload["id"], doc->id);
  EXPECT_EQ(done[0].payload["status"], "completed");
  // A searchable document: chunks with their vectors.
  auto chunks = db->get_chunks_for_document(doc->id);
  ASSERT_TRUE(chunks.ok());
  EXPECT_FALSE(chunks->empty());
  EXPECT_FALSE(db->search_fts("weather", 5)->empty());
}

// Each write is taken in by the processor before the next one, so each is an
// event of its own. The quiet period counts from the last of them: counted
// from an earlier one, the ingestion would come less than its length after
// the last write.
TEST_F(Processor, SeparateWritesIngestOnceAfterTheLast) {
  start(2000ms, 500ms);
  log::Capture cap;
  const fs::path a = root / "steps.md";
  const std::string debounced = "Debouncing file event: " + quoted_path(a);
  Clock::time_point last;
  const auto step = [&](bool first, const std::string& text) {
    const int seen = count_lines(cap, debounced);
    first ? write_file(a, text) : append_file(a, text);
    last = Clock::now();
    ASSERT_TRUE(eventually([&] { return count_lines(cap, debounced) > seen; })) << text;
  };
  ASSERT_NO_FATAL_FAILURE(step(true, "one "));
  ASSERT_NO_FATAL_FAILURE(step(false, "two "));
  ASSERT_NO_FATAL_FAILURE(step(false, "three"));
  ASSERT_TRUE(completed(a));
  settle();
  auto c = calls.of(a);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_GE(c[0].at - last, 2s);
  EXPECT_EQ(stored(a)->file_hash, sha256_file(a).value());
}

TEST_F(Processor, FileWrittenInStepsIsIngestedOnceWhole) {
  start(2000ms, 500ms);
  log::Capture cap;
  const fs::path big = root / "big.txt";
  const std::string debounced = "Debouncing file event: " + quoted_path(big);
  std::string block;
  for (int i = 0; block.size() < 64 * 1024; ++i) block += "word" + std::to_string(i) + " ";
  block.resize(64 * 1024);
  Clock::time_point last;
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 12; ++i) {
      const int seen = count_lines(cap, debounced);
      out << block;
      out.flush();
      last = Clock::now();
      // Taken in before the next block: the steps stay apart.
      ASSERT_TRUE(eventually([&] { return count_lines(cap, debounced) > seen; })) << "block " << i;
    }
  }
  ASSERT_TRUE(completed(big, 60s));
  settle();
  auto c = calls.of(big);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_GE(c[0].at - last, 2s);
  EXPECT_EQ(c[0].size, 12u * block.size());
  EXPECT_EQ(stored(big)->file_hash, sha256_file(big).value());
}

TEST_F(Processor, CreatedAndRemovedWithinTheQuietPeriodIsNeverIngested) {
  start(2000ms, 500ms);
  log::Capture cap;
  const fs::path brief = root / "brief.txt";
  write_file(brief, "here and gone");
  ASSERT_TRUE(eventually([&] { return count_lines(cap, "Debouncing file event: " + quoted_path(brief)) >= 1; }));
  fs::remove(brief);
  settle();
  EXPECT_TRUE(calls.of(brief).empty());
  EXPECT_EQ(count_lines(cap, "File deleted, removing from index: \"" + brief.string() + "\""), 1);
  EXPECT_TRUE(app->events("document-deleted").empty());
}

TEST_F(Processor, RemovalDeletesTheStoredDocumentAtOnce) {
  start();
  const fs::path a = root / "a.txt";
  write_file(a, "text to forget");
  ASSERT_TRUE(completed(a));
  const std::string id = stored(a)->id;
  fs::remove(a);
  ASSERT_TRUE(wait_count(*app, "document-deleted", 1));
  EXPECT_EQ(app->events("document-deleted")[0].payload, id);
  EXPECT_FALSE(stored(a).has_value());
  EXPECT_EQ(db->get_chunks_for_document(id)->size(), 0u);
}

TEST_F(Processor, UnknownTypesAndFoldersWithDocumentNamesAreIgnored) {
  start();
  log::Capture cap;
  write_file(root / "archive.zip", "z");
  write_file(root / "README", "r");
  fs::create_directory(root / "folder.md");
  settle();
  EXPECT_EQ(calls.all().size(), 1u);  // the marker
  EXPECT_EQ(count_lines(cap, "Not a regular file, skipping: \"" + (root / "folder.md").string() + "\""), 1);
}

// A stored file written again with the same content is left alone; once
// its content changes it is ingested again, and the library holds the new
// text only.
TEST_F(Processor, StoredFileIsIngestedAgainOnlyWhenItsContentChanged) {
  start();
  const fs::path a = root / "a.txt";
  write_file(a, "version one");
  ASSERT_TRUE(completed(a));
  const Document first = *stored(a);
  log::Capture cap;
  write_file(a, "version one");  // a touch: the same bytes again
  settle();
  EXPECT_EQ(calls.of(a).size(), 1u);
  EXPECT_EQ(count_lines(cap, "Document already exists: " + first.title + " (status: Completed)"), 1);

  append_file(a, " and version two");
  ASSERT_TRUE(wait_count(*app, "auto-ingest-complete", 3));  // a, the marker, a again
  EXPECT_EQ(calls.of(a).size(), 2u);
  const std::optional<Document> second = stored(a);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first.id);
  EXPECT_EQ(second->status, DocumentStatus::Completed);
  auto chunks = db->get_chunks_for_document(second->id);
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].content, "version one and version two");
  auto old = db->get_document(first.id);
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->has_value());
}

TEST_F(Processor, FailedIngestionIsReportedAndRetriedOnlyWhenChanged) {
  start();
  // A refusal no wait mends: a passing failure would be sent again.
  fake.push("batchEmbedContents", ScriptedResponse::error(400, "refused"));
  log::Capture cap;
  const fs::path a = root / "broken.txt";
  write_file(a, "this one fails");
  ASSERT_TRUE(wait_count(*app, "auto-ingest-error", 1));
  const std::string payload = app->events("auto-ingest-error")[0].payload;
  EXPECT_EQ(payload.rfind(a.string() + ": Embedding error: ", 0), 0u) << payload;
  EXPECT_TRUE(eventually(
      [&] { return count_lines(cap, "Auto-ingest failed for \"" + a.string() + "\": Embedding error") == 1; }));
  EXPECT_EQ(stored(a)->status, DocumentStatus::Failed);
  write_file(a, "this one fails");  // the same content: not tried again
  settle();
  EXPECT_EQ(calls.of(a).size(), 1u);
  EXPECT_EQ(count_lines(cap, "(status: Failed)"), 1);
  append_file(a, " no more");  // other content: tried again
  ASSERT_TRUE(completed(a));
  EXPECT_EQ(calls.of(a).size(), 2u);
  EXPECT_EQ(stored(a)->status, DocumentStatus::Completed);
}

TEST_F(Processor, FilesTakeTurnsStartAndCompleteNeverOverlap) {
  start();
  for (const char* n : {"1.txt", "2.txt", "3.txt"}) write_file(root / n, std::string("file number ") + n);
  ASSERT_TRUE(wait_count(*app, "auto-ingest-complete", 3));
  std::vector<RecordedEvent> ev;
  for (auto& e : app->events())
    if (e.name.rfind("auto-ingest-", 0) == 0) ev.push_back(e);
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
  without_client();
  const fs::path first = root / "first.txt";
  held = first;
  start();
  write_file(first, "the first file");
  ASSERT_TRUE(gate.wait_arrivals(1));
  log::Capture cap;
  std::vector<fs::path> files;
  for (int i = 0; i < 1200; ++i) {
    files.push_back(root / ("burst-" + std::to_string(i) + ".txt"));
    write_file(files.back(), "burst file " + std::to_string(i));
  }
  // All taken in while the first ingestion still runs. One pass over the log
  // per look: a look per file would be quadratic in the burst.
  const std::string debouncing = "Debouncing file event: ";
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> taken;
    for (const auto& l : cap.lines())
      if (auto at = l.find(debouncing); at != std::string::npos) taken.insert(l.substr(at + debouncing.size()));
    return std::all_of(files.begin(), files.end(), [&](const fs::path& f) { return taken.count(quoted_path(f)) > 0; });
  }));
  gate.open();
  ASSERT_TRUE(wait_count(*app, "auto-ingest-complete", 1201, 300s));
  settle();
  for (const auto& f : files) EXPECT_EQ(calls.of(f).size(), 1u) << f;
  EXPECT_EQ(db->list_documents()->size(), 1202u);
  // Taken in as they came: nothing was dropped and no rescan was needed.
  EXPECT_EQ(count_lines(cap, "Watcher event queue full"), 0);
}

TEST_F(Processor, LostEventsLeadToARescan) {
  start();
  const fs::path old = root / "old.txt";
  write_file(old, "old text");
  ASSERT_TRUE(completed(old));
  const std::string old_id = stored(old)->id;
  std::vector<fs::path> fresh;
  {
    auto hold = watcher->pause_events();
    fs::remove(old);
    for (int i = 0; i < 20; ++i) {
      fresh.push_back(root / ("new-" + std::to_string(i) + ".md"));
      write_file(fresh.back(), "new note " + std::to_string(i));
    }
    // A link to a folder elsewhere: walked as the start-up scan walks.
    write_file(outside / "linked.md", "a note reached through a link");
    fs::create_directory_symlink(outside, root / "link");
    std::ofstream a(root / "noise-a.bin"), b(root / "noise-b.bin");
    for (int i = 0; i < 20000; ++i) {
      a << 'x' << std::flush;
      b << 'y' << std::flush;
    }
  }
  ASSERT_TRUE(wait_count(*app, "document-deleted", 1));
  EXPECT_EQ(app->events("document-deleted")[0].payload, old_id);
  for (const auto& f : fresh) EXPECT_TRUE(completed(f)) << f;
  EXPECT_TRUE(completed(fs::canonical(outside / "linked.md")));
  settle();
  for (const auto& f : fresh) EXPECT_EQ(calls.of(f).size(), 1u) << f;
}

TEST_F(Processor, RemovalOfTheFileBeingIngestedWaitsForItsEnd) {
  hold_embeddings();
  start();
  const fs::path a = root / "a.txt";
  write_file(a, "text being read");
  ASSERT_TRUE(gate.wait_arrivals(1));
  log::Capture cap;
  fs::remove(a);
  // The removal is taken in and held back while the ingestion runs.
  ASSERT_TRUE(
      eventually([&] { return count_lines(cap, "File deleted, removing from index: " + quoted_path(a)) == 1; }));
  EXPECT_TRUE(app->events("document-deleted").empty());
  gate.open();
  ASSERT_TRUE(wait_count(*app, "document-deleted", 1));
  std::vector<std::string> order;
  for (auto& e : app->events())
    if (e.name == "auto-ingest-complete" || e.name == "document-deleted") order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"auto-ingest-complete", "document-deleted"}));
  EXPECT_FALSE(stored(a).has_value());
  EXPECT_EQ(RawDb(tmp.path() / "tessaryn.db").count("SELECT count(*) FROM chunks"), 0);
}

TEST_F(Processor, MovesKeepTheDocumentRemovalsForgetIt) {
  start();
  fs::create_directories(root / "sub");
  const fs::path a = root / "a.txt";
  write_file(a, "a moving document");
  ASSERT_TRUE(completed(a));
  const std::string id = stored(a)->id;

  // Within the tree: the pipeline follows the content, the id stays.
  const fs::path moved = root / "sub" / "moved.txt";
  fs::rename(a, moved);
  ASSERT_TRUE(completed(moved));
  EXPECT_EQ(stored(moved)->id, id);
  EXPECT_FALSE(stored(a).has_value());

  // A folder moved within the tree: its files keep their documents too.
  fs::rename(root / "sub", root / "renamed");
  ASSERT_TRUE(completed(root / "renamed" / "moved.txt"));
  EXPECT_EQ(stored(root / "renamed" / "moved.txt")->id, id);

  // Out of the tree: the document goes.
  fs::rename(root / "renamed" / "moved.txt", outside / "gone.txt");
  ASSERT_TRUE(wait_count(*app, "document-deleted", 1));
  EXPECT_EQ(app->events("document-deleted")[0].payload, id);
  EXPECT_EQ(db->list_documents()->size(), 0u);
}

TEST_F(Processor, RenamedInAndFoldersMovedInAndOut) {
  start();
  // An editor's save into the tree: a temporary name renamed over the real one.
  write_file(root / ".draft.md.tmp", "a draft saved by an editor");
  fs::rename(root / ".draft.md.tmp", root / "draft.md");
  ASSERT_TRUE(completed(root / "draft.md"));

  fs::create_directories(outside / "pack");
  write_file(outside / "pack" / "one.txt", "first packed file");
  write_file(outside / "pack" / "two.md", "second packed file");
  fs::rename(outside / "pack", root / "pack");
  ASSERT_TRUE(completed(root / "pack" / "one.txt"));
  ASSERT_TRUE(completed(root / "pack" / "two.md"));

  fs::rename(root / "pack", outside / "pack-back");
  ASSERT_TRUE(wait_count(*app, "document-deleted", 2));
  EXPECT_FALSE(stored(root / "pack" / "one.txt").has_value());
  EXPECT_FALSE(stored(root / "pack" / "two.md").has_value());
  EXPECT_TRUE(stored(root / "draft.md").has_value());
}

TEST_F(Processor, NamesThatAreNotUtf8AreNeverStoredUnderALossyPath) {
  start();
  const fs::path odd = root / std::string("odd\xff\nname.txt");
  write_file(odd, "odd");
  ASSERT_TRUE(wait_count(*app, "auto-ingest-error", 1));
  EXPECT_EQ(app->events("auto-ingest-start")[0].payload, path_text(odd));
  const std::string err = app->events("auto-ingest-error")[0].payload;
  EXPECT_EQ(err.rfind(path_text(odd) + ": Ingestion error: ", 0), 0u) << err;
  EXPECT_EQ(db->list_documents()->size(), 0u);
  // Its removal touches nothing.
  fs::remove(odd);
  settle();
  EXPECT_TRUE(app->events("document-deleted").empty());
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
  EXPECT_TRUE(calls.all().empty());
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

TEST_F(Processor, StopAndStartAgainThroughTheManager) {
  WatcherManager m;
  WatchProcessorOptions opts;
  opts.quiet_period = 200ms;
  opts.idle_tick = 100ms;
  for (int round = 0; round < 2; ++round) {
    log::Capture cap;
    ASSERT_TRUE(m.start().ok());
    ASSERT_TRUE(m.watch_folder(root).ok());
    auto rx = m.take_receiver();
    ASSERT_TRUE(rx.has_value());
    std::thread proc(
        [&, r = std::move(*rx)]() mutable { run_watch_event_processor(app, std::move(r), db, manager, opts); });
    const fs::path f = root / ("round-" + std::to_string(round) + ".txt");
    write_file(f, "round " + std::to_string(round));
    EXPECT_TRUE(completed(f));
    m.stop();
    proc.join();
    EXPECT_EQ(count_lines(cap, "File watcher event processor stopped"), 1);
  }
  EXPECT_EQ(db->list_documents()->size(), 2u);
}

}  // namespace
}  // namespace tessaryn::ingestion
