// Chunk rows, their vectors, and the full-text and vector searches.
#include <sqlite3.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "database/database.h"
#include "database/fts_rank.h"
#include "database/rows.h"
#include "util/json.h"

namespace tessaryn {

namespace {

constexpr const char* kSelectChunk =
    "SELECT id, document_id, chunk_index, content, token_count, start_offset, end_offset, "
    "page_number, timestamp_start, timestamp_end, metadata, created_at FROM chunks ";

constexpr const char* kVectorSearch =
    "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? ORDER BY distance";

std::optional<Chunk> map_chunk(const sql::Stmt& st, AppError* error) {
  rows::Row r(st);
  Chunk c;
  c.id = r.i64(0);
  c.document_id = r.text(1);
  c.chunk_index = r.i32(2);
  c.content = r.text(3);
  c.token_count = r.i32(4);
  c.start_offset = r.opt_i32(5);
  c.end_offset = r.opt_i32(6);
  c.page_number = r.opt_i32(7);
  c.timestamp_start = r.opt_f64(8);
  c.timestamp_end = r.opt_f64(9);
  if (r.ok()) r.metadata(10, "chunk", c.metadata);
  if (r.ok()) c.created_at = r.date(11);
  if (!r.ok()) {
    if (error != nullptr) *error = r.error();
    return std::nullopt;
  }
  return c;
}

// The floats in order, 4-byte little-endian each.
std::vector<std::byte> encode_vector(std::span<const float> v) {
  std::vector<std::byte> out(v.size() * sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  } else {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(v[i]);
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
    }
  }
  return out;
}

std::optional<ScoredChunkId> map_scored(const sql::Stmt& st) {
  auto id = st.i64(0);
  auto score = st.f64(1);
  if (!id || !score) return std::nullopt;
  return ScoredChunkId{*id, *score};
}

// Runs the nearest-neighbour statement with an encoded vector.
Result<std::vector<ScoredChunkId>> knn(sqlite3* db, std::span<const std::byte> blob, std::int64_t k) {
  TRY_ASSIGN(st, sql::Stmt::prepare(db, kVectorSearch));
  if (k <= 0) return std::vector<ScoredChunkId>{};
  TRY_STATUS(st.bind_blob(1, blob));
  TRY_STATUS(st.bind(2, std::min(k, kMaxVectorK)));
  return rows::collect<ScoredChunkId>(st, map_scored);
}

// A stored vector's bytes, or none when the chunk has no vector.
Result<std::optional<std::vector<std::byte>>> stored_vector(sqlite3* db, std::int64_t chunk_id) {
  TRY_ASSIGN(st, sql::Stmt::prepare(db, "SELECT embedding FROM vec_chunks WHERE chunk_id = ?"));
  TRY_STATUS(st.bind(1, chunk_id));
  TRY_ASSIGN(row, st.step());
  if (!row || st.type(0) != SQLITE_BLOB) return std::optional<std::vector<std::byte>>{};
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(st.get(), 0));
  return std::optional<std::vector<std::byte>>(std::vector<std::byte>(p, p + sqlite3_column_bytes(st.get(), 0)));
}

// The vector table's own distance, operation for operation: the squared
// differences summed in order in single precision, then the root. R rows
// and N sources share one pass, each pair with its own sum, so that their
// additions overlap instead of each waiting on the one before.
template <std::size_t R, std::size_t N>
void l2_distances(const float* const* rows, const float* const* sources, float* out, std::size_t stride) {
  float sum[R][N] = {};
  for (std::size_t i = 0; i < kEmbeddingDimensions; ++i) {
    for (std::size_t r = 0; r < R; ++r) {
      const float x = rows[r][i];
      for (std::size_t s = 0; s < N; ++s) {
        const float t = x - sources[s][i];
        sum[r][s] += t * t;
      }
    }
  }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t s = 0; s < N; ++s)
      out[r * stride + s] = static_cast<float>(std::sqrt(static_cast<double>(sum[r][s])));
}

