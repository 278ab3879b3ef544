// Document rows: insert, lookups, listing, updates, deletion, path lookup form.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "database/vector_scan.h"
#include "storage/store_test_util.h"

namespace tessaryn::testing {
namespace {

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
  }
  TempDir dir;
  std::shared_ptr<Database> db;
};

TEST_F(Documents, InsertedDocumentReadsBackWithStoredDates) {
  Document d = make_document("/data/a.txt", DocumentStatus::Pending);
  d.metadata = {{"source", "test"}, {"n", 2}};
  d.error_message = "not written";
  ASSERT_TRUE(db->insert_document(d).ok());

  auto got = db->get_document(d.id);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  const Document& r = **got;
  EXPECT_EQ(r.title, d.title);
  EXPECT_EQ(r.file_path, d.file_path);
  EXPECT_EQ(r.file_type, DocumentType::Text);
  EXPECT_EQ(r.file_size, 1234);
  EXPECT_EQ(r.mime_type, "text/plain");
  EXPECT_EQ(r.status, DocumentStatus::Pending);
  EXPECT_FALSE(r.ingested_at.has_value());
  EXPECT_FALSE(r.error_message.has_value());
  EXPECT_EQ(r.metadata, d.metadata);
  EXPECT_EQ(r.created_at, r.updated_at);
  RawDb raw(dir / "tessaryn.db");
  EXPECT_EQ(format_datetime(r.created_at),
            raw.scalar("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', created_at) FROM documents"));
  EXPECT_EQ(raw.scalar("SELECT metadata FROM documents"), R"({"n":2,"source":"test"})");

  EXPECT_EQ(db->get_document_by_hash(d.file_hash)->value().id, d.id);
  EXPECT_FALSE(db->get_document_by_hash("nope")->has_value());
  EXPECT_FALSE(db->get_document("nope")->has_value());
}

// Every document of one content, oldest first; every document's place.
TEST_F(Documents, AllOfOneContentAndEveryPlace) {
  Document a = make_document("/data/a.txt", DocumentStatus::Completed);
  Document b = make_document("/data/b.txt", DocumentStatus::Pending);
  Document c = make_document("/data/c.png", DocumentStatus::Completed);
  b.file_hash = a.file_hash;
  c.file_hash = "other";
  c.file_type = DocumentType::Screenshot;
  for (const auto* d : {&a, &b, &c}) ASSERT_TRUE(db->insert_document(*d).ok());

  auto same = db->get_documents_by_hash(a.file_hash);
  ASSERT_TRUE(same.ok());
  ASSERT_EQ(same->size(), 2u);
  EXPECT_EQ((*same)[0].id, a.id);
  EXPECT_EQ((*same)[1].id, b.id);
  EXPECT_TRUE(db->get_documents_by_hash("nope")->empty());

  auto files = db->list_document_files();
  ASSERT_TRUE(files.ok());
  std::map<std::string, std::pair<std::string, DocumentType>> by_id;
  for (const auto& f : *files) by_id[f.id] = {f.file_path, f.file_type};
  EXPECT_EQ(by_id, (std::map<std::string, std::pair<std::string, DocumentType>>{
                       {a.id, {"/data/a.txt", DocumentType::Text}},
                       {b.id, {"/data/b.txt", DocumentType::Text}},
                       {c.id, {"/data/c.png", DocumentType::Screenshot}}}));
}

TEST_F(Documents, StatusChangesStampAndClear) {
  Document d = make_document("/data/a.txt", DocumentStatus::Pending);
  ASSERT_TRUE(db->insert_document(d).ok());
  RawDb raw(dir / "tessaryn.db");

  ASSERT_TRUE(db->update_document_status(d.id, DocumentStatus::Completed).ok());
  auto r = db->get_document(d.id)->value();
  EXPECT_EQ(r.status, DocumentStatus::Completed);
  ASSERT_TRUE(r.ingested_at.has_value());

  raw.exec("UPDATE documents SET ingested_at = '2025-03-01 09:30:00'");
  ASSERT_TRUE(db->update_document_status(d.id, DocumentStatus::Failed, "boom").ok());
  r = db->get_document(d.id)->value();
  EXPECT_EQ(r.status, DocumentStatus::Failed);
  EXPECT_EQ(r.error_message, "boom");
  EXPECT_EQ(format_datetime(*r.ingested_at), "2025-03-01T09:30:00Z");

  ASSERT_TRUE(db->update_document_status(d.id, DocumentStatus::Processing).ok());
  r = db->get_document(d.id)->value();
  EXPECT_FALSE(r.error_message.has_value());
  EXPECT_TRUE(r.ingested_at.has_value());

  ASSERT_TRUE(db->update_document_status("unknown-id", DocumentStatus::Completed).ok());
}

