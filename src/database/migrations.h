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

// The statements that make the vector table and the chunk delete trigger,
// as their steps run them (IF NOT EXISTS): for emptying the store table by
// table and making them again as a new file has them.
const char* vec_chunks_create_sql();
const char* chunks_delete_trigger_sql();

}  // namespace tessaryn
