// A writer killed mid-transaction leaves a sound file: no half-written
// document survives the next open. A damaged file is never read as an
// empty library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "database/sqlite_util.h"
#include "storage/store_test_util.h"
#include "support/damaged_store.h"

namespace tessaryn::testing {
namespace {

constexpr int kChunksPerDocument = 150;

// Ingests documents the way the pipeline does, reporting each step on `out`,
// until it is killed.
[[noreturn]] void writer(const fs::path& db_path, int out, int round) {
  auto opened = Database::open(db_path, resource_dir());
  if (!opened.ok()) ::_exit(2);
  auto db = opened.value();
  std::string filler(800, 'x');
  for (int n = 0;; ++n) {
    Document d = make_document("/round" + std::to_string(round) + "/doc" + std::to_string(n), DocumentStatus::Pending);
    d.metadata = {{"expected_chunks", kChunksPerDocument}};
    if (!db->insert_document(d).ok()) ::_exit(3);
    if (!db->update_document_status(d.id, DocumentStatus::Processing).ok()) ::_exit(3);
    std::vector<Chunk> chunks;
    for (int i = 0; i < kChunksPerDocument; ++i) {
      chunks.push_back(
          make_chunk(d.id, i, "word" + std::to_string(i) + " round" + std::to_string(round) + " " + filler));
    }
    (void)!::write(out, "c", 1);
    auto ids = db->insert_chunks(chunks);
    if (!ids.ok()) ::_exit(4);
    std::vector<std::vector<float>> vecs;
    for (int i = 0; i < kChunksPerDocument; ++i) vecs.push_back(make_vector(static_cast<unsigned>(n * 1000 + i)));
    (void)!::write(out, "v", 1);
    if (!db->insert_embeddings(*ids, vecs).ok()) ::_exit(5);
    if (!db->update_document_status(d.id, DocumentStatus::Completed).ok()) ::_exit(6);
    (void)!::write(out, "d", 1);
  }
}

TEST(StoreReliability, KilledWriterLeavesNoHalfDocument) {
  TempDir dir;
  const fs::path db_path = dir / "tessaryn.db";
  ASSERT_TRUE(open_store(db_path));

  // Kill points: inside the chunk transaction, inside the vector
  // transaction, and a little after a document completed.
  const struct {
    char after;
    int occurrence;
    int delay_us;
  } rounds[] = {{'c', 2, 2000}, {'v', 2, 1500}, {'d', 1, 300}, {'c', 3, 0}, {'v', 1, 4000}};

  long long completed_total = 0;
  for (int round = 0; round < static_cast<int>(std::size(rounds)); ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(db_path, fds[1], round);
    }
    ::close(fds[1]);
    int seen = 0, completed = 0;
    char c;
    while (::read(fds[0], &c, 1) == 1) {
      completed += c == 'd';
      if (c == rounds[round].after && ++seen == rounds[round].occurrence) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rounds[round].delay_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << WEXITSTATUS(status) << " in round " << round;
    completed_total += completed;

    // The next start settles the unfinished document: its file was never
    // there, so it goes with whatever it had stored.
    auto db = open_store(db_path);
    ASSERT_TRUE(db);
    auto unfinished = db->list_unfinished_documents();
    ASSERT_TRUE(unfinished.ok());
    UnfinishedPlan plan;
    for (const auto& u : *unfinished) plan.removed.push_back(u.id);
    ASSERT_TRUE(db->settle_unfinished_documents(plan, "Ingestion was interrupted").ok());
    RawDb raw(db_path);
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok") << "round " << round;
    EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "") << "round " << round;
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM documents WHERE status <> 'completed'"), 0);
    EXPECT_GE(raw.count("SELECT COUNT(*) FROM documents"), completed_total);

    auto docs = db->list_documents();
    ASSERT_TRUE(docs.ok());
    for (const auto& d : *docs) {
      const std::string q = "SELECT COUNT(*) FROM chunks WHERE document_id = '" + d.id + "'";
      EXPECT_EQ(raw.count(q), kChunksPerDocument) << d.file_path;
      EXPECT_EQ(
          raw.count("SELECT COUNT(*) FROM vec_chunks WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id = '" +
                    d.id + "')"),
          kChunksPerDocument)
          << d.file_path;
    }
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vec_chunks"), raw.count("SELECT COUNT(*) FROM chunks"));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM chunks WHERE document_id NOT IN (SELECT id FROM documents)"), 0);
    const auto round_words = db->search_fts("round" + std::to_string(round), 100000);
    ASSERT_TRUE(round_words.ok());
    EXPECT_EQ(static_cast<long long>(round_words->size()),
              raw.count("SELECT COUNT(*) FROM documents WHERE file_path LIKE '/round" + std::to_string(round) + "/%'") *
                  kChunksPerDocument);
  }
  EXPECT_GT(completed_total, 0);
}