TEST_F(Documents, TitlePathAndMetadataUpdates) {
  Document d = make_document("/data/a.txt");
  ASSERT_TRUE(db->insert_document(d).ok());
  RawDb raw(dir / "tessaryn.db");
  raw.exec("UPDATE documents SET updated_at = '2000-01-01 00:00:00'");

  ASSERT_TRUE(db->update_document_title(d.id, "New title").ok());
  auto r = db->get_document(d.id)->value();
  EXPECT_EQ(r.title, "New title");
  EXPECT_NE(format_datetime(r.updated_at), "2000-01-01T00:00:00Z");

  ASSERT_TRUE(db->update_document_path(d.id, "/other//b.txt", "b.txt").ok());
  r = db->get_document(d.id)->value();
  EXPECT_EQ(r.file_path, "/other//b.txt");  // stored as passed
  EXPECT_EQ(r.title, "b.txt");

  ASSERT_TRUE(db->update_document_metadata(d.id, {{"content_category", "work"}}).ok());
  EXPECT_EQ(raw.scalar("SELECT metadata FROM documents"), R"({"content_category":"work"})");
  EXPECT_EQ(db->get_document(d.id)->value().metadata["content_category"], "work");

  for (auto st : {db->update_document_title("x", "t"), db->update_document_path("x", "/p", "t"),
                  db->update_document_metadata("x", nlohmann::json::object()), db->delete_document("x")}) {
    EXPECT_TRUE(st.ok());
  }
  EXPECT_EQ(db->list_documents()->size(), 1u);
}

TEST_F(Documents, ListingIsNewestFirstAndSkipsUnreadableRows) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Document d = make_document("/data/" + std::to_string(i));
    ids.push_back(d.id);
    ASSERT_TRUE(db->insert_document(d).ok());
  }
  RawDb raw(dir / "tessaryn.db");
  raw.exec("UPDATE documents SET updated_at = '2025-01-0' || (CASE id WHEN '" + ids[0] + "' THEN 3 WHEN '" + ids[1] +
           "' THEN 1 ELSE 2 END) || ' 00:00:00'");
  auto list = db->list_documents();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, ids[0]);
  EXPECT_EQ((*list)[1].id, ids[2]);
  EXPECT_EQ((*list)[2].id, ids[1]);

  // A size that is text cannot be read: left out of the list, an error alone.
  raw.exec("UPDATE documents SET file_size = 'big' WHERE id = '" + ids[2] + "'");
  EXPECT_EQ(db->list_documents()->size(), 2u);
  auto one = db->get_document(ids[2]);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind(), ErrorKind::Database);

  // Unreadable metadata and dates do not fail a row.
  log::Capture cap;
  raw.exec("UPDATE documents SET metadata = 'not json', created_at = 'soon', ingested_at = 'never' WHERE id = '" +
           ids[0] + "'");
  auto r = db->get_document(ids[0]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->metadata, nlohmann::json::object());
  EXPECT_FALSE((*r)->ingested_at.has_value());
  EXPECT_LT(utc_now() - (*r)->created_at, std::chrono::minutes(1));
  EXPECT_EQ(
      count_lines(cap, "WARN tessaryn_lib::database::queries: Failed to parse document metadata, using empty object: "),
      1);

  // Unknown stored enumeration texts fall back.
  raw.exec("UPDATE documents SET file_type = 'Markdown', status = 'done' WHERE id = '" + ids[1] + "'");
  auto m = db->get_document(ids[1])->value();
  EXPECT_EQ(m.file_type, DocumentType::Markdown);
  EXPECT_EQ(m.status, DocumentStatus::Pending);
}

