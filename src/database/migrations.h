// Brings a database file of any age up to the current schema.
#pragma once

#include <string>

#include "error/result.h"

struct sqlite3;

namespace tessaryn {

// On the open, configured and locked connection; each step commits by itself.
Status run_migrations(sqlite3* db);

// The vector table's declaration as sqlite_master holds it for the table
// the schema creates.
const std::string& vec_chunks_declaration();

}  // namespace tessaryn
