// Document rows: store, find, list, update, delete.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>
#include <unordered_set>

#include "database/database.h"
#include "database/migrations.h"
#include "database/rows.h"
#include "database/vector_scan.h"
#include "util/json.h"
#include "util/text.h"

namespace tessaryn {

namespace {

constexpr const char* kSelectDocument =
    "SELECT id, title, file_path, file_type, file_size, file_hash, mime_type, "
    "created_at, updated_at, ingested_at, status, error_message, metadata FROM documents ";

// 1 when the document's first chunk has no vector. A document's vectors are
// stored in one transaction, all or none, so the first chunk stands for the
// rest: one lookup per document, not one per chunk. The lookup goes to the
// vector table's own row table, a plain B-tree keyed by chunk id, where its
// layout is the one known; the vector table's own lookup costs a read of
// vector storage per document.
std::string first_chunk_without_vector(bool rowid_table) {
  const char* has_vector = rowid_table ? "SELECT 1 FROM vec_chunks_rowids WHERE vec_chunks_rowids.rowid = chunks.id"
                                       : "SELECT 1 FROM vec_chunks WHERE vec_chunks.chunk_id = chunks.id";
  return std::string("COALESCE((SELECT NOT EXISTS (") + has_vector +
         ") FROM chunks WHERE chunks.document_id = documents.id ORDER BY chunks.id LIMIT 1), 0)";
}

// Completed documents whose chunks have no vectors, oldest first; only the
// one document when `id` is given.
Result<std::vector<std::string>> pending_ids(sqlite3* db, std::optional<std::string_view> id) {
  std::string query = "SELECT id FROM documents WHERE status = 'completed' AND " +
                      first_chunk_without_vector(vec_scan::rowid_table_readable(db));
  query += id ? " AND id = ?" : " ORDER BY created_at, rowid";
  TRY_ASSIGN(st, sql::Stmt::prepare(db, query));
  if (id) TRY_STATUS(st.bind(1, *id));
  return rows::collect<std::string>(st, [](const sql::Stmt& s) { return s.text(0); });
}

// Sets embeddings_pending on documents just read. Only a mark for the page:
// where it cannot be read (no vector table, a damaged store) it stays off
// and the documents are returned all the same.
void mark_pending(sqlite3* db, bool vector_table, std::span<Document> docs) {
  if (!vector_table || docs.empty()) return;
  auto ids = pending_ids(db, docs.size() == 1 ? std::optional<std::string_view>(docs[0].id) : std::nullopt);
  if (!ids.ok()) {
    rows::queries_logger()->warn("Failed to read which documents wait for embeddings: {}", ids.error().message());
    return;
  }
  const std::unordered_set<std::string> pending(ids->begin(), ids->end());
  for (Document& d : docs) d.embeddings_pending = pending.contains(d.id);
}

std::optional<Document> map_document(const sql::Stmt& st, AppError* error) {
  rows::Row r(st);
  Document d;
  d.id = r.text(0);
  d.title = r.text(1);
  d.file_path = r.text(2);
  d.file_type = document_type_from_str(r.text(3));
  d.file_size = r.i64(4);
  d.file_hash = r.text(5);
  d.mime_type = r.opt_text(6);
  d.created_at = r.date(7);
  d.updated_at = r.date(8);
  d.ingested_at = r.opt_date(9);
  d.status = document_status_from_str(r.text(10));
  d.error_message = r.opt_text(11);
  if (!r.ok()) {
    if (error != nullptr) *error = r.error();
    return std::nullopt;
  }
  r.metadata(12, "document", d.metadata);
  if (!r.ok()) {
    if (error != nullptr) *error = r.error();
    return std::nullopt;
  }
  return d;
}

// One row or none; an unreadable row fails.
Result<std::optional<Document>> query_one(sqlite3* db, bool vector_table, const char* clause, std::string_view param) {
  TRY_ASSIGN(st, sql::Stmt::prepare(db, std::string(kSelectDocument) + clause));
  TRY_STATUS(st.bind(1, param));
  TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<Document>{};
  AppError err = AppError::database("");
  auto d = map_document(st, &err);
  if (!d) return err;
  mark_pending(db, vector_table, std::span<Document>(&*d, 1));
  return d;
}

Status run_update(sqlite3* db, const char* query, std::initializer_list<std::string_view> params) {
  TRY_ASSIGN(st, sql::Stmt::prepare(db, query));
  int i = 1;
  for (auto p : params) TRY_STATUS(st.bind(i++, p));
  return st.run();
}

// A deletion keeps the vector blocks it reaches in memory for its length:
// the vector table walks a block page by page from its start for each
// vector it deletes, and the pages past the memory map are read one call
// each. Enough for one block (1,024 vectors, 3 MiB) with room to spare; a
// batch reaches many.
constexpr std::int64_t kVectorBlockCacheKib = 16 * 1024;
constexpr std::int64_t kBatchCacheKib = 128 * 1024;

// Sets the connection's page cache to `kib` and returns the size it had.
Result<std::int64_t> widen_cache(sqlite3* db, std::int64_t kib) {
  TRY_ASSIGN(size, rows::count(db, "PRAGMA cache_size"));
  TRY_STATUS(sql::exec(db, ("PRAGMA cache_size = -" + std::to_string(kib)).c_str()));
  return size;
}

// Puts the page cache back to its size (SQLite then frees the pages over it).
struct CacheRestore {
  sqlite3* db;
  std::int64_t size;
  ~CacheRestore() { (void)sql::exec(db, ("PRAGMA cache_size = " + std::to_string(size)).c_str()); }
};

// The vectors of a document's chunks, by key.
Result<std::int64_t> delete_document_vectors(sqlite3* db, std::string_view document_id) {
  std::vector<std::int64_t> chunk_ids;
  TRY_STATUS(rows::append_chunk_ids(db, document_id, chunk_ids));
  return rows::delete_vectors(db, chunk_ids);
}

// Deletes the documents' rows; with `chunk_rows`, their chunks' rows first
// (the full-text entries follow through the delete trigger).
Status delete_rows(sqlite3* db, std::span<const std::string> documents, bool chunk_rows) {
  TRY_ASSIGN(chunks, sql::Stmt::prepare(db, "DELETE FROM chunks WHERE document_id = ?"));
  TRY_ASSIGN(document, sql::Stmt::prepare(db, "DELETE FROM documents WHERE id = ?"));
  for (const std::string& id : documents) {
    if (chunk_rows) {
      chunks.reset();
      TRY_STATUS(chunks.bind(1, id));
      TRY_STATUS(chunks.run());
    }
    document.reset();
    TRY_STATUS(document.bind(1, id));
    TRY_STATUS(document.run());
  }
  return ok_status();
}

// Runs statements that free pages holding none of the library's text with
// SQLite's zeroing of freed pages set aside: zeroing them would write them
// all out again. They are left to be reused.
Status run_unzeroed(sqlite3* db, std::span<const std::string> statements) {
  return rows::with_secure_delete(db, "FAST", [&]() -> Status {
    for (const std::string& statement : statements) TRY_STATUS(sql::exec(db, statement.c_str()));
    return {};
  });
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// Makes the chunk table again with only the chunks of `kept` (ids in
// order), from the statements the schema holds for it and its indexes and
// triggers: dropping the table frees its pages at once, where deleting its
// rows one by one rebalances four trees a row. The chunk id counter is put
// back as it was, so no id is given out again.
Status remake_chunks_keeping(sqlite3* db, std::span<const std::int64_t> kept) {
  std::string table;
  std::vector<std::string> indexes;
  std::vector<std::string> after;  // indexes, then triggers
  {
    TRY_ASSIGN(st,
               sql::Stmt::prepare(db,
                                  "SELECT type, name, sql FROM sqlite_schema "
                                  "WHERE tbl_name = 'chunks' AND sql IS NOT NULL ORDER BY type = 'trigger', rowid"));
    for (;;) {
      TRY_ASSIGN(row, st.step());
      if (!row) break;
      auto type = st.text(0);
      auto name = st.text(1);
      auto text = st.text(2);
      if (!type || !name || !text) return AppError::database("Unreadable schema row for chunks");
      if (*type == "table") {
        table = std::move(*text);
        continue;
      }
      if (*type == "index") indexes.push_back(std::move(*name));
      after.push_back(std::move(*text));
    }
  }
  if (table.empty()) return AppError::database("No chunks table in the schema");
  std::optional<std::int64_t> counter;
  {
    TRY_ASSIGN(st, sql::Stmt::prepare(db, "SELECT seq FROM sqlite_sequence WHERE name = 'chunks'"));
    TRY_ASSIGN(row, st.step());
    if (row) counter = st.i64(0);
  }
  TRY_STATUS(sql::exec(db, "DROP TABLE IF EXISTS temp.kept_chunks"));
  TRY_STATUS(sql::exec(db, "CREATE TEMP TABLE kept_chunks AS SELECT * FROM main.chunks WHERE 0"));
  {
    TRY_ASSIGN(keep, sql::Stmt::prepare(db, "INSERT INTO temp.kept_chunks SELECT * FROM main.chunks WHERE id = ?"));
    for (std::int64_t id : kept) {
      keep.reset();
      TRY_STATUS(keep.bind(1, id));
      TRY_STATUS(keep.run());
    }
  }
  // The indexes hold document ids and numbers, none of the library's text.
  std::vector<std::string> drops;
  for (const std::string& name : indexes) drops.push_back("DROP INDEX main." + quoted_name(name));
  TRY_STATUS(run_unzeroed(db, drops));
  TRY_STATUS(sql::exec(db, "DROP TABLE main.chunks"));
  TRY_STATUS(sql::exec(db, table.c_str()));
  TRY_STATUS(sql::exec(db, "INSERT INTO main.chunks SELECT * FROM temp.kept_chunks ORDER BY id"));
  TRY_STATUS(sql::exec(db, "DROP TABLE temp.kept_chunks"));
  for (const std::string& statement : after) TRY_STATUS(sql::exec(db, statement.c_str()));
  TRY_STATUS(sql::exec(db, "DELETE FROM sqlite_sequence WHERE name = 'chunks'"));
  if (counter) {
    TRY_ASSIGN(put, sql::Stmt::prepare(db, "INSERT INTO sqlite_sequence(name, seq) VALUES ('chunks', ?)"));
    TRY_STATUS(put.bind(1, *counter));
    TRY_STATUS(put.run());
  }
  return ok_status();
}

// The same when the documents hold most of the store's chunks: the vector
// table deletes a vector by overwriting it in its block, which it walks from
// the block's start each time, and the chunk rows and their full-text
// entries go one by one. Instead the kept vectors are read out, the chunk
// table made again with the kept chunks (remake_chunks_keeping), the
// full-text index made again from them (which also drops the old terms from
// its segments), and the vector table made again as the schema makes it
// with the kept vectors put back. False, with nothing changed, when the
// vector table's storage is not laid out as expected.
Result<bool> rebuild_without(sqlite3* db, bool vector_table, std::span<const std::string> documents,
                             std::span<const std::int64_t> chunk_ids) {
  const std::unordered_set<std::int64_t> gone(chunk_ids.begin(), chunk_ids.end());
  std::vector<vec_scan::StoredVector> kept;
  if (vector_table) {
    TRY_ASSIGN(read, vec_scan::stored_vectors(db, [&](std::int64_t id) { return !gone.contains(id); }));
    if (!read) return false;
    kept = std::move(*read);
  }
  std::vector<std::int64_t> kept_chunks;
  {
    TRY_ASSIGN(all, sql::Stmt::prepare(db, "SELECT id FROM chunks ORDER BY id"));
    for (;;) {
      TRY_ASSIGN(row, all.step());
      if (!row) break;
      if (auto id = all.i64(0); id && !gone.contains(*id)) kept_chunks.push_back(*id);
    }
  }
  TRY_STATUS(remake_chunks_keeping(db, kept_chunks));
  TRY_STATUS(delete_rows(db, documents, false));
  TRY_STATUS(sql::exec(db, "INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')"));
  if (vector_table) {
    // Vectors are numbers, not the library's text.
    TRY_STATUS(run_unzeroed(db, std::vector<std::string>{"DROP TABLE vec_chunks"}));
    TRY_STATUS(sql::exec(db, vec_chunks_create_sql()));
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    TRY_ASSIGN(put, sql::Stmt::prepare(db, "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?, ?)"));
    for (const auto& v : kept) {
      put.reset();
      TRY_STATUS(put.bind(1, v.id));
      TRY_STATUS(put.bind_blob(2, v.bytes));
      TRY_STATUS(put.run());
    }
  }
  return true;
}

// The kept vectors are held in memory while the table is made again: at
// most this many (some 100 MB).
constexpr std::int64_t kMostKeptInRebuild = 32768;

// Whether removing `part` of `all` chunks costs less by making the indexes
// again from what is kept.
bool rebuild_pays(std::int64_t part, std::int64_t all) {
  return part > 0 && part * 2 > all && all - part <= kMostKeptInRebuild;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  namespace fs = std::filesystem;
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::string(path);
  const fs::path p(path);
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  if (ec) {
    // Gone (a deleted or moved file): canonicalise what still exists above it.
    ec.clear();
    const fs::path abs = fs::absolute(p, ec);
    if (ec) return std::string(path);
    canon = fs::weakly_canonical(abs, ec);
    if (ec || canon.empty()) return std::string(path);
  }
  return utf8::sanitize(canon.string());
}

Status Database::insert_document(const Document& doc) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  Status done = sql::transaction(db, [&]() -> Status {
    TRY_ASSIGN(st, sql::Stmt::prepare(db,
                                      "INSERT INTO documents (id, title, file_path, file_type, file_size, file_hash, "
                                      "mime_type, status, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    TRY_STATUS(st.bind(1, doc.id));
    TRY_STATUS(st.bind(2, doc.title));
    TRY_STATUS(st.bind(3, doc.file_path));
    TRY_STATUS(st.bind(4, to_string(doc.file_type)));
    TRY_STATUS(st.bind(5, doc.file_size));
    TRY_STATUS(st.bind(6, doc.file_hash));
    TRY_STATUS(st.bind(7, doc.mime_type));
    TRY_STATUS(st.bind(8, to_string(doc.status)));
    TRY_STATUS(st.bind(9, json::dump(doc.metadata)));
    return st.run();
  });
  if (!done.ok()) return std::move(done).error();
  rows::queries_logger()->debug("Document inserted and committed: {}", doc.id);
  return {};
}

Result<std::optional<Document>> Database::get_document(std::string_view id) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return query_one(db, vector_table_, "WHERE id = ?", id);
}

Result<std::optional<Document>> Database::get_document_by_hash(std::string_view file_hash) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return query_one(db, vector_table_, "WHERE file_hash = ?", file_hash);
}

Result<std::vector<Document>> Database::get_documents_by_hash(std::string_view file_hash) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, std::string(kSelectDocument) + "WHERE file_hash = ? ORDER BY rowid"));
  TRY_STATUS(st.bind(1, file_hash));
  TRY_ASSIGN(docs, rows::collect<Document>(st, [](const sql::Stmt& s) { return map_document(s, nullptr); }));
  mark_pending(db, vector_table_, docs);
  return docs;
}