TEST_F(Documents, ConstraintsRejectDuplicates) {
  Document d = make_document("/data/a.txt");
  ASSERT_TRUE(db->insert_document(d).ok());
  Document same_path = make_document("/data/a.txt");
  auto r = db->insert_document(same_path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Database error: UNIQUE constraint failed: documents.file_path");
  Document same_id = make_document("/data/b.txt");
  same_id.id = d.id;
  EXPECT_FALSE(db->insert_document(same_id).ok());
  EXPECT_EQ(db->list_documents()->size(), 1u);
}

TEST_F(Documents, DeleteRemovesChunksWordsAndVectors) {
  Document d = make_document("/data/a.txt");
  Document keep = make_document("/data/b.txt");
  ASSERT_TRUE(db->insert_document(d).ok());
  ASSERT_TRUE(db->insert_document(keep).ok());
  auto ids = db->insert_chunks({make_chunk(d.id, 0, "zebra stripes"), make_chunk(d.id, 1, "zebra herd")});
  auto kept = db->insert_chunks({make_chunk(keep.id, 0, "zebra alone")});
  ASSERT_TRUE(ids.ok() && kept.ok());
  ASSERT_TRUE(db->insert_embeddings(*ids, {make_vector(1), make_vector(2)}).ok());
  ASSERT_TRUE(db->insert_embeddings(*kept, {make_vector(3)}).ok());

  log::Capture cap;
  ASSERT_TRUE(db->delete_document(d.id).ok());
  EXPECT_EQ(count_lines(cap, "DEBUG tessaryn_lib::database::queries: Deleted 2 vector chunks for document " + d.id), 1);
  EXPECT_FALSE(db->get_document(d.id)->has_value());
  EXPECT_TRUE(db->get_chunks_for_document(d.id)->empty());
  auto fts = db->search_fts("zebra", 10);
  ASSERT_EQ(fts->size(), 1u);
  EXPECT_EQ((*fts)[0].first, (*kept)[0]);
  auto near = db->vector_search(make_vector(1), 10);
  ASSERT_EQ(near->size(), 1u);
  EXPECT_EQ((*near)[0].first, (*kept)[0]);
  RawDb raw(dir / "tessaryn.db");
  EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
}

// The chunks found by the word "zebra" and near the first test vector are
// exactly the kept ones.
void expect_found_only(Database& store, const std::vector<std::int64_t>& kept_chunks) {
  auto fts = store.search_fts("zebra", 10);
  ASSERT_TRUE(fts.ok());
  std::vector<std::int64_t> hits;
  for (const auto& [id, score] : *fts) hits.push_back(id);
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, kept_chunks);
  auto near = store.vector_search(make_vector(1), 10);
  ASSERT_TRUE(near.ok());
  hits.clear();
  for (const auto& [id, distance] : *near) hits.push_back(id);
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, kept_chunks);
}

