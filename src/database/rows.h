// Row mapping helpers shared by the query files (private to the store).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/records.h"
#include "database/sqlite_util.h"
#include "util/log.h"

namespace tessaryn::rows {

extern const log::Logger queries_logger;

// Reads typed columns; the first mismatch marks the row unreadable and is
// kept as the error text.
class Row {
 public:
  explicit Row(const sql::Stmt& st) : st_(st) {}

  std::string text(int c);
  std::int64_t i64(int c);
  std::int32_t i32(int c);
  std::optional<std::string> opt_text(int c);
  std::optional<std::int32_t> opt_i32(int c);
  std::optional<double> opt_f64(int c);
  // Stored date: unreadable text gives the current time.
  DateTime date(int c);
  // Optional stored date: NULL or unreadable text gives none.
  std::optional<DateTime> opt_date(int c);
  // Required JSON text into `out` (which starts as {}); unparsable text
  // leaves {} and a warning naming `what`.
  void metadata(int c, const char* what, nlohmann::json& out);

  bool ok() const { return !error_; }
  AppError error() const { return AppError::database(error_.value_or("")); }

 private:
  void fail(int c);
  const sql::Stmt& st_;
  std::optional<std::string> error_;
};

// Steps through every row, keeping those `map` can read; a step error ends
// the list there and is kept in `stopped`.
template <typename T, typename Map>
std::vector<T> step_rows(sql::Stmt& st, Map&& map, std::size_t expected, std::optional<AppError>& stopped) {
  std::vector<T> out;
  out.reserve(expected);
  for (;;) {
    auto row = st.step();
    if (!row.ok()) {
      stopped = std::move(row).error();
      break;
    }
    if (!*row) break;
    std::optional<T> v = map(st);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// A listing: every row `map` can read. A step error fails it: a store that
// cannot be read is not an empty one.
template <typename T, typename Map>
Result<std::vector<T>> collect(sql::Stmt& st, Map&& map, std::size_t expected = 0) {
  std::optional<AppError> stopped;
  std::vector<T> out = step_rows<T>(st, std::forward<Map>(map), expected, stopped);
  if (stopped) return std::move(*stopped);
  return out;
}

// A search's hits: a step error (a malformed full-text query is reported at
// the first step) ends them with what was found so far; it is logged, not
// returned.
template <typename T, typename Map>
std::vector<T> collect_hits(sql::Stmt& st, Map&& map, std::size_t expected = 0) {
  std::optional<AppError> stopped;
  std::vector<T> out = step_rows<T>(st, std::forward<Map>(map), expected, stopped);
  if (stopped) queries_logger()->warn("Reading rows stopped early: {}", stopped->message());
  return out;
}

// Removes the vectors stored under these chunk ids, one key at a time: the
// vector table answers a list or a subquery of ids with a scan of every
// stored vector, a key with one lookup. Returns how many were removed.
Result<std::int64_t> delete_vectors(sqlite3* db, std::span<const std::int64_t> chunk_ids);

// Appends the ids of the document's chunks to `out`.
Status append_chunk_ids(sqlite3* db, std::string_view document_id, std::vector<std::int64_t>& out);

// The integer in the first column of the query's first row.
Result<std::int64_t> count(sqlite3* db, const char* query);

// Runs `work` with SQLite's overwriting of deleted content set to `mode`
// ("ON", "FAST"), then sets it back as it was (as far as it can), whatever
// `work` returned.
Status with_secure_delete(sqlite3* db, const char* mode, const std::function<Status()>& work);

}  // namespace tessaryn::rows