Result<std::optional<Document>> Database::get_document_by_path(std::string_view path) {
  // The file system is asked before the store is locked.
  const std::string normalized = normalize_path(path);
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return query_one(db, vector_table_, "WHERE file_path = ?", normalized);
}

Result<std::vector<Document>> Database::list_documents() {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, std::string(kSelectDocument) + "ORDER BY updated_at DESC"));
  TRY_ASSIGN(docs, rows::collect<Document>(st, [](const sql::Stmt& s) { return map_document(s, nullptr); }));
  mark_pending(db, vector_table_, docs);
  return docs;
}

Result<std::int64_t> Database::count_documents() {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, "SELECT COUNT(*) FROM documents"));
  TRY_ASSIGN(row, st.step());
  auto n = row ? st.i64(0) : std::nullopt;
  if (!n) return AppError::database("Query returned no count");
  return *n;
}

Result<std::vector<DocumentFile>> Database::list_document_files() {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db,
                                    "SELECT id, file_path, file_type, file_size, "
                                    "coalesce(CAST(strftime('%s', created_at) AS INTEGER), 0) FROM documents"));
  return rows::collect<DocumentFile>(st, [](const sql::Stmt& s) -> std::optional<DocumentFile> {
    rows::Row r(s);
    DocumentFile f{r.text(0), r.text(1), document_type_from_str(r.text(2)), r.i64(3), r.i64(4)};
    if (!r.ok()) return std::nullopt;
    return f;
  });
}