// Several documents in one operation, each with its chunks, words and
// vectors; a listed document whose row now names another path, and one
// that is gone already, are passed over.
TEST_F(Documents, DeleteSeveralRemovesOnlyRowsThatStillNameTheirPath) {
  Document a = make_document("/data/a.txt"), b = make_document("/data/b.txt"), moved = make_document("/data/m.txt");
  Document keep = make_document("/data/k.txt");
  std::vector<std::int64_t> kept_chunks;
  unsigned seed = 1;
  for (const auto* d : {&a, &b, &moved, &keep}) {
    ASSERT_TRUE(db->insert_document(*d).ok());
    auto ids = db->insert_chunks({make_chunk(d->id, 0, "zebra stripes"), make_chunk(d->id, 1, "zebra herd")});
    ASSERT_TRUE(ids.ok());
    ASSERT_TRUE(db->insert_embeddings(*ids, {make_vector(seed), make_vector(seed + 1)}).ok());
    seed += 2;
    if (d == &moved || d == &keep) kept_chunks.insert(kept_chunks.end(), ids->begin(), ids->end());
  }
  ASSERT_TRUE(db->update_document_path(moved.id, "/data/elsewhere.txt", "elsewhere.txt").ok());

  const std::vector<DocumentFile> listed = {
      {a.id, a.file_path, a.file_type},
      {moved.id, moved.file_path, moved.file_type},
      {"gone-already", "/data/gone.txt", DocumentType::Text},
      {b.id, b.file_path, b.file_type},
  };
  auto removed = db->delete_documents(listed);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_EQ(*removed, (std::vector<std::string>{a.id, b.id}));
  for (const auto* d : {&a, &b}) {
    EXPECT_FALSE(db->get_document(d->id)->has_value());
    EXPECT_TRUE(db->get_chunks_for_document(d->id)->empty());
  }
  EXPECT_TRUE(db->get_document(moved.id)->has_value());
  expect_found_only(*db, kept_chunks);
  RawDb raw(dir / "tessaryn.db");
  EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
  EXPECT_TRUE(db->delete_documents({})->empty());
}

// The vector of each chunk as the table gives it, in hex.
std::map<std::int64_t, std::string> stored_vectors_of(RawDb& raw, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, std::string> out;
  for (std::int64_t id : ids)
    out[id] = raw.scalar("SELECT hex(embedding) FROM vec_chunks WHERE chunk_id = " + std::to_string(id)).value_or("");
  return out;
}

