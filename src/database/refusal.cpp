#include "database/refusal.h"

#include <sqlite3.h>

namespace tessaryn {

bool is_passing_refusal(const AppError& error) {
  if (error.kind() != ErrorKind::Database) return false;
  switch (error.source().value_or(UnderlyingError{}).code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

bool is_unwritable_store(const AppError& error) {
  return error.kind() == ErrorKind::Database &&
         (error.source().value_or(UnderlyingError{}).code & 0xff) == SQLITE_READONLY;
}

}  // namespace tessaryn