Result<std::vector<std::string>> Database::delete_documents(std::span<const DocumentFile> docs) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  std::optional<CacheRestore> restore;
  std::vector<std::string> removed;
  Status done = sql::transaction(db, [&]() -> Status {
    removed.clear();
    TRY_ASSIGN(still, sql::Stmt::prepare(db, "SELECT 1 FROM documents WHERE id = ? AND file_path = ?"));
    TRY_ASSIGN(chunk_ids, sql::Stmt::prepare(db, "SELECT id FROM chunks WHERE document_id = ?"));
    std::vector<std::int64_t> ids;
    for (const DocumentFile& d : docs) {
      still.reset();
      TRY_STATUS(still.bind(1, d.id));
      TRY_STATUS(still.bind(2, d.file_path));
      TRY_ASSIGN(there, still.step());
      if (!there) continue;
      chunk_ids.reset();
      TRY_STATUS(chunk_ids.bind(1, d.id));
      for (;;) {
        TRY_ASSIGN(row, chunk_ids.step());
        if (!row) break;
        if (auto id = chunk_ids.i64(0)) ids.push_back(*id);
      }
      removed.push_back(d.id);
    }
    // Done with before the schema may change.
    still.reset();
    chunk_ids.reset();
    if (removed.empty()) return ok_status();
    TRY_ASSIGN(all_chunks, rows::count(db, "SELECT count(*) FROM chunks"));
    if (rebuild_pays(static_cast<std::int64_t>(ids.size()), all_chunks)) {
      TRY_ASSIGN(rebuilt, rebuild_without(db, vector_table_, removed, ids));
      if (rebuilt) return ok_status();
    }
    if (!restore) {
      TRY_ASSIGN(cache, widen_cache(db, kBatchCacheKib));
      restore.emplace(db, cache);
    }
    // A vector found by its key; the table scans every vector for any other
    // form of the condition.
    if (vector_table_) TRY_STATUS(rows::delete_vectors(db, ids));
    return delete_rows(db, removed, true);
  });
  if (!done.ok()) return std::move(done).error();
  return removed;
}

