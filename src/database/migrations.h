// Brings a database file of any age up to the current schema.
#pragma once

#include "error/result.h"

struct sqlite3;

namespace tessaryn {

// On the open, configured and locked connection; each step commits by itself.
Status run_migrations(sqlite3* db);

}  // namespace tessaryn
