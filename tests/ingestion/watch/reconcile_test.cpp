// The scans that bring watched folders and the store in step, on a real
// tree and the real store, ingesting text through the real pipeline without
// a model client.
#include <set>
#include <thread>

#include "ingestion/watch/event_processor.h"
#include "ingestion/watch/reconcile.h"
#include "ingestion/watch/watch_support.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn::ingestion {
namespace {

using namespace tessaryn::testing;

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::weakly_canonical(tmp.path()) / "docs";
    fs::create_directories(root);
    db = open_store(tmp.path() / "tessaryn.db");
    ASSERT_TRUE(db);
    ManagerOptions options;
    options.cooldown = std::chrono::milliseconds(0);
    manager = std::make_shared<IngestionManager>(db, std::make_shared<LlmClientSlot>(),
                                                 std::make_shared<SharedSettings>(), options);
  }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    write_file(p, text);
  }
  ScanCounts scan(const fs::path& folder) { return initial_folder_scan(app, folder.string(), db, manager, watch()); }
  CatchUpCounts catch_up(const std::vector<fs::path>& folders) {
    std::vector<std::string> texts;
    for (const auto& f : folders) texts.push_back(f.string());
    return catch_up_watched_folders(app, texts, db, manager, watch());
  }
  ResetWatch watch() { return ResetWatch(manager); }

  std::optional<Document> stored(const fs::path& p) {
    auto r = db->get_document_by_path(p.string());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }
  std::set<std::string> stored_paths() {
    std::set<std::string> out;
    auto files = db->list_document_files();
    EXPECT_TRUE(files.ok());
    if (files.ok())
      for (const auto& f : *files) out.insert(f.file_path);
    return out;
  }
  std::set<std::string> deleted_ids() {
    std::set<std::string> out;
    for (const auto& e : app->events("document-deleted")) out.insert(e.payload.get<std::string>());
    return out;
  }

  TempDir tmp{"tessaryn-reconcile"};
  fs::path root;
  std::shared_ptr<Database> db;
  std::shared_ptr<IngestionManager> manager;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
};

// New files come in, stored ones and unknown types are passed, and a link
// to a folder elsewhere brings that folder's files in under their real path.
TEST_F(Reconcile, ScanIngestsWhatIsNotStoredAndFollowsLinks) {
  const fs::path elsewhere = fs::weakly_canonical(tmp.path()) / "elsewhere";
  write(root / "a.md", "Notes on the harbour.");
  write(root / "sub" / "b.txt", "Notes on the tides.");
  write(root / "skip.zip", "not a document");
  write(elsewhere / "c.md", "Notes reached through a link.");
  fs::create_directory_symlink(elsewhere, root / "link");
  fs::create_directory_symlink(root, root / "sub" / "loop");  // entered once only

  ScanCounts first = scan(root);
  EXPECT_EQ(first.ingested, 3u);
  EXPECT_EQ(first.skipped, 0u);
  EXPECT_EQ(stored_paths(), (std::set<std::string>{(root / "a.md").string(), (root / "sub" / "b.txt").string(),
                                                   (elsewhere / "c.md").string()}));

  ScanCounts again = scan(root);
  EXPECT_EQ(again.ingested, 0u);
  EXPECT_EQ(again.skipped, 3u);
}

// At start: what came while the program was off is ingested, a file gone
// from a folder that still holds files is forgotten, and a folder that is
// missing or holds no file at all forgets nothing; a screenshot stays.
TEST_F(Reconcile, CatchUpForgetsOnlyWhereTheFolderStillHoldsFiles) {
  const fs::path other = fs::weakly_canonical(tmp.path()) / "other";
  const fs::path missing = fs::weakly_canonical(tmp.path()) / "missing";
  write(root / "kept.md", "Kept notes on boats.");
  write(root / "gone.md", "Notes that go away.");
  write(other / "o.md", "Notes in a folder that empties.");
  write(missing / "m.md", "Notes on a drive that is not mounted.");
  for (const auto& f : {root, other, missing}) scan(f);
  ASSERT_EQ(stored_paths().size(), 4u);
  const std::string gone_id = stored(root / "gone.md")->id;

  fs::remove(root / "gone.md");
  fs::remove(other / "o.md");
  fs::remove_all(missing);
  write(root / "new.md", "Notes written while the program was off.");

  CatchUpCounts counts = catch_up({root, other, missing});
  EXPECT_EQ(counts.ingested, 1u);
  EXPECT_EQ(counts.skipped, 1u);
  EXPECT_EQ(counts.removed, 1u);
  EXPECT_EQ(stored_paths(), (std::set<std::string>{(root / "kept.md").string(), (root / "new.md").string(),
                                                   (other / "o.md").string(), (missing / "m.md").string()}));
  EXPECT_EQ(deleted_ids(), std::set<std::string>{gone_id});
}