Result<bool> Database::hold_most_chunks(std::span<const DocumentFile> docs) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(of, sql::Stmt::prepare(db, "SELECT count(*) FROM chunks WHERE document_id = ?"));
  std::int64_t theirs = 0;
  for (const DocumentFile& d : docs) {
    of.reset();
    TRY_STATUS(of.bind(1, d.id));
    TRY_ASSIGN(row, of.step());
    if (row) theirs += of.i64(0).value_or(0);
  }
  TRY_ASSIGN(all, rows::count(db, "SELECT count(*) FROM chunks"));
  return rebuild_pays(theirs, all);
}

Status Database::update_document_status(std::string_view id, DocumentStatus status,
                                        const std::optional<std::string>& error_message) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db,
                                    "UPDATE documents SET status = ?, error_message = ?, updated_at = datetime('now'), "
                                    "ingested_at = CASE WHEN ? = 'completed' THEN datetime('now') ELSE ingested_at END "
                                    "WHERE id = ?"));
  TRY_STATUS(st.bind(1, to_string(status)));
  TRY_STATUS(st.bind(2, error_message));
  TRY_STATUS(st.bind(3, to_string(status)));
  TRY_STATUS(st.bind(4, id));
  return st.run();
}

Status Database::begin_processing(std::string_view id) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return run_update(db,
                    "UPDATE documents SET status = 'processing', processing_attempts = processing_attempts + 1, "
                    "updated_at = datetime('now') WHERE id = ?",
                    {id});
}