// A batch that holds most of the store's chunks goes by making the vector
// table and the full-text index again; one that holds few, row by row.
// Either way the same rows go, a row that now names another path stays,
// and what is kept is as it was: its vectors byte for byte, its words, its
// triggers, the chunk id counter.
TEST_F(Documents, DeleteSeveralKeepsTheRestWholeWhetherFewOrMostGo) {
  for_each_secure_delete_default([&] {
    for (const int gone : {1, 6}) {
      SCOPED_TRACE(gone);
      TempDir here;
      auto store = open_store(here / "tessaryn.db");
      ASSERT_TRUE(store);
      Document moved = make_document("/data/moved.txt"), keep = make_document("/data/keep.txt");
      std::vector<Document> going;
      for (int i = 0; i < gone; ++i) going.push_back(make_document("/data/gone-" + std::to_string(i) + ".txt"));
      std::vector<std::int64_t> kept_chunks, all_chunks;
      unsigned seed = 1;
      std::vector<const Document*> all;
      for (const auto& d : going) all.push_back(&d);
      all.push_back(&moved);
      all.push_back(&keep);
      for (const auto* d : all) {
        ASSERT_TRUE(store->insert_document(*d).ok());
        const bool stays = d == &moved || d == &keep;
        // What goes fills pages of its own, which are not all taken again.
        std::string neck;
        for (int i = 0; i < 400; ++i) neck += "giraffe neck ";
        auto ids = store->insert_chunks({make_chunk(d->id, 0, stays ? "zebra stripes" : "zebra giraffe"),
                                         make_chunk(d->id, 1, stays ? "zebra herd" : neck)});
        ASSERT_TRUE(ids.ok());
        ASSERT_TRUE(store->insert_embeddings(*ids, {make_vector(seed), make_vector(seed + 1)}).ok());
        seed += 2;
        all_chunks.insert(all_chunks.end(), ids->begin(), ids->end());
        if (stays) kept_chunks.insert(kept_chunks.end(), ids->begin(), ids->end());
      }
      ASSERT_TRUE(store->update_document_path(moved.id, "/data/elsewhere.txt", "elsewhere.txt").ok());
      std::vector<DocumentFile> listed = {{moved.id, moved.file_path, moved.file_type}};
      for (const auto& d : going) listed.push_back({d.id, d.file_path, d.file_type});
      std::vector<DocumentFile> only_going(listed.begin() + 1, listed.end());
      EXPECT_EQ(*store->hold_most_chunks(only_going), gone > 1);
      RawDb raw(here / "tessaryn.db");
      const auto vectors_before = stored_vectors_of(raw, kept_chunks);
      const std::string schema = "SELECT type, name, sql FROM sqlite_schema WHERE tbl_name = 'chunks' ORDER BY name";
      const std::string kept_rows =
          "SELECT * FROM chunks WHERE document_id IN ('" + moved.id + "', '" + keep.id + "') ORDER BY id";
      const std::string schema_before = raw.rows(schema), rows_before = raw.rows(kept_rows);

      auto removed = store->delete_documents(listed);
      ASSERT_TRUE(removed.ok()) << removed.error().to_string();
      std::vector<std::string> expected;
      for (const auto& d : going) expected.push_back(d.id);
      EXPECT_EQ(*removed, expected);
      for (const auto& d : going) {
        EXPECT_FALSE(store->get_document(d.id)->has_value());
        EXPECT_TRUE(store->get_chunks_for_document(d.id)->empty());
      }
      EXPECT_TRUE(store->get_document(moved.id)->has_value());
      EXPECT_EQ(stored_vectors_of(raw, kept_chunks), vectors_before);
      EXPECT_EQ(raw.count("SELECT count(*) FROM vec_chunks_rowids"), static_cast<long long>(kept_chunks.size()));
      EXPECT_TRUE(vec_scan::declared_as_the_schema_does(raw.get()));
      // Made again, the table holds the kept vectors from its first slot on.
      EXPECT_EQ(raw.count("SELECT max(chunk_offset) FROM vec_chunks_rowids"), gone > 1 ? 3 : 2 * gone + 3);
      EXPECT_TRUE(store->search_fts("giraffe", 10)->empty());
      expect_found_only(*store, kept_chunks);
      EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
      EXPECT_EQ(raw.rows(schema), schema_before);
      EXPECT_EQ(raw.rows(kept_rows), rows_before);
      EXPECT_EQ(raw.count("SELECT count(*) FROM chunks"), static_cast<long long>(kept_chunks.size()));
      EXPECT_EQ(raw.exec("PRAGMA foreign_key_check"), "");
      if (gone > 1) {
        // Made again, no word of what went is left in the file.
        ASSERT_EQ(raw.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "");
        EXPECT_EQ(file_bytes(here / "tessaryn.db").find("giraffe"), std::string::npos);
      }

      // The counter goes on past the deleted ids, and the delete trigger is
      // back: a kept document deleted afterwards takes its words with it.
      auto next = store->insert_chunks({make_chunk(keep.id, 2, "okapi")});
      ASSERT_TRUE(next.ok());
      EXPECT_GT(next->front(), *std::max_element(all_chunks.begin(), all_chunks.end()));
      ASSERT_TRUE(store->delete_document(keep.id).ok());
      EXPECT_TRUE(store->search_fts("okapi", 10)->empty());
      EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
    }
  });
}

// A batch that fails part way leaves everything as it was, the indexes
// made again included.
TEST_F(Documents, DeleteSeveralThatFailsChangesNothing) {
  for (const int gone : {1, 6}) {
    SCOPED_TRACE(gone);
    TempDir here;
    auto store = open_store(here / "tessaryn.db");
    ASSERT_TRUE(store);
    std::vector<Document> docs;
    for (int i = 0; i < 7; ++i) docs.push_back(make_document("/data/d-" + std::to_string(i) + ".txt"));
    std::vector<std::int64_t> chunk_ids;
    for (unsigned i = 0; i < docs.size(); ++i) {
      ASSERT_TRUE(store->insert_document(docs[i]).ok());
      auto ids = store->insert_chunks({make_chunk(docs[i].id, 0, "zebra " + std::to_string(i))});
      ASSERT_TRUE(ids.ok());
      ASSERT_TRUE(store->insert_embeddings(*ids, {make_vector(i + 1)}).ok());
      chunk_ids.push_back(ids->front());
    }
    RawDb raw(here / "tessaryn.db");
    const auto vectors_before = stored_vectors_of(raw, chunk_ids);
    // The last listed document cannot be deleted.
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON documents WHEN old.id = '" +
                       docs[static_cast<std::size_t>(gone - 1)].id + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              "");
    std::vector<DocumentFile> listed;
    for (int i = 0; i < gone; ++i) {
      const auto& d = docs[static_cast<std::size_t>(i)];
      listed.push_back({d.id, d.file_path, d.file_type});
    }
    EXPECT_FALSE(store->delete_documents(listed).ok());
    EXPECT_EQ(store->count_documents().value_or(0), 7);
    EXPECT_EQ(stored_vectors_of(raw, chunk_ids), vectors_before);
    EXPECT_EQ(store->search_fts("zebra", 10)->size(), 7u);
    EXPECT_TRUE(raw.table_exists("chunks_ad"));
    EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
  }
}

