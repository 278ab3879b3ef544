// Opening, migrating, cleaning up, emptying and resetting the store, with
// and without sqlite-vec.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "database/refusal.h"
#include "storage/store_test_util.h"

namespace tessaryn::testing {
namespace {

const char* kTables[] = {"schema_version", "documents",     "chunks",  "chunks_fts",
                         "vec_chunks",     "conversations", "messages"};

// A document with two chunks and their vectors.
std::string seed_document(Database& db, const std::string& path, DocumentStatus status, unsigned seed) {
  Document d = make_document(path, status);
  EXPECT_TRUE(db.insert_document(d).ok());
  auto ids = db.insert_chunks({make_chunk(d.id, 0, "alpha beta gamma"), make_chunk(d.id, 1, "delta epsilon")});
  EXPECT_TRUE(ids.ok());
  if (ids.ok()) {
    auto st = db.insert_embeddings(*ids, {make_vector(seed), make_vector(seed + 1)});
    EXPECT_TRUE(st.ok()) << st.error().to_string();
  }
  return d.id;
}

TEST(StoreOpen, NewFileRunsEveryStepWithTheExtension) {
  TempDir dir;
  log::Capture cap;
  auto db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->extension_path(), resource_dir() / "resources" / "vec0.so");
  EXPECT_EQ(count_lines(cap, "INFO tessaryn_lib::database: sqlite-vec extension loaded successfully"), 1);
  for (int v = 1; v <= 6; ++v) {
    EXPECT_EQ(count_lines(cap, "tessaryn_lib::database::migrations: Running migration " + std::to_string(v)), 1);
  }
  EXPECT_EQ(count_lines(cap, "Database migrations complete"), 1);
  EXPECT_EQ(count_lines(cap, "Cleaned up"), 0);

