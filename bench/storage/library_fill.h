// Libraries for the store benchmarks, made by code: documents of prose-like
// chunks of 2,000 characters, with or without vectors, written by bulk
// inserts on a raw connection into a file whose schema the store made. The
// same index always gives the same document, so a document deleted by a
// benchmark can be put back as it was.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "raw_store.h"

namespace tessaryn::bench {

enum class LibraryKind { Vectors, NoVectors, NoChunks };

// Prose-like text of about `chars` characters.
inline std::string prose(std::mt19937& rng, std::size_t chars) {
  static const char* words[] = {"the",    "library", "opens",  "answers", "question", "document", "store",
                                "vector", "window",  "person", "reads",   "files",    "through",  "meaning",
                                "words",  "of",      "and",    "a",       "chapter",  "report",   "figures"};
  std::string t;
  while (t.size() < chars) {
    if (!t.empty()) t += ' ';
    t += words[rng() % std::size(words)];
  }
  return t;
}

// Writes documents on a raw connection of the library's file, in the order
// the pipeline stores them: a document, its chunks, their vectors.
class LibraryFiller {
 public:
  LibraryFiller(sqlite3* db, int documents, int chunks_per_document, LibraryKind kind)
      : db_(db), documents_(documents), chunks_per_document_(chunks_per_document), kind_(kind) {
    doc_ = raw_prepare(db,
                       "INSERT INTO documents (id, title, file_path, file_type, file_size, file_hash, mime_type, "
                       "status, metadata, created_at, updated_at, ingested_at) VALUES (?, ?, ?, 'text', ?, ?, "
                       "'text/plain', 'completed', ?, datetime('now', ?), datetime('now', ?), datetime('now', ?))");
    chunk_ = raw_prepare(db,
                         "INSERT INTO chunks (document_id, chunk_index, content, token_count, start_offset, "
                         "end_offset, page_number, metadata) VALUES (?, ?, ?, 512, ?, ?, ?, '{}')");
    vec_ = raw_prepare(db, "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?, vec_f32(?))");
  }
  ~LibraryFiller() {
    sqlite3_finalize(doc_);
    sqlite3_finalize(chunk_);
    sqlite3_finalize(vec_);
  }
  LibraryFiller(const LibraryFiller&) = delete;
  LibraryFiller& operator=(const LibraryFiller&) = delete;

  // The id of document `d`.
  static std::string document_id(int d) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(d * 2654435761u), d);
    return id;
  }

  // Every document, `per_transaction` to a transaction.
  void fill(int per_transaction) {
    for (int d = 0; d < documents_; ++d) {
      if (d % per_transaction == 0) raw_exec(db_, "BEGIN");
      add(d);
      if (d % per_transaction == per_transaction - 1 || d == documents_ - 1) raw_exec(db_, "COMMIT");
    }
  }

  // Document `d` with its chunks and vectors, the same each time (the
  // chunks get new ids); outside a transaction of the caller's, in one.
  void add(int d) {
    const bool own = sqlite3_get_autocommit(db_) != 0;
    if (own) raw_exec(db_, "BEGIN");
    std::mt19937 rng(static_cast<unsigned>(d) + 42);
    std::normal_distribution<float> nd;
    const std::string id = document_id(d);
    const std::string path =
        "/home/person/Documents/library/" + std::to_string(d % 97) + "/report-" + std::to_string(d) + ".txt";
    const std::string title = "Report " + std::to_string(d) + ": " + prose(rng, 40);
    const std::string hash(64, static_cast<char>('a' + d % 6));
    const std::string metadata = R"({"content_category":"report","pages":)" + std::to_string(d % 40) + "}";
    const std::string age = "-" + std::to_string(documents_ - d) + " minutes";
    sqlite3_bind_text(doc_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc_, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc_, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(doc_, 4, 20000 + d);
    sqlite3_bind_text(doc_, 5, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc_, 6, metadata.c_str(), -1, SQLITE_TRANSIENT);
    for (int p = 7; p <= 9; ++p) sqlite3_bind_text(doc_, p, age.c_str(), -1, SQLITE_TRANSIENT);
    raw_step_done(db_, doc_);
    std::vector<float> v(kEmbeddingDimensions);
    for (int c = 0; c < chunks_per_document_; ++c) {
      // Every kind draws the same numbers, so the documents are the same.
      const std::string content = prose(rng, 2000);
      for (auto& f : v) f = nd(rng);
      if (kind_ == LibraryKind::NoChunks) continue;
      sqlite3_bind_text(chunk_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(chunk_, 2, c);
      sqlite3_bind_text(chunk_, 3, content.c_str(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(chunk_, 4, c * 2000);
      sqlite3_bind_int(chunk_, 5, c * 2000 + static_cast<int>(content.size()));
      sqlite3_bind_int(chunk_, 6, c + 1);
      raw_step_done(db_, chunk_);
      if (kind_ != LibraryKind::Vectors) continue;
      sqlite3_bind_int64(vec_, 1, sqlite3_last_insert_rowid(db_));
      sqlite3_bind_blob(vec_, 2, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_STATIC);
      raw_step_done(db_, vec_);
    }
    if (own) raw_exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  int documents_;
  int chunks_per_document_;
  LibraryKind kind_;
  sqlite3_stmt* doc_ = nullptr;
  sqlite3_stmt* chunk_ = nullptr;
  sqlite3_stmt* vec_ = nullptr;
};

inline std::shared_ptr<Database> open_store(const std::filesystem::path& file,
                                            const std::filesystem::path& resource_dir) {
  auto db = Database::open(file, resource_dir);
  if (!db.ok()) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    std::exit(1);
  }
  return *db;
}

// A new library file: the schema made by the store, then every document,
// and the log folded into the file.
inline void make_library(const std::filesystem::path& file, const std::filesystem::path& resource_dir, int documents,
                         int chunks_per_document, LibraryKind kind) {
  open_store(file, resource_dir).reset();
  sqlite3* db = open_raw_store(file, resource_dir);
  {
    LibraryFiller filler(db, documents, chunks_per_document, kind);
    filler.fill(250);
  }
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_close_v2(db);
}

}  // namespace tessaryn::bench
