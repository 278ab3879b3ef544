#include "database/sqlite_util.h"

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessaryn::sql {

namespace {

// Statements kept per connection, by their text. The dynamic texts (one
// placeholder per id) could fill it: when full it starts again empty.
constexpr std::size_t kKeptPerConnection = 64;

struct Keep {
  std::mutex mu;
  std::unordered_map<sqlite3*, std::map<std::string, sqlite3_stmt*, std::less<>>> by_connection;
};

Keep& keep() {
  static Keep* const k = new Keep;  // statements may end during exit
  return *k;
}

sqlite3_stmt* take_kept(sqlite3* db, std::string_view sql) {
  Keep& k = keep();
  std::lock_guard lock(k.mu);
  const auto conn = k.by_connection.find(db);
  if (conn == k.by_connection.end()) return nullptr;
  const auto it = conn->second.find(sql);
  if (it == conn->second.end()) return nullptr;
  sqlite3_stmt* s = it->second;
  conn->second.erase(it);
  return s;
}

struct Watches {
  std::mutex mu;
  std::unordered_map<sqlite3*, std::shared_ptr<const ErrorWatch>> by_connection;
};

Watches& watches() {
  static Watches* const w = new Watches;  // errors may be built during exit
  return *w;
}

// The one builder of a connection's errors.
AppError connection_error(sqlite3* db, std::string message, int code) {
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  AppError built = file_error(std::move(message), code, file != nullptr ? file : "");
  if (db == nullptr) return built;
  std::shared_ptr<const ErrorWatch> watch;
  {
    Watches& w = watches();
    std::lock_guard lock(w.mu);
    if (const auto it = w.by_connection.find(db); it != w.by_connection.end()) watch = it->second;
  }
  if (watch) (*watch)(built);
  return built;
}

}  // namespace

AppError file_error(std::string message, int code, std::string_view file) {
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      // Which file it is tells the person where to look.
      if (!file.empty() && message.find(file) == std::string::npos) message += ": " + std::string(file);
      break;
    default:
      break;
  }
  return AppError::database(std::move(message), code);
}

void watch_errors(sqlite3* db, ErrorWatch watch) {
  Watches& w = watches();
  std::lock_guard lock(w.mu);
  if (watch) {
    w.by_connection[db] = std::make_shared<const ErrorWatch>(std::move(watch));
  } else {
    w.by_connection.erase(db);
  }
}

AppError error(sqlite3* db) { return connection_error(db, sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

AppError error(sqlite3* db, int rc) {
  // Some calls (bind range errors) report without touching the connection's message.
  if (db != nullptr && sqlite3_errcode(db) == (rc & 0xff)) return error(db);
  return connection_error(db, sqlite3_errstr(rc), rc);
}

Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return connection_error(db, std::move(text), rc);
  }
  return {};
}

void close(sqlite3* db) {
  if (db == nullptr) return;
  watch_errors(db, nullptr);
  {
    Keep& k = keep();
    std::lock_guard lock(k.mu);
    if (const auto conn = k.by_connection.find(db); conn != k.by_connection.end()) {
      for (const auto& [text, s] : conn->second) sqlite3_finalize(s);
      k.by_connection.erase(conn);
    }
  }
  sqlite3_close_v2(db);
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  if (sqlite3_stmt* kept = take_kept(db, sql)) return Stmt(db, kept, true);
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return error(db, rc);
  }
  if (s == nullptr) return AppError::database("empty statement", SQLITE_MISUSE);
  // Only then is the statement's own text (sqlite3_sql) the text asked for.
  return Stmt(db, s, tail == sql.data() + sql.size());
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (reusable_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    Keep& k = keep();
    std::lock_guard lock(k.mu);
    auto& kept = k.by_connection[db_];
    if (kept.size() >= kKeptPerConnection) {
      for (const auto& [text, s] : kept) sqlite3_finalize(s);
      kept.clear();
    }
    if (kept.try_emplace(sqlite3_sql(stmt_), stmt_).second) return;
  }
  sqlite3_finalize(stmt_);
}

#define TESSARYN_BIND(call)                       \
  do {                                            \
    const int rc_ = (call);                       \
    if (rc_ != SQLITE_OK) return error(db_, rc_); \
    return {};                                    \
  } while (0)

Status Stmt::bind(int i, std::int64_t v) { TESSARYN_BIND(sqlite3_bind_int64(stmt_, i, v)); }
Status Stmt::bind(int i, double v) { TESSARYN_BIND(sqlite3_bind_double(stmt_, i, v)); }
Status Stmt::bind(int i, std::string_view v) {
  TESSARYN_BIND(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::bind_blob(int i, std::span<const std::byte> v) {
  TESSARYN_BIND(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
}
Status Stmt::bind_null(int i) { TESSARYN_BIND(sqlite3_bind_null(stmt_, i)); }

#undef TESSARYN_BIND

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error(db_);
}

Status Stmt::run() {
  for (;;) {
    TRY_ASSIGN(row, step());
    if (!row) return {};
  }
}

std::optional<std::int64_t> Stmt::i64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int32_t> Stmt::i32(int col) const {
  auto v = i64(col);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<double> Stmt::f64(int col) const {
  const int t = type(col);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  return std::nullopt;
}

std::optional<std::string> Stmt::text(int col) const {
  if (type(col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

}  // namespace tessaryn::sql
