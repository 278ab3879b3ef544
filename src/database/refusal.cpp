#include "database/refusal.h"

#include <sqlite3.h>

namespace tessaryn {

bool is_passing_refusal(const AppError& error) {
  if (error.kind() != ErrorKind::Database) return false;
  const int code = error.source().value_or(UnderlyingError{}).code;
  if (code == SQLITE_READONLY_DBMOVED || code == SQLITE_READONLY_DIRECTORY) return false;
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_READONLY:
      return true;
    default:
      return false;
  }
}

}  // namespace tessaryn