// Distances of R rows to n sources into out[r * n + s].
template <std::size_t R>
void l2_distances(const float* const* rows, const float* const* sources, std::size_t n, float* out) {
  const std::size_t stride = n;
  for (; n >= 3; n -= 3, sources += 3, out += 3) l2_distances<R, 3>(rows, sources, out, stride);
  if (n == 2) l2_distances<R, 2>(rows, sources, out, stride);
  if (n == 1) l2_distances<R, 1>(rows, sources, out, stride);
}

#if defined(__SSE2__)
// Four rows at once, one per lane: each lane adds its row's squares in the
// same order as the scalar form (SSE has no fused multiply-add, so every
// product is rounded as there), which keeps the distances the same floats.
template <std::size_t N>
void l2_four_rows(const float* const* rows, const float* const* sources, float* out, std::size_t stride) {
  __m128 sum[N];
  for (std::size_t s = 0; s < N; ++s) sum[s] = _mm_setzero_ps();
  for (std::size_t i = 0; i < kEmbeddingDimensions; i += 4) {
    __m128 d0 = _mm_loadu_ps(rows[0] + i), d1 = _mm_loadu_ps(rows[1] + i);
    __m128 d2 = _mm_loadu_ps(rows[2] + i), d3 = _mm_loadu_ps(rows[3] + i);
    _MM_TRANSPOSE4_PS(d0, d1, d2, d3);  // dN: element i + N of the four rows
    for (std::size_t s = 0; s < N; ++s) {
      const float* q = sources[s] + i;
      __m128 t = _mm_sub_ps(d0, _mm_set1_ps(q[0]));
      sum[s] = _mm_add_ps(sum[s], _mm_mul_ps(t, t));
      t = _mm_sub_ps(d1, _mm_set1_ps(q[1]));
      sum[s] = _mm_add_ps(sum[s], _mm_mul_ps(t, t));
      t = _mm_sub_ps(d2, _mm_set1_ps(q[2]));
      sum[s] = _mm_add_ps(sum[s], _mm_mul_ps(t, t));
      t = _mm_sub_ps(d3, _mm_set1_ps(q[3]));
      sum[s] = _mm_add_ps(sum[s], _mm_mul_ps(t, t));
    }
  }
  for (std::size_t s = 0; s < N; ++s) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, sum[s]);
    for (std::size_t r = 0; r < 4; ++r)
      out[r * stride + s] = static_cast<float>(std::sqrt(static_cast<double>(lanes[r])));
  }
}

constexpr std::size_t kRowsAtOnce = 4;
void l2_rows(const float* const* rows, const float* const* sources, std::size_t n, float* out) {
  const std::size_t stride = n;
  for (; n >= 3; n -= 3, sources += 3, out += 3) l2_four_rows<3>(rows, sources, out, stride);
  if (n == 2) l2_four_rows<2>(rows, sources, out, stride);
  if (n == 1) l2_four_rows<1>(rows, sources, out, stride);
}
#else
constexpr std::size_t kRowsAtOnce = 2;
void l2_rows(const float* const* rows, const float* const* sources, std::size_t n, float* out) {
  l2_distances<2>(rows, sources, n, out);
}
#endif

// The k best of a scan under the vector table's order: nearer first; at
// equal distance an earlier storage block first, and within a block the
// later slot first.
struct Nearest {
  struct Entry {
    float distance;
    std::int64_t block;
    std::int64_t slot;
    std::int64_t id;
    bool operator<(const Entry& o) const {
      if (distance != o.distance) return distance < o.distance;
      if (block != o.block) return block < o.block;
      return slot > o.slot;
    }
  };
  std::size_t k;
  std::vector<Entry> best;  // sorted
  void offer(const Entry& e) {
    if (best.size() == k && !(e < best.back())) return;
    best.insert(std::upper_bound(best.begin(), best.end(), e), e);
    if (best.size() > k) best.pop_back();
  }
};