  RawDb raw(dir / "tessaryn.db");
  for (const char* t : kTables) EXPECT_TRUE(raw.table_exists(t)) << t;
  EXPECT_EQ(raw.scalar("SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY version)"),
            "1,2,3,4,5,6");
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(fs::exists(dir / "tessaryn.db-wal"));
}

TEST(StoreOpen, CurrentFileRunsNoStep) {
  TempDir dir;
  ASSERT_TRUE(open_store(dir / "tessaryn.db"));
  log::Capture cap;
  ASSERT_TRUE(open_store(dir / "tessaryn.db"));
  EXPECT_EQ(count_lines(cap, "Running migration"), 0);
  EXPECT_EQ(count_lines(cap, "Database migrations complete"), 1);
}

// A store made before the full-text index kept prefix indexes: opening it
// rebuilds the index from the chunks once, and every search finds what it
// found before, with the same scores.
TEST(StoreOpen, OlderFullTextIndexIsRebuiltWithPrefixIndexes) {
  TempDir dir;
  const char* queries[] = {"alpha", "a*", "\"alpha beta\" OR al* OR be*", "delta OR eps*", "gam* OR the*"};
  std::vector<std::vector<ScoredChunkId>> before;
  {
    auto db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
    seed_document(*db, "/data/a.txt", DocumentStatus::Completed, 1);
    Document d = make_document("/data/b.txt");
    ASSERT_TRUE(db->insert_document(d).ok());
    ASSERT_TRUE(
        db->insert_chunks({make_chunk(d.id, 0, "the alpha and the omega"), make_chunk(d.id, 1, "alphabet")}).ok());
    // The table as the earlier schema declared it, filled as it was.
    RawDb raw(dir / "tessaryn.db");
    ASSERT_EQ(
        raw.exec(
            "DROP TABLE chunks_fts; CREATE VIRTUAL TABLE chunks_fts USING fts5(content, content='chunks', "
            "content_rowid='id', tokenize='porter unicode61'); "
            "INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild'); "
            "ALTER TABLE documents DROP COLUMN processing_attempts; DELETE FROM schema_version WHERE version >= 5"),
        "");
    for (const char* q : queries) before.push_back(*db->search_fts(q, 10));
  }
  log::Capture cap;
  auto db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(count_lines(cap, "Running migration 5"), 1);
  EXPECT_EQ(count_lines(cap, "Running migration 6"), 1);
  EXPECT_EQ(count_lines(cap, "Running migration"), 2);
  RawDb raw(dir / "tessaryn.db");
  EXPECT_NE(raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'chunks_fts'").value_or("").find("prefix='1 2 3'"),
            std::string::npos);
  EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
  for (std::size_t i = 0; i < std::size(queries); ++i) {
    EXPECT_FALSE(before[i].empty()) << queries[i];
    EXPECT_EQ(*db->search_fts(queries[i], 10), before[i]) << queries[i];
  }
  // The triggers still keep the new index.
  Document d = make_document("/data/c.txt");
  ASSERT_TRUE(db->insert_document(d).ok());
  ASSERT_TRUE(db->insert_chunks({make_chunk(d.id, 0, "zeta alphorn")}).ok());
  EXPECT_EQ(db->search_fts("zet*", 10)->size(), 1u);
  EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
}

TEST(StoreOpen, UnopenablePathFails) {
  TempDir dir;
  auto r = Database::open(dir / "missing" / "dir" / "tessaryn.db", resource_dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
}

// A file that cannot be opened, is no database or is damaged: the error
// names the store's file.
TEST(StoreOpen, ErrorsAboutTheFileNameIt) {
  TempDir dir;
  const fs::path missing = dir / "missing" / "dir" / "tessaryn.db";
  const fs::path junk = dir / "junk.db";
  std::ofstream(junk) << std::string(4096, 'x');
  for (const auto& [path, text] :
       {std::pair{missing, "unable to open database file"}, std::pair{junk, "file is not a database"}}) {
    auto r = Database::open(path, resource_dir());
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().to_string(), "Database error: " + std::string(text) + ": " + path.string());
  }
}

// The file at the store's path removed or replaced under an open store:
// found by a look at the path and at every commit; every write is refused
// with the error that names the file, reads go on, the listener hears of it
// once, and the next open takes what stands there.
TEST(StoreFile, RemovedOrReplacedFileRefusesEveryWrite) {
  const std::function<void(const fs::path&)> replacements[] = {
      [](const fs::path& p) { fs::remove(p); },
      [](const fs::path& p) {
        fs::copy_file(p, p.string() + ".copy");
        fs::rename(p.string() + ".copy", p);
      },
  };
  for (const auto& replace : replacements) {
    TempDir dir;
    const fs::path path = dir / "tessaryn.db";
    auto db = open_store(path);
    ASSERT_TRUE(db);
    std::vector<std::optional<AppError>> heard;
    db->on_write_refusal([&](const std::optional<AppError>& e) { heard.push_back(e); });
    const std::string kept = seed_document(*db, "/data/kept.txt", DocumentStatus::Completed, 1);
    EXPECT_TRUE(db->check_file().ok());
    EXPECT_FALSE(db->write_refusal());
    replace(path);

    const std::string replaced = "Database error: the store file " + path.string() +
                                 " was removed or replaced while the program ran; nothing more is written until the "
                                 "program starts again and opens what stands there";
    Status written = db->insert_document(make_document("/data/late.txt"));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().to_string(), replaced);
    EXPECT_FALSE(is_passing_refusal(written.error()));
    auto conversation = db->create_conversation("late");
    ASSERT_FALSE(conversation.ok());
    EXPECT_EQ(conversation.error().to_string(), replaced);
    for (Status refused : {db->check_file(), db->takes_writes()}) {
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().to_string(), replaced);
    }
    auto read = db->get_document(kept);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->has_value());
    ASSERT_TRUE(db->write_refusal());
    EXPECT_EQ(db->write_refusal()->to_string(), replaced);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]->to_string(), replaced);
    db.reset();

    auto again = open_store(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->write_refusal());
    EXPECT_TRUE(again->insert_document(make_document("/data/next.txt")).ok());
  }
}

