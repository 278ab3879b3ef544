// Nearest neighbours read straight from the vector table's storage (blocks
// of slots, each with a validity bit, a row id and a vector), private to the
// store. The distances are the table's own, float for float, and the order
// is the table's, ties included, so a search here gives what its MATCH
// gives; the table itself still writes and owns the file.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "error/result.h"

namespace tessaryn::vec_scan {

struct Neighbour {
  std::int64_t id = 0;
  float distance = 0;  // L2
  // 1 - the cosine similarity to the source as the table's
  // vec_distance_cosine gives it; set when asked for.
  double cosine_distance = 0;
};

// Whether the vector table is declared as the schema declares it: the
// layout read here and the distance computed are that table's.
bool declared_as_the_schema_does(sqlite3* db);

// The declaration sqlite_master holds for the table's own row table, one
// row per stored vector with the chunk id as its rowid, as the sqlite-vec
// shipped with the program makes it.
extern const char* const kRowidTableDeclaration;

// Whether "this chunk has a vector" may be read as "the row table has its
// id": the vector table declared as the schema does and its row table laid
// out as above. When not, the question goes to the vector table.
bool rowid_table_readable(sqlite3* db);

// The k nearest stored vectors to each source (of the table's width),
// nearest first; a vector whose distance is no number (NaN) is none of
// them. None when the table is declared otherwise than the schema declares
// it, or its storage is not laid out as expected: the caller then asks the
// table. The rows compared at once are the most the processor allows up
// to `max_rows` (8 with AVX2, 4 with SSE, else 2); a smaller bound makes
// the narrower forms testable anywhere.
Result<std::optional<std::vector<std::vector<Neighbour>>>> nearest(sqlite3* db,
                                                                   std::span<const std::vector<float>> sources,
                                                                   std::size_t k, bool with_cosine,
                                                                   std::size_t max_rows = 8);

// A stored vector as the table holds it: its id and its bytes.
struct StoredVector {
  std::int64_t id = 0;
  std::vector<std::byte> bytes;
};

// Every stored vector whose id `wanted` accepts, in storage order, read
// block by block through one open handle (the table's own lookup walks a
// block's storage from its start for each vector). None when the table is
// declared otherwise or its storage is not laid out as expected.
Result<std::optional<std::vector<StoredVector>>> stored_vectors(sqlite3* db,
                                                                const std::function<bool(std::int64_t)>& wanted);

}  // namespace tessaryn::vec_scan