// Reads the vector table's storage (blocks of slots, each with a validity
// bit, a row id and a vector) and offers every live vector to each source.
// False when the storage is not laid out as expected; the caller then asks
// the table itself.
Result<bool> scan_vectors(sqlite3* db, const std::vector<std::vector<float>>& sources, std::vector<Nearest>& nearest) {
  auto blocks =
      sql::Stmt::prepare(db, "SELECT chunk_id, size, validity, rowids FROM vec_chunks_chunks ORDER BY chunk_id");
  auto vectors = sql::Stmt::prepare(db, "SELECT vectors FROM vec_chunks_vector_chunks00 WHERE rowid = ?");
  if (!blocks.ok() || !vectors.ok()) return false;
  std::vector<float> block_floats;
  std::vector<std::int64_t> live;
  std::vector<const float*> queries;
  for (const auto& v : sources) queries.push_back(v.data());
  std::vector<float> distances(kRowsAtOnce * sources.size());
  for (;;) {
    TRY_ASSIGN(more, blocks->step());
    if (!more) return true;
    sqlite3_stmt* b = blocks->get();
    const std::int64_t block = sqlite3_column_int64(b, 0);
    const std::int64_t size = sqlite3_column_int64(b, 1);
    const auto* validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(b, 2));
    const std::int64_t validity_bytes = sqlite3_column_bytes(b, 2);
    const auto* rowids = static_cast<const std::uint8_t*>(sqlite3_column_blob(b, 3));
    const std::int64_t rowid_bytes = sqlite3_column_bytes(b, 3);
    if (size <= 0 || validity_bytes * 8 < size || rowid_bytes < size * 8) return false;
    vectors->reset();
    TRY_STATUS(vectors->bind(1, block));
    TRY_ASSIGN(found, vectors->step());
    if (!found) return false;
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(vectors->get(), 0));
    const auto vector_bytes = static_cast<std::int64_t>(kEmbeddingDimensions * sizeof(float));
    if (sqlite3_column_bytes(vectors->get(), 0) < size * vector_bytes) return false;
    // The block's vectors copied once, aligned for reading as floats.
    block_floats.resize(static_cast<std::size_t>(size) * kEmbeddingDimensions);
    std::memcpy(block_floats.data(), data, block_floats.size() * sizeof(float));
    live.clear();
    for (std::int64_t slot = 0; slot < size; ++slot)
      if ((validity[slot / 8] & (1u << (slot % 8))) != 0) live.push_back(slot);
    auto row_of = [&](std::int64_t slot) { return block_floats.data() + slot * kEmbeddingDimensions; };
    auto offer = [&](std::int64_t slot, const float* d) {
      std::int64_t id = 0;
      std::memcpy(&id, rowids + slot * 8, sizeof id);
      for (std::size_t s = 0; s < sources.size(); ++s) nearest[s].offer({d[s], block, slot, id});
    };
    std::size_t i = 0;
    for (; i + kRowsAtOnce <= live.size(); i += kRowsAtOnce) {
      const float* rows[kRowsAtOnce];
      for (std::size_t r = 0; r < kRowsAtOnce; ++r) rows[r] = row_of(live[i + r]);
      l2_rows(rows, queries.data(), queries.size(), distances.data());
      for (std::size_t r = 0; r < kRowsAtOnce; ++r) offer(live[i + r], distances.data() + r * queries.size());
    }
    for (; i < live.size(); ++i) {
      const float* rows[1] = {row_of(live[i])};
      l2_distances<1>(rows, queries.data(), queries.size(), distances.data());
      offer(live[i], distances.data());
    }
  }
}

}  // namespace

