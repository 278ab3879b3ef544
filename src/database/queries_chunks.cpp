// Chunk rows, their vectors, and the full-text and vector searches.
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "database/database.h"
#include "database/fts_rank.h"
#include "database/rows.h"
#include "database/vector_scan.h"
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
  return rows::collect_hits<ScoredChunkId>(st, map_scored);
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

// 1 - the cosine similarity of two stored vectors, by the table's own
// function; none when either has no vector.
Result<std::optional<double>> stored_cosine_distance(sqlite3* db, std::int64_t chunk_a, std::int64_t chunk_b) {
  TRY_ASSIGN(st, sql::Stmt::prepare(db,
                                    "SELECT vec_distance_cosine(a.embedding, b.embedding) FROM vec_chunks a, "
                                    "vec_chunks b WHERE a.chunk_id = ? AND b.chunk_id = ?"));
  TRY_STATUS(st.bind(1, chunk_a));
  TRY_STATUS(st.bind(2, chunk_b));
  TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<double>{};
  return st.f64(0);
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
      // A NaN or an infinity (a number beyond a float's range in the
      // service's answer) has no distance to compare.
      if (!std::ranges::all_of(embeddings[i], [](float f) { return std::isfinite(f); })) {
        return AppError::other("Cannot insert embeddings: the vector of chunk " + std::to_string(chunk_ids[i]) +
                               " is not finite");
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

Result<std::vector<Chunk>> Database::get_chunks_without_vectors(std::string_view document_id) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, std::string(kSelectChunk) +
                                            "WHERE document_id = ? AND NOT EXISTS (SELECT 1 FROM vec_chunks "
                                            "WHERE vec_chunks.chunk_id = chunks.id) ORDER BY chunk_index"));
  TRY_STATUS(st.bind(1, document_id));
  return rows::collect<Chunk>(st, [](const sql::Stmt& s) { return map_chunk(s, nullptr); });
}

namespace {
// `select` ending in "IN (", completed with one bound parameter per id.
Result<sql::Stmt> prepare_for_ids(sqlite3* db, std::string select, const std::vector<std::int64_t>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) select += i == 0 ? "?" : ",?";
  select += ")";
  TRY_ASSIGN(st, sql::Stmt::prepare(db, select));
  for (std::size_t i = 0; i < ids.size(); ++i) TRY_STATUS(st.bind(static_cast<int>(i + 1), ids[i]));
  return st;
}
}  // namespace

Result<std::vector<Chunk>> Database::get_chunks_by_ids(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<Chunk>{};
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, prepare_for_ids(db, std::string(kSelectChunk) + "WHERE id IN (", ids));
  return rows::collect<Chunk>(
      st, [](const sql::Stmt& s) { return map_chunk(s, nullptr); }, ids.size());
}

Result<std::vector<ChunkDocument>> Database::get_chunk_documents(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<ChunkDocument>{};
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, prepare_for_ids(db,
                                 "SELECT c.id, d.id, d.title FROM chunks c JOIN documents d ON d.id = c.document_id "
                                 "WHERE c.id IN (",
                                 ids));
  return rows::collect<ChunkDocument>(
      st,
      [](const sql::Stmt& s) -> std::optional<ChunkDocument> {
        auto id = s.i64(0);
        auto document_id = s.text(1);
        auto title = s.text(2);
        if (!id || !document_id || !title) return std::nullopt;
        return ChunkDocument{*id, std::move(*document_id), std::move(*title)};
      },
      ids.size());
}

Result<std::vector<ScoredChunkId>> Database::search_fts(std::string_view query, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  // A question's text is phrases joined by OR: each read once on its own,
  // not all of them for every row any one of them is in.
  if (limit > 0) {
    if (auto phrases = or_phrases(query)) {
      if (auto ranked = rank_or_phrases(db, *phrases, limit, fts_cache_)) {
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
  return rows::collect_hits<ScoredChunkId>(st, [](const sql::Stmt& s) -> std::optional<ScoredChunkId> {
    auto v = map_scored(s);
    if (v) v->second = -v->second;
    return v;
  });
}

Result<std::vector<ScoredChunkId>> Database::vector_search(std::span<const float> query, std::int64_t k) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  if (k > 0 && query.size() == kEmbeddingDimensions) {
    const std::vector<std::vector<float>> sources = {{query.begin(), query.end()}};
    TRY_ASSIGN(found, vec_scan::nearest(db, sources, static_cast<std::size_t>(std::min(k, kMaxVectorK)), false));
    if (found) {
      std::vector<ScoredChunkId> hits;
      for (const auto& n : found->front()) hits.emplace_back(n.id, static_cast<double>(n.distance));
      return hits;
    }
  }
  // Another width (which the table refuses with its own error), storage
  // laid out otherwise, or no vector table: the table's answer.
  return knn(db, encode_vector(query), k);
}

Result<std::vector<ScoredChunkId>> Database::find_similar_chunks(std::int64_t chunk_id, std::int64_t k) {
  TRY_ASSIGN(each, find_similar_chunks_each(std::span<const std::int64_t>(&chunk_id, 1), k));
  std::vector<ScoredChunkId> hits;
  for (const auto& n : each.front()) hits.emplace_back(n.id, n.distance);
  return hits;
}

Result<std::vector<std::vector<SimilarChunk>>> Database::find_similar_chunks_each(
    std::span<const std::int64_t> chunk_ids, std::int64_t k) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  std::vector<std::vector<SimilarChunk>> out(chunk_ids.size());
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
  // answers each source. The source itself is one more neighbour to leave
  // out.
  std::vector<std::vector<float>> sources;
  for (const auto& blob : blobs) {
    if (blob.size() != kEmbeddingDimensions * sizeof(float)) break;
    std::vector<float> v(kEmbeddingDimensions);
    std::memcpy(v.data(), blob.data(), blob.size());
    sources.push_back(std::move(v));
  }
  const auto capped = static_cast<std::size_t>(std::min(k, kMaxVectorK));
  std::optional<std::vector<std::vector<vec_scan::Neighbour>>> scanned;
  if (sources.size() == blobs.size()) {
    TRY_ASSIGN(found, vec_scan::nearest(db, sources, capped, true));
    scanned = std::move(found);
  }
  for (std::size_t s = 0; s < blobs.size(); ++s) {
    const std::int64_t self = chunk_ids[asked[s]];
    std::vector<SimilarChunk> hits;
    if (scanned) {
      // A cosine that is no number (an infinite vector's) is the NULL the
      // table's function gives, left out below as well.
      for (const auto& n : (*scanned)[s])
        if (n.id != self && !std::isnan(n.cosine_distance))
          hits.push_back({n.id, static_cast<double>(n.distance), n.cosine_distance});
    } else {
      TRY_ASSIGN(found, knn(db, blobs[s], k));
      for (const auto& [id, distance] : found) {
        if (id == self) continue;
        // A neighbour whose cosine cannot be read is left out, as one
        // without a vector.
        auto cosine = stored_cosine_distance(db, self, id);
        if (cosine.ok() && *cosine) hits.push_back({id, distance, **cosine});
      }
    }
    out[asked[s]] = std::move(hits);
  }
  return out;
}

Result<std::optional<double>> Database::vector_cosine_distance(std::int64_t chunk_a, std::int64_t chunk_b) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return stored_cosine_distance(db, chunk_a, chunk_b);
}

}  // namespace tessaryn
