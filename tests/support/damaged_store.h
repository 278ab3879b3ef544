// A store file damaged the way a failing disk or a stray write damages it:
// the pages of one table overwritten in place, under a program that may
// still have the file open.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaryn::testing {

// Overwrites every page of `table` (its b-tree as dbstat lists it) with
// bytes no page holds. The log is folded into the file first, so that what
// is read of those pages afterwards is what was written here. Empty when
// done, else what went wrong.
inline std::string damage_table_pages(const std::filesystem::path& store, const std::string& table) {
  sqlite3* db = nullptr;
  std::string failure;
  std::vector<std::int64_t> pages;
  std::int64_t page_size = 0;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    failure = "open: " + std::string(sqlite3_errmsg(db));
  } else {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT pageno, pgsize FROM dbstat WHERE name = ? ORDER BY pageno", -1, &st, nullptr) !=
            SQLITE_OK) {
      failure = sqlite3_errmsg(db);
    } else {
      sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        pages.push_back(sqlite3_column_int64(st, 0));
        page_size = sqlite3_column_int64(st, 1);
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  if (!failure.empty()) return failure;
  if (pages.empty()) return "no pages of " + table + " in " + store.string();

  const int fd = ::open(store.c_str(), O_WRONLY);
  if (fd < 0) return "cannot write " + store.string();
  const std::string junk(static_cast<std::size_t>(page_size), '\xA5');
  for (const std::int64_t page : pages) {
    const auto written = ::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>((page - 1) * page_size));
    if (written != static_cast<ssize_t>(junk.size())) failure = "short write at page " + std::to_string(page);
  }
  if (::fsync(fd) != 0 && failure.empty()) failure = "fsync failed";
  ::close(fd);
  return failure;
}

}  // namespace tessaryn::testing