// Store files that cannot be written at open: known at once, with the file,
// and every write is refused with the same text; nothing passes by itself.
TEST(StoreFile, ReadOnlyStoreIsKnownAtOpenAndNamesItsFile) {
  if (std::system("command -v chattr >/dev/null") != 0) GTEST_SKIP() << "chattr (package e2fsprogs) is not installed";
  TempDir dir;
  const fs::path path = dir / "tessaryn.db";
  ASSERT_TRUE(open_store(path));
  std::vector<fs::path> files;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (fs::exists(path.string() + suffix)) files.push_back(path.string() + suffix);
  }
  auto chattr = [&](const char* flag) {
    bool ok = true;
    for (const auto& f : files)
      ok = std::system(("chattr " + std::string(flag) + " '" + f.string() + "'").c_str()) == 0 && ok;
    return ok;
  };
  struct Undo {
    std::function<void()> f;
    ~Undo() { f(); }
  } undo{[&] { chattr("-i"); }};
  ASSERT_TRUE(chattr("+i"));
  auto db = open_store(path);
  ASSERT_TRUE(db);
  const std::string readonly = "Database error: attempt to write a readonly database: " + path.string();
  ASSERT_TRUE(db->write_refusal());
  EXPECT_EQ(db->write_refusal()->to_string(), readonly);
  Status written = db->insert_document(make_document("/data/a.txt"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().to_string(), readonly);
  EXPECT_FALSE(is_passing_refusal(written.error()));
  Status probe = db->takes_writes();
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().to_string(), readonly);
}

// Opening keeps what a previous run left unfinished, for the start to take
// up: nothing is written, nothing is removed.
TEST(StoreOpen, UnfinishedDocumentsAreKeptAtOpen) {
  TempDir dir;
  std::string busy;
  {
    auto db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
    seed_document(*db, "/data/done.txt", DocumentStatus::Completed, 1);
    busy = seed_document(*db, "/data/busy.txt", DocumentStatus::Processing, 10);
    ASSERT_TRUE(db->begin_processing(busy).ok());
    ASSERT_TRUE(db->insert_document(make_document("/data/waiting.txt", DocumentStatus::Pending)).ok());
  }
  log::Capture cap;
  auto db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(count_lines(cap, "Cleaned up"), 0);
  // What this run registers and begins before the list is read is its own
  // work, not the last run's.
  const Document own = make_document("/data/own.txt", DocumentStatus::Pending);
  ASSERT_TRUE(db->insert_document(own).ok());
  ASSERT_TRUE(db->begin_processing(own.id).ok());
  auto unfinished = db->list_unfinished_documents();
  ASSERT_TRUE(unfinished.ok());
  ASSERT_EQ(unfinished->size(), 2u);
  EXPECT_EQ((*unfinished)[0].id, busy);
  EXPECT_EQ((*unfinished)[0].status, DocumentStatus::Processing);
  EXPECT_EQ((*unfinished)[0].attempts, 1);
  EXPECT_EQ((*unfinished)[1].file_path, "/data/waiting.txt");
  EXPECT_EQ((*unfinished)[1].attempts, 0);
}

// The start's settlement of the unfinished documents: each of the three
// fates, what stays of the document and of its chunks, words and vectors,
// and the clean-up line counting the removed ones only.
TEST(StoreOpen, UnfinishedDocumentsAreSettledByTheirFate) {
  TempDir dir;
  auto db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);
  const std::string done = seed_document(*db, "/data/done.txt", DocumentStatus::Completed, 1);
  const std::string gone = seed_document(*db, "/data/gone.txt", DocumentStatus::Processing, 10);
  const std::string twice = seed_document(*db, "/data/twice.txt", DocumentStatus::Processing, 20);
  const std::string again = seed_document(*db, "/data/again.txt", DocumentStatus::Processing, 30);
  // Settled by another road meanwhile: left alone.
  const std::string finished = seed_document(*db, "/data/finished.txt", DocumentStatus::Completed, 40);

  log::Capture cap;
  UnfinishedPlan plan{{gone}, {twice}, {again, finished}};
  auto removed = db->settle_unfinished_documents(plan, "Ingestion was interrupted");
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(count_lines(cap, "INFO tessaryn_lib::database: Cleaned up 1 orphaned documents from previous session"), 1);

  EXPECT_FALSE(db->get_document(gone)->has_value());
  auto failed = db->get_document(twice);
  ASSERT_TRUE(failed.ok() && failed->has_value());
  EXPECT_EQ((*failed)->status, DocumentStatus::Failed);
  EXPECT_EQ((*failed)->error_message, "Ingestion was interrupted");
  auto pending = db->get_document(again);
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_EQ((*pending)->status, DocumentStatus::Pending);
  EXPECT_EQ((*db->get_document(finished))->status, DocumentStatus::Completed);
  for (const std::string& id : {gone, twice, again}) EXPECT_TRUE(db->get_chunks_for_document(id)->empty()) << id;
  EXPECT_EQ(db->get_chunks_for_document(done)->size(), 2u);
  EXPECT_EQ(db->get_chunks_for_document(finished)->size(), 2u);
  // Words and vectors of the three went with their chunks.
  EXPECT_EQ(db->search_fts("epsilon", 10)->size(), 2u);
  RawDb raw(dir / "tessaryn.db");
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM chunks"), 4);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vec_chunks"), 4);
  EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");

  log::Capture quiet;
  ASSERT_TRUE(db->settle_unfinished_documents(UnfinishedPlan{{again}, {}, {}}, "x").ok());
  EXPECT_FALSE(db->get_document(again)->has_value());
  ASSERT_TRUE(db->settle_unfinished_documents(UnfinishedPlan{}, "x").ok());
  EXPECT_EQ(count_lines(quiet, "Cleaned up 1 orphaned"), 1);
}

