// Thin RAII layer over the SQLite C interface, private to the store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.h"

namespace tessaryn::sql {

// The connection's current error as the Database kind. Every error built
// for a connection comes from here (exec and the statements included): a
// refusal that concerns the file itself names the store's file, and the
// connection's watch sees it.
AppError error(sqlite3* db);
AppError error(sqlite3* db, int rc);

// The Database kind of `message` and result code `code`, with `file` named
// after the message when the code concerns the file itself: read-only, an
// I/O error, a file that cannot be opened, is no database or is damaged.
AppError file_error(std::string message, int code, std::string_view file);

// Sees, and may change, every error built for the connection, on the thread
// that meets it (under whatever lock that holds). Replaces the one before;
// close() ends it. Must not use the connection.
using ErrorWatch = std::function<void(AppError&)>;
void watch_errors(sqlite3* db, ErrorWatch watch);

// Runs statements without parameters (a batch is fine).
Status exec(sqlite3* db, const char* sql);

// Finalizes the statements kept for the connection, then closes it. Every
// connection that prepared a Stmt is closed this way.
void close(sqlite3* db);

// A column value that is not of the wanted storage class.
struct ColumnError {};

// A prepared statement. The store runs the same few texts again and again,
// and parsing one cost more than running it: a statement of one text goes
// back to its connection's keep when it ends (reset, no bindings), and the
// next prepare of the same text takes it from there.
class Stmt {
 public:
  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);

  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), reusable_(o.reusable_) { o.stmt_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as SQLite counts them.
  Status bind(int i, std::int64_t v);
  Status bind(int i, double v);
  Status bind(int i, std::string_view v);
  Status bind_blob(int i, std::span<const std::byte> v);
  Status bind_null(int i);
  template <typename T>
  Status bind(int i, const std::optional<T>& v) {
    if (!v) return bind_null(i);
    return bind(i, *v);
  }
  Status bind(int i, std::int32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Status bind(int i, const char* v) { return bind(i, std::string_view(v)); }

  // true: a row is ready; false: done. Errors as the Database kind.
  Result<bool> step();
  // Steps to the end; any rows are ignored.
  Status run();
  // Ready for the next set of parameters.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // Typed column reads; nullopt when the stored value has another class
  // (or, for the 32-bit forms, lies outside the 32-bit range).
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  bool is_null(int col) const { return type(col) == SQLITE_NULL; }
  std::optional<std::int64_t> i64(int col) const;
  std::optional<std::int32_t> i32(int col) const;
  std::optional<double> f64(int col) const;  // integers are read as floats
  std::optional<std::string> text(int col) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* s, bool reusable) : db_(db), stmt_(s), reusable_(reusable) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool reusable_;  // one whole statement: its text is the key it is kept under
};

// BEGIN IMMEDIATE ... COMMIT around f(); on any failure (the commit's
// included) rolls back when still inside the transaction and returns the
// first error. Rollback failures are ignored. Every transaction here writes:
// taking the write lock at the start lets the busy timeout wait out another
// process holding it, where a deferred one that read first would fail at
// once on its first write.
template <typename F>
Status transaction(sqlite3* db, F&& f) {
  TRY_STATUS(exec(db, "BEGIN IMMEDIATE"));
  Status body = f();
  if (!body.ok()) {
    if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
    return body;
  }
  Status commit = exec(db, "COMMIT");
  if (!commit.ok() && !sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
  return commit;
}

}  // namespace tessaryn::sql