Result<std::vector<UnfinishedDocument>> Database::list_unfinished_documents() {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db,
                                    "SELECT id, file_path, status, processing_attempts FROM documents "
                                    "WHERE status IN ('pending', 'processing') ORDER BY created_at, rowid"));
  std::vector<UnfinishedDocument> out;
  for (;;) {
    TRY_ASSIGN(row, st.step());
    if (!row) break;
    UnfinishedDocument d;
    d.id = st.text(0).value_or("");
    if (left_unfinished_ && !left_unfinished_->count(d.id)) continue;
    d.file_path = st.text(1).value_or("");
    d.status = document_status_from_str(st.text(2).value_or(""));
    d.attempts = st.i64(3).value_or(0);
    out.push_back(std::move(d));
  }
  return out;
}

Status Database::update_document_title(std::string_view id, std::string_view title) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return run_update(db, "UPDATE documents SET title = ?, updated_at = datetime('now') WHERE id = ?", {title, id});
}

Status Database::update_document_path(std::string_view id, std::string_view new_path, std::string_view new_title) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return run_update(db, "UPDATE documents SET file_path = ?, title = ?, updated_at = datetime('now') WHERE id = ?",
                    {new_path, new_title, id});
}

Status Database::update_document_metadata(std::string_view id, const nlohmann::json& metadata) {
  const std::string text = json::dump(metadata);
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return run_update(db, "UPDATE documents SET metadata = ?, updated_at = datetime('now') WHERE id = ?", {text, id});
}