// A reset of the store while a scan runs ends it at its next file: the file
// being ingested then is given up (it belonged to the old library) and no
// other file is looked at. The fixture's reset only begins a new library,
// so the store keeps what was written before it.
TEST_F(Reconcile, AResetEndsTheScan) {
  for (int i = 0; i < 3; ++i) write(root / ("m" + std::to_string(i) + ".md"), "More " + std::to_string(i));
  std::atomic<int> seen{0};
  app->on_emit([&](std::string_view name, const nlohmann::json&) {
    if (name == "ingestion-progress" && ++seen == 1) manager->begin_new_library();
  });
  log::Capture cap;
  ScanCounts counts = scan(root);
  EXPECT_EQ(counts.ingested, 0u);
  EXPECT_EQ(counts.skipped, 0u);
  EXPECT_EQ(stored_paths().size(), 1u);
  EXPECT_EQ(count_lines(cap, "Initial scan: ingesting "), 1) << cap.text();
  EXPECT_EQ(count_lines(cap, "Initial scan of " + quoted_path(root) + " stopped: the database was reset"), 1)
      << cap.text();
}

// A folder where a stored file was is no file of it: its document goes.
TEST_F(Reconcile, AStoredFileReplacedByAFolderIsForgotten) {
  write(root / "kept.md", "Kept notes on boats.");
  write(root / "notes.md", "Notes that become a folder.");
  scan(root);
  const std::string id = stored(root / "notes.md")->id;
  fs::remove(root / "notes.md");
  fs::create_directories(root / "notes.md" / "empty");

  CatchUpCounts counts = catch_up({root});
  EXPECT_EQ(counts.removed, 1u);
  EXPECT_FALSE(stored(root / "notes.md"));
  EXPECT_EQ(deleted_ids(), std::set<std::string>{id});
}

// At start a stored file is read again only when its size or modification
// time says it may have changed, and a new document replaces the old one
// only when its content did change.
TEST_F(Reconcile, CatchUpReadsAgainOnlyFilesNewerThanTheirDocument) {
  struct Case {
    const char* name;
    std::string now;    // the content while the program was off
    int mtime_shift;    // seconds from now, 0 keeping what the write gave
    bool keeps_old_id;  // the stored document stays
    bool reads_as_now;  // the stored text is the file's text now
  };
  const std::string text = "The first version of a note on the harbour.";
  const std::string same_size = "The other version of a note on the harbour.";
  ASSERT_EQ(text.size(), same_size.size());
  const Case cases[] = {
      {"longer", text + " And more.", 0, false, true},
      {"same size, newer", same_size, 5, false, true},
      {"touched only", text, 5, true, true},
      {"same size, time set back", same_size, -3600, true, false},
  };
  std::vector<std::pair<fs::path, std::string>> ids;
  int n = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) write(root / ("note-" + std::to_string(i) + ".md"), text);
  scan(root);
  n = 0;
  for (const auto& c : cases) {
    const fs::path p = root / ("note-" + std::to_string(n++) + ".md");
    ids.emplace_back(p, stored(p)->id);
    write(p, c.now);
    if (c.mtime_shift != 0)
      fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(c.mtime_shift));
  }

  log::Capture cap;
  CatchUpCounts counts = catch_up({root});
  EXPECT_EQ(counts.ingested, 2u);
  EXPECT_EQ(counts.skipped, 2u);
  EXPECT_EQ(counts.removed, 0u);
  // Only the files whose size or time moved were opened again.
  EXPECT_EQ(count_lines(cap, "changed since it was read"), 3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto doc = stored(ids[i].first);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->id == ids[i].second, cases[i].keeps_old_id);
    auto chunks = db->get_chunks_for_document(doc->id);
    ASSERT_TRUE(chunks.ok() && !chunks->empty());
    EXPECT_EQ((*chunks)[0].content == cases[i].now, cases[i].reads_as_now);
  }
  EXPECT_EQ(stored_paths().size(), std::size(cases));
}