Result<std::vector<std::int64_t>> Database::insert_chunks(const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return std::vector<std::int64_t>{};
  std::vector<std::int64_t> ids;
  ids.reserve(chunks.size());
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  Status done = sql::transaction(db, [&]() -> Status {
    const std::string& document_id = chunks.front().document_id;
    bool exists = false;
    if (auto check = sql::Stmt::prepare(db, "SELECT 1 FROM documents WHERE id = ?"); check.ok()) {
      if (check->bind(1, document_id).ok()) {
        auto row = check->step();
        exists = row.ok() && *row;
      }
    }
    if (!exists) return AppError::other("Cannot insert chunks: document " + document_id + " does not exist");

    TRY_ASSIGN(st, sql::Stmt::prepare(db,
                                      "INSERT INTO chunks (document_id, chunk_index, content, token_count, "
                                      "start_offset, end_offset, page_number, timestamp_start, timestamp_end, "
                                      "metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const Chunk& c : chunks) {
      TRY_STATUS(st.bind(1, c.document_id));
      TRY_STATUS(st.bind(2, c.chunk_index));
      TRY_STATUS(st.bind(3, c.content));
      TRY_STATUS(st.bind(4, c.token_count));
      TRY_STATUS(st.bind(5, c.start_offset));
      TRY_STATUS(st.bind(6, c.end_offset));
      TRY_STATUS(st.bind(7, c.page_number));
      TRY_STATUS(st.bind(8, c.timestamp_start));
      TRY_STATUS(st.bind(9, c.timestamp_end));
      TRY_STATUS(st.bind(10, json::dump(c.metadata)));
      TRY_STATUS(st.run());
      ids.push_back(sqlite3_last_insert_rowid(db));
      st.reset();
    }
    return {};
  });
  if (!done.ok()) return std::move(done).error();
  return ids;
}

Status Database::insert_embeddings(const std::vector<std::int64_t>& chunk_ids,
                                   const std::vector<std::vector<float>>& embeddings) {
  if (chunk_ids.size() != embeddings.size()) return AppError::other("Mismatched chunk_ids and embeddings length");
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return sql::transaction(db, [&]() -> Status {
    if (chunk_ids.empty()) return {};
    TRY_ASSIGN(check, sql::Stmt::prepare(db, "SELECT 1 FROM chunks WHERE id = ?"));
    TRY_ASSIGN(st, sql::Stmt::prepare(db, "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?, vec_f32(?))"));
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
      TRY_STATUS(check.bind(1, chunk_ids[i]));
      TRY_ASSIGN(exists, check.step());
      check.reset();
      if (!exists) {
        return AppError::other("Cannot insert embeddings: chunk " + std::to_string(chunk_ids[i]) + " does not exist");
      }
      const auto blob = encode_vector(embeddings[i]);
      TRY_STATUS(st.bind(1, chunk_ids[i]));
      TRY_STATUS(st.bind_blob(2, blob));
      TRY_STATUS(st.run());
      st.reset();
    }
    return {};
  });
}

Result<std::optional<Chunk>> Database::get_chunk(std::int64_t id) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, std::string(kSelectChunk) + "WHERE id = ?"));
  TRY_STATUS(st.bind(1, id));
  TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<Chunk>{};
  AppError err = AppError::database("");
  auto c = map_chunk(st, &err);
  if (!c) return err;
  return c;
}

Result<std::vector<Chunk>> Database::get_chunks_for_document(std::string_view document_id) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, std::string(kSelectChunk) + "WHERE document_id = ? ORDER BY chunk_index"));
  TRY_STATUS(st.bind(1, document_id));
  return rows::collect<Chunk>(st, [](const sql::Stmt& s) { return map_chunk(s, nullptr); });
}

Result<std::vector<Chunk>> Database::get_chunks_by_ids(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<Chunk>{};
  std::string query(kSelectChunk);
  query += "WHERE id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) query += i == 0 ? "?" : ",?";
  query += ")";
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, query));
  for (std::size_t i = 0; i < ids.size(); ++i) TRY_STATUS(st.bind(static_cast<int>(i + 1), ids[i]));
  return rows::collect<Chunk>(
      st, [](const sql::Stmt& s) { return map_chunk(s, nullptr); }, ids.size());
}

