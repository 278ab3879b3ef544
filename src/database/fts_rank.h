// The full-text ranking function: FTS5's bm25 with its default weights, value
// for value, counting each phrase's hits in a row on its own. The built-in
// one merges the hits of all phrases by position for every row, which costs
// hits x phrases: a question of 64 prefix terms spent most of its time there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/result.h"

struct sqlite3;

namespace tessaryn {

// The SQL name of the function, used like bm25(chunks_fts).
inline constexpr const char* kFtsRankFunction = "tessaryn_bm25";

// Registers the functions on the connection; an error when FTS5 offers no
// API for them.
Status register_fts_rank(sqlite3* db);

// The phrases of a MATCH text that only joins phrases with OR (quoted
// strings or bare words, each perhaps a prefix), each as its own MATCH text
// and in order; none for any other form.
std::optional<std::vector<std::string_view>> or_phrases(std::string_view match);

// What ranking keeps between questions while the index is unchanged: the
// rows each phrase is in (common words recur in nearly every question) and
// each row's length. The owner guards it as it guards the connection, and
// drops it when the connection changes.
struct FtsRankCache {
  std::string version;  // the index's structure and totals records, as stored
  std::int64_t first_id = 0;
  std::unordered_map<std::string, std::int64_t> rows;  // by the phrase's tokens
  std::vector<std::int32_t> length;                    // by row id - first_id; -1 when not read
};

// The best `limit` rows of chunks_fts for such a text, exactly as
// "ORDER BY tessaryn_bm25(chunks_fts) LIMIT ?" ranks them: (rowid, negated
// score), best first, equal scores in rowid order. The phrases are read
// rarest first, each on its own, until the rows not yet seen cannot reach
// the best `limit`; the few rows that still can are scored from their text
// with the table's tokenizer. None when a phrase query fails, the index and
// its content disagree or the row ids are too sparse to index: the caller
// runs the plain statement.
std::optional<std::vector<std::pair<std::int64_t, double>>> rank_or_phrases(
    sqlite3* db, const std::vector<std::string_view>& phrases, std::int64_t limit, FtsRankCache& cache);

}  // namespace tessaryn