// More vanished files than one batch holds are all forgotten, each with its
// event; one brought back before the forgetting stays.
TEST_F(Reconcile, ManyVanishedFilesAreForgottenInBatches) {
  const std::size_t n = 2 * kForgetBatch + 7;
  write(root / "kept.md", "Kept notes on boats.");
  for (std::size_t i = 0; i < n; ++i)
    write(root / "many" / ("n" + std::to_string(i) + ".md"), "Note " + std::to_string(i));
  scan(root);
  ASSERT_EQ(stored_paths().size(), n + 1);
  for (std::size_t i = 0; i < n; ++i) fs::remove(root / "many" / ("n" + std::to_string(i) + ".md"));
  write(root / "many" / "back.md", "A note in the emptied folder keeps it from looking unmounted.");

  log::Capture cap;
  CatchUpCounts counts = catch_up({root});
  EXPECT_EQ(counts.removed, n);
  EXPECT_EQ(deleted_ids().size(), n);
  EXPECT_EQ(count_lines(cap, "File gone since the last run, removing from index"), static_cast<int>(n));
  EXPECT_EQ(stored_paths(), (std::set<std::string>{(root / "kept.md").string(), (root / "many" / "back.md").string()}));
}

// Vanished files holding most of the store go in one operation that makes
// the indexes again; the file still there keeps its vector, its words and
// its place in a search.
TEST_F(Reconcile, ForgettingMostOfTheStoreKeepsTheRestFindable) {
  const std::size_t n = kForgetBatch + 3;
  write(root / "kept.md", "Kept notes on boats.");
  for (std::size_t i = 0; i < n; ++i)
    write(root / "many" / ("n" + std::to_string(i) + ".md"), "Note on ferries " + std::to_string(i));
  write(root / "many" / "back.md", "Keeps the emptied folder from looking unmounted.");
  scan(root);
  ASSERT_EQ(stored_paths().size(), n + 2);
  // Every chunk given a vector of its own.
  std::vector<float> kept_vector;
  std::int64_t kept_chunk = 0;
  float seed = 1;
  auto files = db->list_document_files();
  ASSERT_TRUE(files.ok());
  for (const auto& f : *files) {
    auto chunks = db->get_chunks_for_document(f.id);
    ASSERT_TRUE(chunks.ok());
    for (const auto& c : *chunks) {
      std::vector<float> v(kEmbeddingDimensions, 0.0f);
      v[static_cast<std::size_t>(seed) % v.size()] = seed;
      seed += 1;
      ASSERT_TRUE(db->insert_embeddings({c.id}, {v}).ok());
      if (f.file_path == (root / "kept.md").string()) {
        kept_vector = v;
        kept_chunk = c.id;
      }
    }
  }
  ASSERT_NE(kept_chunk, 0);
  for (std::size_t i = 0; i < n; ++i) fs::remove(root / "many" / ("n" + std::to_string(i) + ".md"));
  std::vector<DocumentFile> vanished;
  for (const auto& f : *files)
    if (f.file_path.find("/many/n") != std::string::npos) vanished.push_back(f);
  ASSERT_TRUE(*db->hold_most_chunks(vanished));

  CatchUpCounts counts = catch_up({root});
  EXPECT_EQ(counts.removed, n);
  EXPECT_EQ(deleted_ids().size(), n);
  EXPECT_EQ(stored_paths(), (std::set<std::string>{(root / "kept.md").string(), (root / "many" / "back.md").string()}));
  auto words = db->search_fts("boats", 10);
  ASSERT_TRUE(words.ok());
  ASSERT_EQ(words->size(), 1u);
  EXPECT_EQ((*words)[0].first, kept_chunk);
  EXPECT_TRUE(db->search_fts("ferries", 10)->empty());
  auto near = db->vector_search(kept_vector, 1);
  ASSERT_TRUE(near.ok());
  ASSERT_EQ(near->size(), 1u);
  EXPECT_EQ((*near)[0].first, kept_chunk);
  EXPECT_EQ((*near)[0].second, 0.0);
}

// The lost-event rescan and the start-up forgetting share one step: a
// document whose row names another path by the time its batch is deleted
// is passed over.
TEST_F(Reconcile, ForgettingPassesOverADocumentThatMovedMeanwhile) {
  write(root / "a.md", "Notes a.");
  write(root / "b.md", "Notes b.");
  scan(root);
  const Document a = *stored(root / "a.md"), b = *stored(root / "b.md");
  fs::remove(root / "a.md");
  fs::remove(root / "b.md");
  ASSERT_TRUE(db->update_document_path(b.id, (root / "elsewhere.md").string(), "elsewhere.md").ok());
  auto removed = forget_vanished_documents(
      *app, *db, manager.get(),
      {DocumentFile{a.id, a.file_path, a.file_type}, DocumentFile{b.id, b.file_path, b.file_type}},
      folder_prefix(root));
  EXPECT_EQ(removed, std::vector<std::string>{a.id});
  EXPECT_TRUE(db->get_document(b.id)->has_value());
  EXPECT_EQ(deleted_ids(), std::set<std::string>{a.id});
}

// --- the catch-up at start and the rescan after lost events forget alike ---

