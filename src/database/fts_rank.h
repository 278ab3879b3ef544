// The full-text ranking function: FTS5's bm25 with its default weights, value
// for value, counting each phrase's hits in a row on its own. The built-in
// one merges the hits of all phrases by position for every row, which costs
// hits x phrases: a question of 64 prefix terms spent most of its time there.
#pragma once

#include "error/result.h"

struct sqlite3;

namespace tessaryn {

// The SQL name of the function, used like bm25(chunks_fts).
inline constexpr const char* kFtsRankFunction = "tessaryn_bm25";

// Registers the function on the connection; an error when FTS5 offers no
// API for it.
Status register_fts_rank(sqlite3* db);

}  // namespace tessaryn