// Another process holds the write lock of a current store for longer than
// the store's own wait: opening writes nothing, so it opens at once and
// reads; the settlement is refused as a passing refusal until the lock goes.
TEST(StoreOpen, CurrentStoreOpensWhileAnotherProcessHoldsTheWriteLock) {
  TempDir dir;
  std::string busy;
  {
    auto db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
    busy = seed_document(*db, "/data/busy.txt", DocumentStatus::Processing, 10);
  }
  RawDb holder(dir / "tessaryn.db", false);
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), "");
  log::Capture cap;
  auto db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(count_lines(cap, "The schema update waits for the store"), 0);
  EXPECT_EQ(db->list_documents()->size(), 1u);
  auto refused = db->settle_unfinished_documents(UnfinishedPlan{{}, {}, {busy}}, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_passing_refusal(refused.error())) << refused.error().to_string();
  ASSERT_EQ(holder.exec("COMMIT"), "");
  EXPECT_TRUE(db->settle_unfinished_documents(UnfinishedPlan{{}, {}, {busy}}, "x").ok());
  EXPECT_EQ((*db->get_document(busy))->status, DocumentStatus::Pending);
}

// A store that needs its schema updated while another process holds the
// write lock past the store's own wait: the open waits for the lock to go,
// then migrates.
TEST(StoreOpen, MigrationWaitsForAStoreAnotherProcessHolds) {
  TempDir dir;
  {
    auto db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
  }
  {
    RawDb raw(dir / "tessaryn.db", false);
    ASSERT_EQ(raw.exec("ALTER TABLE documents DROP COLUMN processing_attempts; "
                       "DELETE FROM schema_version WHERE version = 6"),
              "");
  }
  RawDb holder(dir / "tessaryn.db", false);
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), "");
  log::Capture cap;
  // Held until the open has been seen waiting for it, however long the
  // store's own busy wait takes on this machine.
  std::thread release([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (count_lines(cap, "The schema update waits for the store") == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)holder.exec("COMMIT");
  });
  auto db = open_store(dir / "tessaryn.db");
  release.join();
  ASSERT_TRUE(db);
  EXPECT_GE(count_lines(cap, "The schema update waits for the store"), 1);
  EXPECT_EQ(count_lines(cap, "Running migration 6"), count_lines(cap, "The schema update waits for the store") + 1);
  RawDb raw(dir / "tessaryn.db", false);
  EXPECT_EQ(raw.count("SELECT MAX(version) FROM schema_version"), 6);
}

