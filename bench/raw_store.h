// A second, raw sqlite3 connection to a store's file, set up as the store
// sets up its own: the same settings, sqlite-vec and the ranking function,
// so that the same statements run on both sides.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/fts_rank.h"

namespace tessaryn::bench {

// Where the store's resources (resources/vec0.so) are: TESSARYN_BINARY_DIR,
// else the build folder of the bench (build/bench -> build).
inline std::filesystem::path resource_folder() {
  if (const char* env = std::getenv("TESSARYN_BINARY_DIR")) return env;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
}

// A new folder in the temporary folder; the bench ends when none can be made.
inline std::filesystem::path new_work_folder(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "no folder for the bench in %s\n", std::filesystem::temp_directory_path().c_str());
    std::exit(1);
  }
  return tmpl;
}

inline sqlite3* open_raw_store(const std::filesystem::path& file, const std::filesystem::path& resource_dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "raw open failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"
               "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 268435456;",
               nullptr, nullptr, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* err = nullptr;
  const std::string lib = (resource_dir / "resources" / "vec0.so").string();
  if (sqlite3_load_extension(db, lib.c_str(), nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "raw vec0 load failed: %s\n", err ? err : "");
    std::exit(1);
  }
  if (!register_fts_rank(db).ok()) {
    std::fprintf(stderr, "raw ranking function failed\n");
    std::exit(1);
  }
  return db;
}

inline sqlite3_stmt* raw_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "raw prepare failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return st;
}

// Runs SQL that must succeed; the bench ends otherwise.
inline void raw_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "raw exec failed: %s (%s)\n", err ? err : "", sql);
    std::exit(1);
  }
}

// Steps a statement that must finish, and resets it for the next row.
inline void raw_step_done(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) {
    std::fprintf(stderr, "raw step failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_reset(st);
}

// The store's full-text statement.
inline std::string fts_statement() {
  return std::string("SELECT rowid, ") + kFtsRankFunction +
         "(chunks_fts) as score FROM chunks_fts WHERE chunks_fts MATCH ? ORDER BY score LIMIT ?";
}

// The store's chunks-by-ids read, its ids bound.
inline sqlite3_stmt* chunks_by_ids_statement(sqlite3* db, const std::vector<std::int64_t>& ids) {
  std::string sql =
      "SELECT id, document_id, chunk_index, content, token_count, start_offset, end_offset, page_number, "
      "timestamp_start, timestamp_end, metadata, created_at FROM chunks WHERE id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* st = raw_prepare(db, sql);
  for (std::size_t i = 0; i < ids.size(); ++i) sqlite3_bind_int64(st, static_cast<int>(i + 1), ids[i]);
  return st;
}

}  // namespace tessaryn::bench