// The mark "waits for vectors" (completed, and the first chunk has no
// vector) as the vector table itself answers it, in the order the start
// asks for them: oldest first.
std::vector<std::string> pending_as_the_table_answers(RawDb& raw) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw.get(),
                               "SELECT id FROM documents WHERE status = 'completed' AND COALESCE((SELECT NOT EXISTS "
                               "(SELECT 1 FROM vec_chunks WHERE vec_chunks.chunk_id = chunks.id) FROM chunks WHERE "
                               "chunks.document_id = documents.id ORDER BY chunks.id LIMIT 1), 0) "
                               "ORDER BY created_at, rowid",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw.get());
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return out;
}

// A library with every kind of document: its marks in the list, one by one
// and at the start are the vector table's answer, whether the store reads
// them from the table's own row table (its layout the one known) or, where
// the table is declared otherwise or its row table laid out otherwise, asks
// the table.
TEST(WaitingForVectors, MarksAreTheVectorTablesAnswer) {
  enum class Layout { Known, TableDeclaredOtherwise, RowTableOtherwise };
  for (const Layout layout : {Layout::Known, Layout::TableDeclaredOtherwise, Layout::RowTableOtherwise}) {
    SCOPED_TRACE(static_cast<int>(layout));
    TempDir dir;
    if (layout == Layout::TableDeclaredOtherwise) {
      std::ofstream(dir / "tessaryn.db").close();
      RawDb before(dir / "tessaryn.db");
      ASSERT_EQ(before.exec("CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id INTEGER PRIMARY KEY, "
                            "embedding float[768])"),
                "");
    }
    auto db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
    RawDb raw(dir / "tessaryn.db");

    struct Case {
      const char* name;
      DocumentStatus status;
      int chunks;
      std::vector<int> with_vectors;  // chunk indices given a vector
      bool pending;
    };
    const Case cases[] = {
        {"all vectors", DocumentStatus::Completed, 3, {0, 1, 2}, false},
        {"no vectors", DocumentStatus::Completed, 3, {}, true},
        {"no chunks", DocumentStatus::Completed, 0, {}, false},
        {"processing without vectors", DocumentStatus::Processing, 2, {}, false},
        {"failed without vectors", DocumentStatus::Failed, 2, {}, false},
        {"pending without vectors", DocumentStatus::Pending, 2, {}, false},
        {"first chunk without its vector", DocumentStatus::Completed, 3, {1, 2}, true},
        {"a later chunk without its vector", DocumentStatus::Completed, 3, {0}, false},
        {"vectors deleted", DocumentStatus::Completed, 2, {0, 1}, true},
        {"one vector, 1,100 chunks", DocumentStatus::Completed, 1100, {0}, false},
        {"no vectors again", DocumentStatus::Completed, 1, {}, true},
    };
    std::vector<std::string> ids;
    std::vector<std::string> want_pending;
    std::vector<std::int64_t> first_chunks;
    for (const Case& c : cases) {
      Document d = make_document(std::string("/data/") + c.name, c.status);
      ASSERT_TRUE(db->insert_document(d).ok());
      ids.push_back(d.id);
      if (c.pending) want_pending.push_back(d.id);
      std::vector<Chunk> chunks;
      for (int i = 0; i < c.chunks; ++i) chunks.push_back(make_chunk(d.id, i, std::string(c.name) + " text"));
      auto chunk_ids = db->insert_chunks(chunks);
      ASSERT_TRUE(chunk_ids.ok());
      std::vector<std::int64_t> with;
      std::vector<std::vector<float>> vecs;
      for (const int i : c.with_vectors) {
        with.push_back((*chunk_ids)[static_cast<std::size_t>(i)]);
        vecs.push_back(make_vector(static_cast<unsigned>(with.back())));
      }
      ASSERT_TRUE(db->insert_embeddings(with, vecs).ok());
      first_chunks.push_back(chunk_ids->empty() ? 0 : chunk_ids->front());
      // The rows are listed newest first; the start asks oldest first.
      const std::string at = "'2025-01-01 00:00:" + std::to_string(10 + ids.size()) + "'";
      ASSERT_EQ(
          raw.exec("UPDATE documents SET created_at = " + at + ", updated_at = " + at + " WHERE id = '" + d.id + "'"),
          "");
    }
    ASSERT_EQ(raw.exec("DELETE FROM vec_chunks WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id = '" +
                       ids[8] + "')"),
              "");
    if (layout == Layout::RowTableOtherwise) {
      ASSERT_EQ(raw.exec("ALTER TABLE vec_chunks_rowids ADD COLUMN note"), "");
    }
    EXPECT_EQ(vec_scan::rowid_table_readable(raw.get()), layout == Layout::Known);
    ASSERT_EQ(pending_as_the_table_answers(raw), want_pending);

    auto listed = db->list_documents();
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Document& d = (*listed)[ids.size() - 1 - i];
      ASSERT_EQ(d.id, ids[i]);
      EXPECT_EQ(d.embeddings_pending, cases[i].pending) << cases[i].name;
      auto one = db->get_document(ids[i]);
      ASSERT_TRUE(one.ok() && one->has_value());
      EXPECT_EQ((*one)->embeddings_pending, cases[i].pending) << cases[i].name;
    }
    EXPECT_EQ(*db->documents_without_vectors(), want_pending);

    // The first chunk gone, the next one stands for the document.
    ASSERT_EQ(raw.exec("DELETE FROM chunks WHERE id = " + std::to_string(first_chunks[6])), "");
    EXPECT_FALSE(db->get_document(ids[6])->value().embeddings_pending);
    std::erase(want_pending, ids[6]);
    EXPECT_EQ(pending_as_the_table_answers(raw), want_pending);
    EXPECT_EQ(*db->documents_without_vectors(), want_pending);

    if (layout == Layout::Known) {
      // Read from the row table alone: with the vectors' storage gone from
      // under it, the marks still stand, where the vector table's own
      // lookup reads that storage for every document (and fails here).
      ASSERT_EQ(raw.exec("DELETE FROM vec_chunks_vector_chunks00"), "");
      auto now = db->list_documents();
      ASSERT_TRUE(now.ok());
      std::vector<std::string> marked;
      for (const Document& d : *now)
        if (d.embeddings_pending) marked.insert(marked.begin(), d.id);
      EXPECT_EQ(marked, want_pending);
      EXPECT_EQ(*db->documents_without_vectors(), want_pending);
    }
  }
}

