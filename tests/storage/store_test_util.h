// Shared pieces of the store tests: temporary directories, the real sqlite-vec
// library, sample records and a raw SQLite connection for looking behind the
// store's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "support/temp_dir.h"
#include "util/hash.h"
#include "util/id.h"
#include "util/log.h"

namespace tessaryn::testing {

namespace fs = std::filesystem;

// The directory holding resources/vec0.so: the build tree the tests were
// built in, else one made here around the library in the source tree's
// node_modules; no other place. Neither having it fails the test.
inline fs::path resource_dir() {
  static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    if (const char* bin = std::getenv("TESSARYN_BINARY_DIR")) {
      if (fs::exists(fs::path(bin) / "resources" / "vec0.so")) return fs::path(bin);
    }
    const char* src = std::getenv("TESSARYN_SOURCE_DIR");
    if (src == nullptr) return std::nullopt;
    const fs::path lib = fs::path(src) / "node_modules/sqlite-vec-linux-x64/vec0.so";
    if (!fs::exists(lib)) return std::nullopt;
    static const TempDir around("tessaryn-vec");
    fs::create_directories(around / "resources");
    std::error_code ec;
    fs::create_symlink(lib, around / "resources" / "vec0.so", ec);
    return around.path();
  }();
  if (!dir) {
    const char* bin = std::getenv("TESSARYN_BINARY_DIR");
    const char* src = std::getenv("TESSARYN_SOURCE_DIR");
    ADD_FAILURE() << "vec0.so is in neither the build tree (" << (bin ? bin : "TESSARYN_BINARY_DIR unset")
                  << ")/resources nor the source tree (" << (src ? src : "TESSARYN_SOURCE_DIR unset")
                  << ")/node_modules/sqlite-vec-linux-x64";
    return {};
  }
  return *dir;
}

inline fs::path vec0_library() { return resource_dir() / "resources" / "vec0.so"; }

// Opens (or fails the test) with the real extension, or without any.
inline std::shared_ptr<Database> open_store(const fs::path& db, bool with_vec = true) {
  auto r = Database::open(db, with_vec ? resource_dir() : db.parent_path() / "no-resources");
  if (!r.ok()) {
    ADD_FAILURE() << "open failed: " << r.error().to_string();
    return nullptr;
  }
  return r.value();
}

inline Document make_document(const std::string& path, DocumentStatus status = DocumentStatus::Completed) {
  Document d;
  d.id = uuid_v4();
  d.title = fs::path(path).filename().string();
  d.file_path = path;
  d.file_type = DocumentType::Text;
  d.file_size = 1234;
  d.file_hash = sha256_hex(path);
  d.mime_type = "text/plain";
  d.status = status;
  return d;
}

inline Chunk make_chunk(const std::string& document_id, int index, const std::string& content) {
  Chunk c;
  c.document_id = document_id;
  c.chunk_index = index;
  c.content = content;
  c.token_count = static_cast<int>(content.size() / 4) + 1;
  c.start_offset = index * 100;
  c.end_offset = index * 100 + static_cast<int>(content.size());
  return c;
}

// A deterministic unit vector per seed.
inline std::vector<float> make_vector(unsigned seed) {
  std::vector<float> v(kEmbeddingDimensions);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  double norm = 0;
  for (auto& f : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f = static_cast<float>(static_cast<double>(x % 20001) / 10000.0 - 1.0);
    norm += static_cast<double>(f) * f;
  }
  norm = std::sqrt(norm);
  for (auto& f : v) f = static_cast<float>(f / norm);
  return v;
}

// A second connection on the same file, with sqlite-vec loaded when asked.
class RawDb {
 public:
  explicit RawDb(const fs::path& path, bool with_vec = true) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open failed: " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
    if (with_vec) {
      sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
      char* err = nullptr;
      if (sqlite3_load_extension(db_, vec0_library().c_str(), nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << "raw vec0 load failed: " << (err ? err : "");
      }
      sqlite3_free(err);
    }
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* get() const { return db_; }

  // Runs SQL; returns the error text, empty on success.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    std::string out;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) out = err ? err : "error";
    sqlite3_free(err);
    return out;
  }

  // First column of the first row as text; nullopt for no row or NULL.
  std::optional<std::string> scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

  long long count(const std::string& sql) { return std::stoll(scalar(sql).value_or("-1")); }

  // Every row, each column as text ("NULL" for a NULL), a line a row.
  std::string rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        out += (c ? "|" : "") + std::string(text ? text : "NULL");
      }
      out += '\n';
    }
    sqlite3_finalize(st);
    return out;
  }

  bool table_exists(const std::string& name) {
    return scalar("SELECT 1 FROM sqlite_master WHERE name = '" + name + "'").has_value();
  }

 private:
  sqlite3* db_ = nullptr;
};

// While it lives, every connection opened starts with SQLite's overwriting of
// deleted content off, as a SQLite built without it on by default has it.
class SecureDeleteOffByDefault {
 public:
  SecureDeleteOffByDefault() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&off)); }
  ~SecureDeleteOffByDefault() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&off)); }
  SecureDeleteOffByDefault(const SecureDeleteOffByDefault&) = delete;
  SecureDeleteOffByDefault& operator=(const SecureDeleteOffByDefault&) = delete;

 private:
  static int off(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_exec(db, "PRAGMA secure_delete = OFF", nullptr, nullptr, nullptr);
  }
};

// Both ways SQLite may be built: with its compiled default, and with
// deleted content left in place by default.
inline void for_each_secure_delete_default(const std::function<void()>& body) {
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "secure_delete off by default" : "secure_delete as compiled");
    std::optional<SecureDeleteOffByDefault> defaults;
    if (off) defaults.emplace();
    body();
  }
}

inline std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline int count_lines(const log::Capture& cap, const std::string& needle) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace tessaryn::testing