TEST(StoreOpen, WithoutTheExtensionEverythingButVectorsWorks) {
  TempDir dir;
  log::Capture cap;
  auto db = open_store(dir / "tessaryn.db", /*with_vec=*/false);
  ASSERT_TRUE(db);
  EXPECT_EQ(count_lines(cap, "WARN tessaryn_lib::database: Failed to load sqlite-vec extension: "), 1);
  EXPECT_EQ(count_lines(cap, "Vector search will be unavailable."), 1);
  EXPECT_EQ(count_lines(cap,
                        "WARN tessaryn_lib::database::migrations: Skipping vec_chunks table creation "
                        "(extension not loaded): no such module: vec0"),
            1);
  {
    RawDb raw(dir / "tessaryn.db", false);
    EXPECT_FALSE(raw.table_exists("vec_chunks"));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM schema_version"), 6);
  }

  Document d = make_document("/data/a.txt");
  ASSERT_TRUE(db->insert_document(d).ok());
  auto ids = db->insert_chunks({make_chunk(d.id, 0, "the running fox"), make_chunk(d.id, 1, "quiet night")});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(db->search_fts("run", 5)->size(), 1u);
  EXPECT_EQ(db->get_chunks_by_ids(*ids)->size(), 2u);
  auto conv = db->create_conversation("t");
  ASSERT_TRUE(conv.ok());
  EXPECT_TRUE(db->add_message(conv->id, Role::User, "q", {}).ok());
  EXPECT_EQ(db->get_stats()->total_chunks, 2);

  auto emb = db->insert_embeddings(*ids, {make_vector(1), make_vector(2)});
  ASSERT_FALSE(emb.ok());
  EXPECT_EQ(emb.error().kind(), ErrorKind::Database);
  auto vs = db->vector_search(make_vector(1), 5);
  ASSERT_FALSE(vs.ok());
  EXPECT_EQ(vs.error().to_string(), "Database error: no such table: vec_chunks");
  // Reading the source chunk's vector fails the same way: the caller hears of it.
  auto similar = db->find_similar_chunks((*ids)[0], 5);
  ASSERT_FALSE(similar.ok());
  EXPECT_EQ(similar.error().to_string(), "Database error: no such table: vec_chunks");
  EXPECT_FALSE(db->vector_cosine_distance((*ids)[0], (*ids)[1]).ok());

  // Clear-all fails on its first statement and deletes nothing.
  auto cleared = db->clear_all();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(db->get_stats()->total_documents, 1);

  // Deleting still works, with a warning about the vectors.
  ASSERT_TRUE(db->delete_document(d.id).ok());
  EXPECT_EQ(
      count_lines(cap, "WARN tessaryn_lib::database::queries: Failed to delete vector chunks for document " + d.id), 1);
  EXPECT_EQ(db->get_stats()->total_chunks, 0);
  db.reset();

  // The extension arriving later does not add the table; a reset from nothing does.
  auto again = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(again);
  EXPECT_FALSE(RawDb(dir / "tessaryn.db").table_exists("vec_chunks"));
  ASSERT_TRUE(again->hard_reset().ok());
  EXPECT_TRUE(RawDb(dir / "tessaryn.db").table_exists("vec_chunks"));
}

TEST(StoreReset, ClearAllEmptiesEveryTableAndKeepsIdsGrowing) {
  TempDir dir;
  auto db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);
  seed_document(*db, "/data/a.txt", DocumentStatus::Completed, 1);
  auto conv = db->create_conversation(std::nullopt);
  ASSERT_TRUE(db->add_message(conv->id, Role::User, "hello", {}).ok());
  const auto before = db->get_chunks_for_document(db->list_documents()->front().id)->back().id;

  ASSERT_TRUE(db->clear_all().ok());
  RawDb raw(dir / "tessaryn.db");
  for (const char* t : {"documents", "chunks", "vec_chunks", "conversations", "messages"}) {
    EXPECT_EQ(raw.count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
  EXPECT_TRUE(db->search_fts("alpha", 10)->empty());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM schema_version"), 6);

  Document d = make_document("/data/b.txt");
  ASSERT_TRUE(db->insert_document(d).ok());
  auto ids = db->insert_chunks({make_chunk(d.id, 0, "alpha again")});
  ASSERT_TRUE(ids.ok());
  EXPECT_GT((*ids)[0], before);
  auto hits = db->search_fts("alpha", 10);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].first, (*ids)[0]);
  // The store works as a new one: vectors stored and found, and a chunk
  // deleted takes its words with it.
  ASSERT_TRUE(db->insert_embeddings(*ids, {make_vector(7)}).ok());
  EXPECT_EQ(db->vector_search(make_vector(7), 5)->front().first, (*ids)[0]);
  ASSERT_TRUE(db->delete_document(d.id).ok());
  EXPECT_TRUE(db->search_fts("alpha", 10)->empty());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vec_chunks"), 0);
  EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
}