// The store reads "has a vector" from the vector table's own row table: the
// sqlite-vec shipped with the program declares it as the store expects, and
// holds there exactly one row per stored vector, its rowid the chunk id,
// through inserts over several storage blocks, deletions and a clearing.
TEST(WaitingForVectors, RowTableIsLaidOutAsTheStoreReadsIt) {
  TempDir dir;
  auto db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);
  RawDb raw(dir / "tessaryn.db");
  EXPECT_EQ(raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'vec_chunks_rowids'"),
            vec_scan::kRowidTableDeclaration);
  EXPECT_TRUE(vec_scan::rowid_table_readable(raw.get()));

  // Row ids as the row table lists them, and as the vector table does.
  auto rows = [&] {
    std::vector<std::string> out;
    for (const char* q : {"SELECT group_concat(rowid) FROM (SELECT rowid FROM vec_chunks_rowids ORDER BY rowid)",
                          "SELECT group_concat(chunk_id) FROM (SELECT chunk_id FROM vec_chunks ORDER BY chunk_id)"})
      out.push_back(raw.scalar(q).value_or(""));
    return out;
  };
  const Document d = make_document("/data/a.txt");
  ASSERT_TRUE(db->insert_document(d).ok());
  std::vector<Chunk> chunks;
  for (int i = 0; i < 2100; ++i) chunks.push_back(make_chunk(d.id, i, "chunk " + std::to_string(i)));
  auto ids = db->insert_chunks(chunks);
  ASSERT_TRUE(ids.ok());
  std::vector<std::int64_t> with;
  std::vector<std::vector<float>> vecs;
  for (std::size_t i = 0; i < ids->size(); i += 1 + i % 3) {
    with.push_back((*ids)[i]);
    vecs.push_back(make_vector(static_cast<unsigned>(i)));
  }
  ASSERT_TRUE(db->insert_embeddings(with, vecs).ok());
  auto now = rows();
  EXPECT_EQ(now[0], now[1]);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vec_chunks_rowids"), static_cast<long long>(with.size()));

  // A refused vector (its chunk has one already) leaves no row behind.
  EXPECT_FALSE(db->insert_embeddings({with[3]}, {make_vector(1)}).ok());
  ASSERT_EQ(raw.exec("DELETE FROM vec_chunks WHERE chunk_id % 7 = 0"), "");
  now = rows();
  EXPECT_EQ(now[0], now[1]);
  ASSERT_TRUE(db->delete_document(d.id).ok());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vec_chunks_rowids"), 0);

  const Document e = make_document("/data/b.txt");
  ASSERT_TRUE(db->insert_document(e).ok());
  auto more = db->insert_chunks({make_chunk(e.id, 0, "one"), make_chunk(e.id, 1, "two")});
  ASSERT_TRUE(more.ok());
  ASSERT_TRUE(db->insert_embeddings({(*more)[1]}, {make_vector(2)}).ok());
  EXPECT_EQ(rows(), (std::vector<std::string>{std::to_string((*more)[1]), std::to_string((*more)[1])}));
  ASSERT_TRUE(db->clear_all().ok());
  EXPECT_EQ(rows(), (std::vector<std::string>{"", ""}));
}