enum class Road { CatchUp, Rescan };

class BothRoads : public Reconcile, public ::testing::WithParamInterface<Road> {
 protected:
  // Compares the tree with the store by the road under test. False when it
  // did not end in time: its thread, waiting on itself, is left behind with
  // handles of its own.
  bool reconcile() {
    if (GetParam() == Road::CatchUp) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread worker([app = app, db = db, manager = manager, reset = watch(), folder = root.string(), done] {
        catch_up_watched_folders(app, {folder}, db, manager, reset);
        done->store(true);
      });
      return ended(worker, eventually([&] { return done->load(); }));
    }
    // What an overflow of the kernel's queue asks for.
    log::Capture cap;
    auto [tx, rx] = make_watch_channel();
    tx.link().set_roots({root});
    tx.link().request_rescan();
    std::thread worker([app = app, db = db, manager = manager, rx = std::move(rx)]() mutable {
      run_watch_event_processor(app, std::move(rx), db, manager);
    });
    const bool rescanned = eventually([&] { return count_lines(cap, "Rescan complete") == 1; });
    { EventSender closing = std::move(tx); }  // the processor ends with its channel
    return ended(worker, rescanned);
  }

  static bool ended(std::thread& worker, bool in_time) {
    if (in_time) {
      worker.join();
    } else {
      worker.detach();
    }
    return in_time;
  }
};

INSTANTIATE_TEST_SUITE_P(Roads, BothRoads, ::testing::Values(Road::CatchUp, Road::Rescan),
                         [](const ::testing::TestParamInfo<Road>& road) {
                           return road.param == Road::CatchUp ? "CatchUp" : "Rescan";
                         });

// A sub-folder at any depth that holds no file at all keeps every document
// under it; one that still holds a file forgets those whose file is gone,
// and so does a sub-folder that is itself gone.
TEST_P(BothRoads, AnEmptySubFolderAtAnyDepthKeepsItsDocuments) {
  const fs::path drive = root / "drive", deep = root / "a" / "b" / "mount", half = root / "half";
  const fs::path removed = root / "removed";
  write(root / "top.md", "Notes at the top.");
  for (const auto& f :
       {drive / "x.md", drive / "inner" / "y.md", deep / "z.md", half / "stays.md", half / "goes.md", removed / "r.md"})
    write(f, "Notes in " + f.string());
  scan(root);
  ASSERT_EQ(stored_paths().size(), 7u);
  // The drive's mount point empty, as when it is not mounted; a folder left
  // with only empty folders in it counts as empty too.
  fs::remove_all(drive);
  fs::create_directories(drive / "left-empty");
  fs::remove_all(deep);
  fs::create_directories(deep);
  fs::remove(half / "goes.md");
  fs::remove_all(removed);
  const std::string goes = stored(half / "goes.md")->id, r = stored(removed / "r.md")->id;

  log::Capture cap;
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(deleted_ids(), (std::set<std::string>{goes, r}));
  for (const auto& f : {drive / "x.md", drive / "inner" / "y.md", deep / "z.md", half / "stays.md"})
    EXPECT_TRUE(stored(f)) << f;
  EXPECT_EQ(count_lines(cap, "holds no file, its documents are kept"), 2);
  if (GetParam() == Road::Rescan) {
    EXPECT_EQ(count_lines(cap, "Rescan complete: 0 file(s) to ingest, 2 document(s) removed"), 1) << cap.text();
  }
}

// A watched sub-folder replaced by a link to its sibling, whose copy of a
// file went too: the two stored paths now name one file, whose lease is
// taken once, and both documents are forgotten.
TEST_P(BothRoads, TwoVanishedPathsNamingOneFileAreBothForgotten) {
  write(root / "a" / "x.txt", "Notes once in a.");
  write(root / "b" / "x.txt", "Notes once in b.");
  write(root / "b" / "y.txt", "Notes that stay in b.");
  scan(root);
  ASSERT_EQ(stored_paths().size(), 3u);
  const std::string in_a = stored(root / "a" / "x.txt")->id, in_b = stored(root / "b" / "x.txt")->id;
  fs::remove_all(root / "a");
  fs::remove(root / "b" / "x.txt");
  fs::create_directory_symlink(root / "b", root / "a");

  ASSERT_TRUE(reconcile()) << "the forgetting waits on its own lease";
  EXPECT_EQ(deleted_ids(), (std::set<std::string>{in_a, in_b}));
  EXPECT_EQ(stored_paths(), std::set<std::string>{(root / "b" / "y.txt").string()});
  EXPECT_EQ(manager->lease_users((root / "b" / "x.txt").string()), 0u);
}

}  // namespace
}  // namespace tessaryn::ingestion
