#include "database/rows.h"

#include <limits>

#include "util/json.h"

namespace tessaryn::rows {

const log::Logger queries_logger{"tessaryn_lib::database::queries"};

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}
}  // namespace

void Row::fail(int c) {
  if (error_) return;
  const char* name = sqlite3_column_name(st_.get(), c);
  if (st_.type(c) == SQLITE_INTEGER) {
    error_ = fmt::format("Integer {} out of range at index {}, name: {}", sqlite3_column_int64(st_.get(), c), c,
                         name != nullptr ? name : "");
  } else {
    error_ = fmt::format("Invalid column type {} at index: {}, name: {}", type_name(st_.type(c)), c,
                         name != nullptr ? name : "");
  }
}

std::string Row::text(int c) {
  if (st_.type(c) != SQLITE_TEXT) {
    fail(c);
    return {};
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), c));
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_.get(), c)));
}

std::int64_t Row::i64(int c) {
  auto v = st_.i64(c);
  if (!v) fail(c);
  return v.value_or(0);
}

std::int32_t Row::i32(int c) {
  auto v = st_.i32(c);
  if (!v) fail(c);
  return v.value_or(0);
}

std::optional<std::string> Row::opt_text(int c) {
  const int t = st_.type(c);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_TEXT) {
    fail(c);
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), c));
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_.get(), c)));
}

std::optional<std::int32_t> Row::opt_i32(int c) {
  const int t = st_.type(c);
  if (t == SQLITE_NULL) return std::nullopt;
  const std::int64_t v = sqlite3_column_int64(st_.get(), c);
  if (t != SQLITE_INTEGER || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    fail(c);
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

std::optional<double> Row::opt_f64(int c) {
  const int t = st_.type(c);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t == SQLITE_FLOAT) return sqlite3_column_double(st_.get(), c);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(st_.get(), c));
  fail(c);
  return std::nullopt;
}

DateTime Row::date(int c) {
  if (st_.type(c) != SQLITE_TEXT) {
    fail(c);
    return utc_now();
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), c));
  const std::string_view t(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_.get(), c)));
  return parse_stored_datetime(t).value_or(utc_now());
}

std::optional<DateTime> Row::opt_date(int c) {
  auto t = opt_text(c);
  if (!t) return std::nullopt;
  return parse_stored_datetime(*t);
}

void Row::metadata(int c, const char* what, nlohmann::json& out) {
  if (st_.type(c) != SQLITE_TEXT) {
    fail(c);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), c));
  const std::string_view t(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_.get(), c)));
  if (t == "{}") return;  // nearly every row
  auto parsed = json::parse(t);
  if (!parsed.ok()) {
    queries_logger()->warn("Failed to parse {} metadata, using empty object: {}", what, parsed.error().message());
    return;
  }
  out = nlohmann::json(parsed->to_nlohmann());
}

Result<std::int64_t> delete_vectors(sqlite3* db, std::span<const std::int64_t> chunk_ids) {
  TRY_ASSIGN(del, sql::Stmt::prepare(db, "DELETE FROM vec_chunks WHERE chunk_id = ?"));
  std::int64_t removed = 0;
  for (const std::int64_t id : chunk_ids) {
    TRY_STATUS(del.bind(1, id));
    TRY_STATUS(del.run());
    removed += sqlite3_changes64(db);
    del.reset();
  }
  return removed;
}

Result<std::int64_t> count(sqlite3* db, const char* query) {
  TRY_ASSIGN(st, sql::Stmt::prepare(db, query));
  TRY_ASSIGN(row, st.step());
  if (!row) return AppError::database("Query returned no rows");
  auto v = st.i64(0);
  if (!v) return AppError::database("Invalid column type at index 0");
  return *v;
}

Status with_secure_delete(sqlite3* db, const char* mode, const std::function<Status()>& work) {
  TRY_ASSIGN(before, count(db, "PRAGMA secure_delete"));
  TRY_STATUS(sql::exec(db, (std::string("PRAGMA secure_delete = ") + mode).c_str()));
  Status done = work();
  // What `work` did stands: the setting only governs later deletes.
  (void)sql::exec(db, ("PRAGMA secure_delete = " + std::to_string(before)).c_str());
  return done;
}

Status append_chunk_ids(sqlite3* db, std::string_view document_id, std::vector<std::int64_t>& out) {
  TRY_ASSIGN(st, sql::Stmt::prepare(db, "SELECT id FROM chunks WHERE document_id = ?"));
  TRY_STATUS(st.bind(1, document_id));
  for (;;) {
    TRY_ASSIGN(row, st.step());
    if (!row) break;
    if (auto id = st.i64(0)) out.push_back(*id);
  }
  return {};
}

}  // namespace tessaryn::rows