TEST(NormalizePath, CanonicalFormsOnLinux) {
  TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "docs");
  std::ofstream(real / "docs" / "a.txt") << "x";
  fs::create_directory_symlink(real / "docs", real / "link");

  const std::pair<std::string, std::string> cases[] = {
      {(real / "docs" / "a.txt").string(), (real / "docs" / "a.txt").string()},
      {(real / "link" / "a.txt").string(), (real / "docs" / "a.txt").string()},
      {real.string() + "//docs/./a.txt", (real / "docs" / "a.txt").string()},
      {real.string() + "/docs/../docs/a.txt", (real / "docs" / "a.txt").string()},
      // Gone files: the existing part is canonicalised, the rest kept.
      {(real / "link" / "gone.txt").string(), (real / "docs" / "gone.txt").string()},
      {real.string() + "//docs//gone.txt", (real / "docs" / "gone.txt").string()},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path(in), want) << in;
  EXPECT_EQ(normalize_path("/no/such/root/x.txt"), "/no/such/root/x.txt");
  EXPECT_EQ(normalize_path("relative/gone.txt"), (fs::current_path() / "relative/gone.txt").string());
}

TEST_F(Documents, LookupByPathUsesTheCanonicalForm) {
  const fs::path real = fs::canonical(dir.path());
  std::ofstream(real / "present.txt") << "x";
  fs::create_directory_symlink(real, real / "alias");
  Document present = make_document((real / "present.txt").string());
  Document gone = make_document((real / "gone.txt").string());
  ASSERT_TRUE(db->insert_document(present).ok());
  ASSERT_TRUE(db->insert_document(gone).ok());

  EXPECT_EQ(db->get_document_by_path((real / "alias" / "present.txt").string())->value().id, present.id);
  EXPECT_EQ(db->get_document_by_path(real.string() + "//alias//gone.txt")->value().id, gone.id);
  EXPECT_FALSE(db->get_document_by_path((real / "PRESENT.txt").string())->has_value());
}

}  // namespace
}  // namespace tessaryn::testing