Status Database::update_document_content(std::string_view id, std::string_view file_hash, std::int64_t file_size) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st,
             sql::Stmt::prepare(
                 db, "UPDATE documents SET file_hash = ?, file_size = ?, updated_at = datetime('now') WHERE id = ?"));
  TRY_STATUS(st.bind(1, file_hash));
  TRY_STATUS(st.bind(2, file_size));
  TRY_STATUS(st.bind(3, id));
  return st.run();
}

Result<std::vector<std::string>> Database::documents_without_vectors() {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  if (!vector_table_) return std::vector<std::string>{};
  return pending_ids(db, std::nullopt);
}

Status Database::delete_document(std::string_view id) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(cache, widen_cache(db, kVectorBlockCacheKib));
  const CacheRestore restore{db, cache};
  return sql::transaction(db, [&]() -> Status {
    // The vector table has no cascade; a missing table only costs a warning.
    auto vectors = delete_document_vectors(db, id);
    if (vectors.ok()) {
      rows::queries_logger()->debug("Deleted {} vector chunks for document {}", *vectors, id);
    } else {
      rows::queries_logger()->warn("Failed to delete vector chunks for document {}: {}", id, vectors.error().message());
    }
    TRY_STATUS(run_update(db, "DELETE FROM chunks WHERE document_id = ?", {id}));
    return run_update(db, "DELETE FROM documents WHERE id = ?", {id});
  });
}

}  // namespace tessaryn