// A word no stemmer shortens, so the index holds it as written.
constexpr const char* kSecretWord = "zqxjvkwp";

// A library whose text, title, path and conversation carry the word, in
// enough chunks that the index writes several segments.
std::string seed_secret_library(Database& db) {
  Document d = make_document(std::string("/data/") + kSecretWord + ".txt");
  d.title = std::string("Notes on ") + kSecretWord;
  EXPECT_TRUE(db.insert_document(d).ok());
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<Chunk> chunks;
    for (int i = 0; i < 10; ++i) {
      const int index = batch * 10 + i;
      chunks.push_back(make_chunk(d.id, index,
                                  "chapter " + std::to_string(index) + " of the " + kSecretWord +
                                      " ledger, with words that vary " + std::to_string(index * 7919)));
    }
    auto ids = db.insert_chunks(chunks);
    EXPECT_TRUE(ids.ok());
    if (!ids.ok()) break;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < ids->size(); ++i) vectors.push_back(make_vector(static_cast<unsigned>(batch * 10 + i)));
    EXPECT_TRUE(db.insert_embeddings(*ids, vectors).ok());
  }
  auto conv = db.create_conversation(std::string("About ") + kSecretWord);
  EXPECT_TRUE(conv.ok());
  if (conv.ok()) {
    EXPECT_TRUE(db.add_message(conv->id, Role::User, std::string("what is ") + kSecretWord, {}).ok());
  }
  return d.id;
}

TEST(StoreReset, ClearAllLeavesNoTextOfTheOldLibraryInTheFiles) {
  for_each_secure_delete_default([] {
    TempDir dir;
    auto db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
    seed_secret_library(*db);
    const fs::path file = dir / "tessaryn.db", wal = dir / "tessaryn.db-wal";
    ASSERT_NE((file_bytes(file) + file_bytes(wal)).find(kSecretWord), std::string::npos);

    ASSERT_TRUE(db->clear_all().ok());
    // Read while the store is still open, as another program on the machine would.
    EXPECT_EQ(file_bytes(file).find(kSecretWord), std::string::npos) << "in " << file;
    EXPECT_EQ(file_bytes(wal).find(kSecretWord), std::string::npos) << "in " << wal;
    EXPECT_EQ(*db->get_stats(), IngestionStats{});
  });
}