// Pages of a table overwritten while the store is open: every listing of
// that table fails with the store's error rather than answering with what
// it read before the damage, possibly nothing; and a store whose documents
// cannot be read does not open again, naming its file.
TEST(DamagedStore, ListingsFailAndTheNextOpenNamesTheFile) {
  struct Listing {
    const char* name;
    std::function<Status(Database&)> run;
  };
  struct Case {
    const char* table;
    std::vector<Listing> listings;
    bool next_open_fails;
  };
  std::string doc_id, hash, conversation_id;
  auto status_of = [](const auto& result) -> Status {
    if (!result.ok()) return result.error();
    return {};
  };
  const Case cases[] = {
      {"documents",
       {{"list_documents", [&](Database& db) { return status_of(db.list_documents()); }},
        {"list_document_files", [&](Database& db) { return status_of(db.list_document_files()); }},
        {"get_documents_by_hash", [&](Database& db) { return status_of(db.get_documents_by_hash(hash)); }},
        {"documents_without_vectors", [&](Database& db) { return status_of(db.documents_without_vectors()); }}},
       true},
      {"chunks",
       {{"get_chunks_for_document", [&](Database& db) { return status_of(db.get_chunks_for_document(doc_id)); }},
        {"get_chunks_without_vectors", [&](Database& db) { return status_of(db.get_chunks_without_vectors(doc_id)); }}},
       false},
      {"conversations",
       {{"list_conversations", [&](Database& db) { return status_of(db.list_conversations()); }}},
       false},
      {"messages",
       {{"get_messages", [&](Database& db) { return status_of(db.get_messages(conversation_id)); }}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    const fs::path file = dir / "tessaryn.db";
    auto db = open_store(file);
    ASSERT_TRUE(db);
    // Enough of each that every table spans several pages.
    const std::string words(300, 'w');
    for (int i = 0; i < 60; ++i) {
      Document d = make_document("/data/library/note-" + std::to_string(i) + ".txt");
      d.title += " " + words;
      ASSERT_TRUE(db->insert_document(d).ok());
      doc_id = d.id;
      hash = d.file_hash;
    }
    std::vector<Chunk> chunks;
    for (int i = 0; i < 40; ++i) chunks.push_back(make_chunk(doc_id, i, "chunk " + std::to_string(i) + " " + words));
    ASSERT_TRUE(db->insert_chunks(chunks).ok());
    auto conv = db->create_conversation(std::string("About the notes"));
    ASSERT_TRUE(conv.ok());
    conversation_id = conv->id;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->add_message(conversation_id, Role::User, words, {}).ok());
    for (const Listing& l : c.listings) ASSERT_TRUE(l.run(*db).ok()) << l.name;

    ASSERT_EQ(damage_table_pages(file, c.table), "");
    for (const Listing& l : c.listings) {
      const Status listed = l.run(*db);
      ASSERT_FALSE(listed.ok()) << l.name;
      EXPECT_EQ(listed.error().kind(), ErrorKind::Database) << l.name << ": " << listed.error().to_string();
    }

    db.reset();
    auto reopened = Database::open(file, resource_dir());
    EXPECT_EQ(!reopened.ok(), c.next_open_fails);
    if (!reopened.ok()) {
      EXPECT_EQ(reopened.error().kind(), ErrorKind::Database);
      EXPECT_NE(reopened.error().message().find("malformed"), std::string::npos) << reopened.error().to_string();
      EXPECT_NE(reopened.error().message().find(file.string()), std::string::npos) << reopened.error().to_string();
    }
  }
}

// Statements are kept for reuse: one taken again starts from its first row
// with no parameter bound, two of the same text can be open at once, and a
// connection closes with its kept statements.
TEST(StoreStatements, AKeptStatementStartsAfresh) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_TRUE(sql::exec(db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2), (3);").ok());
  const char* text = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  auto first_row = [](sql::Stmt& st) -> std::optional<std::int64_t> {
    auto row = st.step();
    if (!row.ok() || !*row) return std::nullopt;
    return st.i64(0);
  };
  {
    auto st = sql::Stmt::prepare(db, text);
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, std::int64_t{2}).ok());
    EXPECT_EQ(first_row(*st), 2);  // left in the middle of its rows
  }
  {
    auto again = sql::Stmt::prepare(db, text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(first_row(*again), std::nullopt);  // x >= NULL: the old binding is gone
    again->reset();
    ASSERT_TRUE(again->bind(1, std::int64_t{1}).ok());
    auto other = sql::Stmt::prepare(db, text);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->bind(1, std::int64_t{3}).ok());
    EXPECT_EQ(first_row(*again), 1);
    EXPECT_EQ(first_row(*other), 3);
  }
  sql::close(db);
}

}  // namespace
}  // namespace tessaryn::testing