Result<std::vector<ScoredChunkId>> Database::search_fts(std::string_view query, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  // A question's text is phrases joined by OR: each read once on its own,
  // not all of them for every row any one of them is in.
  if (limit > 0) {
    if (auto phrases = or_phrases(query)) {
      if (auto ranked = rank_or_phrases(db, *phrases, limit)) {
        for (auto& row : *ranked) row.second = -row.second;
        return std::move(*ranked);
      }
    }
  }
  // bm25's scores, from a function whose cost does not grow with the
  // product of the row's hits and the query's phrases.
  TRY_ASSIGN(st, sql::Stmt::prepare(db, std::string("SELECT rowid, ") + kFtsRankFunction +
                                            "(chunks_fts) as score FROM chunks_fts "
                                            "WHERE chunks_fts MATCH ? ORDER BY score LIMIT ?"));
  TRY_STATUS(st.bind(1, query));
  // A negative LIMIT would mean "no limit" to SQLite.
  TRY_STATUS(st.bind(2, std::max<std::int64_t>(limit, 0)));
  return rows::collect<ScoredChunkId>(st, [](const sql::Stmt& s) -> std::optional<ScoredChunkId> {
    auto v = map_scored(s);
    if (v) v->second = -v->second;
    return v;
  });
}

Result<std::vector<ScoredChunkId>> Database::vector_search(std::span<const float> query, std::int64_t k) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  const auto blob = encode_vector(query);
  return knn(db, blob, k);
}

Result<std::vector<ScoredChunkId>> Database::find_similar_chunks(std::int64_t chunk_id, std::int64_t k) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(blob, stored_vector(db, chunk_id));
  if (!blob) return std::vector<ScoredChunkId>{};
  TRY_ASSIGN(hits, knn(db, *blob, k));
  std::erase_if(hits, [&](const ScoredChunkId& h) { return h.first == chunk_id; });
  return hits;
}

Result<std::vector<std::vector<ScoredChunkId>>> Database::find_similar_chunks_each(
    std::span<const std::int64_t> chunk_ids, std::int64_t k) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  std::vector<std::vector<ScoredChunkId>> out(chunk_ids.size());
  std::vector<std::vector<std::byte>> blobs;
  std::vector<std::size_t> asked;  // index in chunk_ids of each source
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
    TRY_ASSIGN(blob, stored_vector(db, chunk_ids[i]));
    if (!blob) continue;
    blobs.push_back(std::move(*blob));
    asked.push_back(i);
  }
  if (blobs.empty() || k <= 0) return out;

  // One pass serves every source when the vectors are all of the table's
  // width; otherwise, or when the storage is laid out otherwise, the table
  // answers each source.
  std::vector<std::vector<float>> sources;
  for (const auto& blob : blobs) {
    if (blob.size() != kEmbeddingDimensions * sizeof(float)) break;
    std::vector<float> v(kEmbeddingDimensions);
    std::memcpy(v.data(), blob.data(), blob.size());
    sources.push_back(std::move(v));
  }
  const auto capped = static_cast<std::size_t>(std::min(k, kMaxVectorK));
  std::vector<Nearest> nearest(sources.size(), Nearest{capped, {}});
  bool scanned = false;
  if (sources.size() == blobs.size() && std::endian::native == std::endian::little) {
    TRY_ASSIGN(done, scan_vectors(db, sources, nearest));
    scanned = done;
  }
  for (std::size_t s = 0; s < blobs.size(); ++s) {
    const std::int64_t self = chunk_ids[asked[s]];
    std::vector<ScoredChunkId> hits;
    if (scanned) {
      for (const auto& e : nearest[s].best) hits.emplace_back(e.id, static_cast<double>(e.distance));
    } else {
      TRY_ASSIGN(found, knn(db, blobs[s], k));
      hits = std::move(found);
    }
    std::erase_if(hits, [&](const ScoredChunkId& h) { return h.first == self; });
    out[asked[s]] = std::move(hits);
  }
  return out;
}

Result<std::optional<double>> Database::vector_cosine_distance(std::int64_t chunk_a, std::int64_t chunk_b) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db,
                                    "SELECT vec_distance_cosine(a.embedding, b.embedding) FROM vec_chunks a, "
                                    "vec_chunks b WHERE a.chunk_id = ? AND b.chunk_id = ?"));
  TRY_STATUS(st.bind(1, chunk_a));
  TRY_STATUS(st.bind(2, chunk_b));
  TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<double>{};
  return st.f64(0);
}

}  // namespace tessaryn
