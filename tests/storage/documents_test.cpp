// Document rows: insert, lookups, listing, updates, deletion, path lookup form.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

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