// What a reset that stops part of the way leaves: everything as it was.
TEST(StoreReset, ClearAllThatFailsLeavesEverything) {
  struct Case {
    const char* name;
    // Sets the failure up on the file; returns what undoes it, if anything.
    std::function<std::function<void()>(RawDb&)> inject;
  };
  const Case cases[] = {
      {"a statement refused after the vectors and chunks went",
       [](RawDb& raw) -> std::function<void()> {
         EXPECT_EQ(raw.exec("CREATE TRIGGER refuse_reset BEFORE DELETE ON conversations "
                            "BEGIN SELECT RAISE(ABORT, 'reset refused'); END"),
                   "");
         return {};
       }},
      {"another program holding the write lock",
       [](RawDb& raw) -> std::function<void()> {
         EXPECT_EQ(raw.exec("BEGIN IMMEDIATE"), "");
         return [&raw] { EXPECT_EQ(raw.exec("ROLLBACK"), ""); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
    const std::string id = seed_secret_library(*db);
    const auto chunk_ids = [&] {
      std::vector<std::int64_t> out;
      const auto chunks = db->get_chunks_for_document(id);
      for (const Chunk& ch : *chunks) out.push_back(ch.id);
      return out;
    }();
    const IngestionStats before = *db->get_stats();

    RawDb raw(dir / "tessaryn.db");
    auto undo = c.inject(raw);
    EXPECT_FALSE(db->clear_all().ok());
    if (undo) undo();

    EXPECT_EQ(*db->get_stats(), before);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vec_chunks"), static_cast<long long>(chunk_ids.size()));
    EXPECT_EQ(db->vector_search(make_vector(3), 1)->front().first, chunk_ids[3]);
    EXPECT_EQ(db->search_fts(kSecretWord, 500)->size(), chunk_ids.size());
    EXPECT_EQ(db->list_conversations()->size(), 1u);
    EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
    // The full-text trigger is still there: a deletion takes the words along.
    EXPECT_EQ(raw.exec("DROP TRIGGER IF EXISTS refuse_reset"), "");
    ASSERT_TRUE(db->delete_document(id).ok());
    EXPECT_TRUE(db->search_fts(kSecretWord, 500)->empty());
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vec_chunks"), 0);
    EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
  }
}

TEST(StoreReset, HardResetStartsFromNothing) {
  TempDir dir;
  auto db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);
  seed_document(*db, "/data/a.txt", DocumentStatus::Completed, 1);

  log::Capture cap;
  ASSERT_TRUE(db->hard_reset().ok());
  EXPECT_EQ(count_lines(cap, "INFO tessaryn_lib::database: Performing hard database reset..."), 1);
  EXPECT_EQ(count_lines(cap, "INFO tessaryn_lib::database: Deleted: " + (dir / "tessaryn.db").string()), 1);
  EXPECT_EQ(count_lines(cap, "Hard database reset completed successfully"), 1);
  EXPECT_EQ(count_lines(cap, "Running migration"), 6);
  EXPECT_EQ(*db->get_stats(), IngestionStats{});

  RawDb raw(dir / "tessaryn.db");
  for (const char* t : kTables) EXPECT_TRUE(raw.table_exists(t)) << t;
  Document d = make_document("/data/b.txt");
  ASSERT_TRUE(db->insert_document(d).ok());
  EXPECT_EQ(db->insert_chunks({make_chunk(d.id, 0, "x")})->front(), 1);
}

TEST(StoreReset, FailedResetRefusesWorkUntilAResetSucceeds) {
  TempDir dir;
  const fs::path home = dir / "data";
  fs::create_directories(home);
  auto db = open_store(home / "tessaryn.db");
  ASSERT_TRUE(db);
  seed_document(*db, "/data/a.txt", DocumentStatus::Completed, 1);

  // The data directory disappears under the open store: the new file cannot be made.
  fs::rename(home, dir / "moved");
  auto reset = db->hard_reset();
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().kind(), ErrorKind::Database);
  auto list = db->list_documents();
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().to_string().find("Database unavailable after a failed reset"), std::string::npos);
  EXPECT_FALSE(db->insert_document(make_document("/data/b.txt")).ok());
  EXPECT_FALSE(db->create_conversation("x").ok());

  // A database path that cannot be deleted stops the reset with an I/O error.
  fs::create_directories(home / "tessaryn.db" / "blocker");
  reset = db->hard_reset();
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(db->get_stats().ok());

  fs::remove_all(home / "tessaryn.db");
  ASSERT_TRUE(db->hard_reset().ok());
  EXPECT_TRUE(db->list_documents()->empty());
  ASSERT_TRUE(db->insert_document(make_document("/data/b.txt")).ok());
  EXPECT_EQ(RawDb(home / "tessaryn.db").count("SELECT COUNT(*) FROM documents"), 1);
}

TEST(StoreStats, CountsByStatusAndSize) {
  TempDir dir;
  auto db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);
  auto empty = db->get_stats();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, IngestionStats{});

  seed_document(*db, "/data/a.txt", DocumentStatus::Completed, 1);
  for (auto [path, status] : {std::pair{"/data/b", DocumentStatus::Failed},
                              {"/data/c", DocumentStatus::Pending},
                              {"/data/d", DocumentStatus::Processing},
                              {"/data/e", DocumentStatus::Processing}}) {
    ASSERT_TRUE(db->insert_document(make_document(path, status)).ok());
  }
  auto s = db->get_stats();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (IngestionStats{5, 1, 1, 1, 2, 2, 5 * 1234}));
}

}  // namespace
}  // namespace tessaryn::testing
