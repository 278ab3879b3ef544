// Built with floating-point contraction off: a fused multiply-add would
// round differently from the table's own arithmetic.
#include "database/vector_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define TESSARYN_VEC_X86 1
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "database/database.h"
#include "database/migrations.h"
#include "database/sqlite_util.h"

namespace tessaryn::vec_scan {

namespace {

constexpr std::size_t kDims = kEmbeddingDimensions;
constexpr auto kVectorBytes = static_cast<std::int64_t>(kDims * sizeof(float));

// The table's L2 distance, operation for operation: the squared differences
// summed in order in single precision, then the root in double. R rows and
// N sources share one pass, each pair with its own sum, so that their
// additions overlap instead of each waiting on the one before.
template <std::size_t R, std::size_t N>
void l2_scalar(const float* const* rows, const float* const* sources, float* out, std::size_t stride) {
  float sum[R][N] = {};
  for (std::size_t i = 0; i < kDims; ++i) {
#pragma GCC unroll 2
    for (std::size_t r = 0; r < R; ++r) {
      const float x = rows[r][i];
#pragma GCC unroll 3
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

#if defined(TESSARYN_VEC_X86)
// Four rows at once, one per lane: each lane adds its row's squares in the
// same order as the scalar form (no fused multiply-add, so every product is
// rounded as there), which keeps the distances the same floats.
template <std::size_t N>
void l2_sse(const float* const* rows, const float* const* sources, float* out, std::size_t stride) {
  __m128 sum[N];
  for (std::size_t s = 0; s < N; ++s) sum[s] = _mm_setzero_ps();
  for (std::size_t i = 0; i < kDims; i += 4) {
    __m128 d0 = _mm_loadu_ps(rows[0] + i), d1 = _mm_loadu_ps(rows[1] + i);
    __m128 d2 = _mm_loadu_ps(rows[2] + i), d3 = _mm_loadu_ps(rows[3] + i);
    _MM_TRANSPOSE4_PS(d0, d1, d2, d3);  // dJ: element i + J of the four rows
    const __m128 d[4] = {d0, d1, d2, d3};
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
#pragma GCC unroll 3
      for (std::size_t s = 0; s < N; ++s) {
        const __m128 t = _mm_sub_ps(d[j], _mm_set1_ps(sources[s][i + j]));
        sum[s] = _mm_add_ps(sum[s], _mm_mul_ps(t, t));
      }
    }
  }
  for (std::size_t s = 0; s < N; ++s) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, sum[s]);
    for (std::size_t r = 0; r < 4; ++r)
      out[r * stride + s] = static_cast<float>(std::sqrt(static_cast<double>(lanes[r])));
  }
}

// Eight rows at once in the same way, where the processor has AVX2 (asked
// without FMA, so no product is fused into its sum). The loops are unrolled
// so that the rows and sums stay in registers.
template <std::size_t N>
__attribute__((target("avx2"))) void l2_avx2(const float* const* rows, const float* const* sources, float* out,
                                             std::size_t stride) {
  __m256 sum[N];
  for (std::size_t s = 0; s < N; ++s) sum[s] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < kDims; i += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(rows[k] + i);
    // 8 x 8 transpose: d[J] holds element i + J of the eight rows.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    const __m256 d[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                         _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                         _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                         _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) {
#pragma GCC unroll 3
      for (std::size_t s = 0; s < N; ++s) {
        const __m256 t = _mm256_sub_ps(d[j], _mm256_broadcast_ss(sources[s] + i + j));
        sum[s] = _mm256_add_ps(sum[s], _mm256_mul_ps(t, t));
      }
    }
  }
  for (std::size_t s = 0; s < N; ++s) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum[s]);
    for (std::size_t r = 0; r < 8; ++r)
      out[r * stride + s] = static_cast<float>(std::sqrt(static_cast<double>(lanes[r])));
  }
}
#endif

// Distances of a group of rows to n sources into out[r * n + s], the
// sources taken three at a time (their sums fit the registers beside the
// rows).
using Kernel3 = void (*)(const float* const*, const float* const*, float*, std::size_t);
struct Kernels {
  std::size_t rows;
  Kernel3 one, two, three;
};

Kernels pick_kernels(std::size_t max_rows) {
#if defined(TESSARYN_VEC_X86)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && max_rows >= 8) return {8, l2_avx2<1>, l2_avx2<2>, l2_avx2<3>};
  if (max_rows >= 4) return {4, l2_sse<1>, l2_sse<2>, l2_sse<3>};
#endif
  return {2, l2_scalar<2, 1>, l2_scalar<2, 2>, l2_scalar<2, 3>};
}

void l2_group(const Kernels& kern, const float* const* rows, const float* const* sources, std::size_t n, float* out) {
  const std::size_t stride = n;
  for (; n >= 3; n -= 3, sources += 3, out += 3) kern.three(rows, sources, out, stride);
  if (n == 2) kern.two(rows, sources, out, stride);
  if (n == 1) kern.one(rows, sources, out, stride);
}

void l2_single(const float* row, const float* const* sources, std::size_t n, float* out) {
  const float* rows[1] = {row};
  for (std::size_t s = 0; s < n; ++s) l2_scalar<1, 1>(rows, sources + s, out + s, 1);
}

// vec_distance_cosine, operation for operation: the dot product and both
// squared lengths summed in order in single precision, the quotient in
// double, the result rounded to a float.
double cosine_distance(const float* a, const float* b) {
  float dot = 0, a_mag = 0, b_mag = 0;
  for (std::size_t i = 0; i < kDims; ++i) {
    dot += a[i] * b[i];
    a_mag += a[i] * a[i];
    b_mag += b[i] * b[i];
  }
  const double similarity =
      static_cast<double>(dot) / (std::sqrt(static_cast<double>(a_mag)) * std::sqrt(static_cast<double>(b_mag)));
  return static_cast<float>(1.0 - similarity);
}

// The k best of a scan under the table's order: nearer first; at equal
// distance an earlier storage block first, and within a block the later
// slot first.
struct Best {
  struct Entry {
    float distance;
    std::int64_t block;
    std::int64_t slot;
    std::int64_t id;
    double cosine_distance;
    bool operator<(const Entry& o) const {
      if (distance != o.distance) return distance < o.distance;
      if (block != o.block) return block < o.block;
      return slot > o.slot;
    }
  };
  std::size_t k;
  const float* source;
  std::vector<Entry> entries;  // sorted

  void offer(Entry e, const float* row, bool with_cosine) {
    if (entries.size() == k && !(e < entries.back())) return;
    if (with_cosine) e.cosine_distance = cosine_distance(source, row);
    entries.insert(std::upper_bound(entries.begin(), entries.end(), e), e);
    if (entries.size() > k) entries.pop_back();
  }
};

// Slots read from a block at a time: a piece that stays in the core's own
// cache while every source is compared with it.
constexpr std::int64_t kPieceSlots = 64;

class BlobReader {
 public:
  ~BlobReader() { sqlite3_blob_close(blob_); }
  // SQLITE_OK, or the code of the failure to reach the row.
  int open(sqlite3* db, std::int64_t row) {
    if (blob_ != nullptr) return sqlite3_blob_reopen(blob_, row);
    return sqlite3_blob_open(db, "main", "vec_chunks_vector_chunks00", "vectors", row, 0, &blob_);
  }
  sqlite3_blob* get() const { return blob_; }

 private:
  sqlite3_blob* blob_ = nullptr;
};

std::optional<std::string> table_declaration(sqlite3* db, const char* name) {
  auto st = sql::Stmt::prepare(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!st.ok() || !st->bind(1, std::string_view(name)).ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  return st->text(0);
}

// One storage block as the block table holds it, its vectors open in the
// reader.
struct Block {
  std::int64_t id = 0;
  std::int64_t size = 0;
  const std::uint8_t* validity = nullptr;
  const std::uint8_t* rowids = nullptr;
  bool live(std::int64_t slot) const { return (validity[slot / 8] & (1u << (slot % 8))) != 0; }
  std::int64_t rowid(std::int64_t slot) const {
    std::int64_t id = 0;
    std::memcpy(&id, rowids + slot * 8, sizeof id);
    return id;
  }
};

enum class Next { Block, End, OtherLayout };

// The next block of `blocks` (the block table in storage order) into `out`.
Result<Next> next_block(sqlite3* db, sql::Stmt& blocks, BlobReader& reader, Block& out) {
  TRY_ASSIGN(more, blocks.step());
  if (!more) return Next::End;
  sqlite3_stmt* b = blocks.get();
  out.id = sqlite3_column_int64(b, 0);
  out.size = sqlite3_column_int64(b, 1);
  out.validity = static_cast<const std::uint8_t*>(sqlite3_column_blob(b, 2));
  const std::int64_t validity_bytes = sqlite3_column_bytes(b, 2);
  out.rowids = static_cast<const std::uint8_t*>(sqlite3_column_blob(b, 3));
  const std::int64_t rowid_bytes = sqlite3_column_bytes(b, 3);
  if (out.size <= 0 || validity_bytes * 8 < out.size || rowid_bytes < out.size * 8) return Next::OtherLayout;
  if (const int rc = reader.open(db, out.id); rc != SQLITE_OK) {
    // A block without its vectors row, or no such table: not the layout
    // this reads.
    if (rc == SQLITE_ERROR) return Next::OtherLayout;
    return sql::error(db, rc);
  }
  if (sqlite3_blob_bytes(reader.get()) < out.size * kVectorBytes) return Next::OtherLayout;
  return Next::Block;
}

constexpr const char* kBlocksInOrder =
    "SELECT chunk_id, size, validity, rowids FROM vec_chunks_chunks ORDER BY chunk_id";

}  // namespace

const char* const kRowidTableDeclaration =
    "CREATE TABLE \"vec_chunks_rowids\"(rowid INTEGER PRIMARY KEY AUTOINCREMENT,id,chunk_id INTEGER,"
    "chunk_offset INTEGER)";

// One declared otherwise (another metric, say) answers itself.
bool declared_as_the_schema_does(sqlite3* db) {
  const auto declaration = table_declaration(db, "vec_chunks");
  return declaration && *declaration == vec_chunks_declaration();
}

bool rowid_table_readable(sqlite3* db) {
  if (!declared_as_the_schema_does(db)) return false;
  const auto declaration = table_declaration(db, "vec_chunks_rowids");
  return declaration && *declaration == kRowidTableDeclaration;
}

Result<std::optional<std::vector<StoredVector>>> stored_vectors(sqlite3* db,
                                                                const std::function<bool(std::int64_t)>& wanted) {
  using Found = std::optional<std::vector<StoredVector>>;
  if constexpr (std::endian::native != std::endian::little) return Found{};
  if (!declared_as_the_schema_does(db)) return Found{};
  auto blocks = sql::Stmt::prepare(db, kBlocksInOrder);
  if (!blocks.ok()) return Found{};
  std::vector<StoredVector> out;
  BlobReader reader;
  Block block;
  for (;;) {
    TRY_ASSIGN(next, next_block(db, *blocks, reader, block));
    if (next == Next::End) break;
    if (next == Next::OtherLayout) return Found{};
    for (std::int64_t slot = 0; slot < block.size; ++slot) {
      if (!block.live(slot) || !wanted(block.rowid(slot))) continue;
      StoredVector v{block.rowid(slot), std::vector<std::byte>(static_cast<std::size_t>(kVectorBytes))};
      if (const int rc = sqlite3_blob_read(reader.get(), v.bytes.data(), static_cast<int>(kVectorBytes),
                                           static_cast<int>(slot * kVectorBytes));
          rc != SQLITE_OK) {
        return sql::error(db, rc);
      }
      out.push_back(std::move(v));
    }
  }
  return Found{std::move(out)};
}

Result<std::optional<std::vector<std::vector<Neighbour>>>> nearest(sqlite3* db,
                                                                   std::span<const std::vector<float>> sources,
                                                                   std::size_t k, bool with_cosine,
                                                                   std::size_t max_rows) {
  using Found = std::optional<std::vector<std::vector<Neighbour>>>;
  if constexpr (std::endian::native != std::endian::little) return Found{};
  for (const auto& v : sources)
    if (v.size() != kDims) return Found{};
  if (!declared_as_the_schema_does(db)) return Found{};
  auto blocks = sql::Stmt::prepare(db, kBlocksInOrder);
  if (!blocks.ok()) return Found{};

  const Kernels kern = pick_kernels(max_rows);
  std::vector<Best> best;
  std::vector<const float*> queries;
  for (const auto& v : sources) {
    best.push_back(Best{k, v.data(), {}});
    queries.push_back(v.data());
  }
  const std::size_t n = sources.size();
  std::vector<float> piece(static_cast<std::size_t>(kPieceSlots) * kDims);
  std::vector<float> distances(kern.rows * n);
  std::vector<std::int64_t> live;
  BlobReader reader;
  Block blk;
  for (;;) {
    TRY_ASSIGN(next, next_block(db, *blocks, reader, blk));
    if (next == Next::End) break;
    if (next == Next::OtherLayout) return Found{};
    const std::int64_t block = blk.id, size = blk.size;
    for (std::int64_t first = 0; first < size; first += kPieceSlots) {
      const std::int64_t end = std::min(size, first + kPieceSlots);
      live.clear();
      for (std::int64_t slot = first; slot < end; ++slot)
        if (blk.live(slot)) live.push_back(slot);
      if (live.empty()) continue;
      // Only the span from the first live slot to the last is read.
      const std::int64_t from = live.front(), to = live.back() + 1;
      if (const int rc = sqlite3_blob_read(reader.get(), piece.data(), static_cast<int>((to - from) * kVectorBytes),
                                           static_cast<int>(from * kVectorBytes));
          rc != SQLITE_OK) {
        return sql::error(db, rc);
      }
      auto row_of = [&](std::int64_t slot) { return piece.data() + (slot - from) * kDims; };
      // A distance that is no number (a stored vector or a source holding
      // a NaN) is nobody's neighbour, and the order needs numbers.
      auto offer = [&](std::int64_t slot, const float* d) {
        const std::int64_t id = blk.rowid(slot);
        for (std::size_t s = 0; s < n; ++s)
          if (!std::isnan(d[s])) best[s].offer({d[s], block, slot, id, 0}, row_of(slot), with_cosine);
      };
      std::size_t i = 0;
      for (; i + kern.rows <= live.size(); i += kern.rows) {
        const float* rows[8];
        for (std::size_t r = 0; r < kern.rows; ++r) rows[r] = row_of(live[i + r]);
        l2_group(kern, rows, queries.data(), n, distances.data());
        for (std::size_t r = 0; r < kern.rows; ++r) offer(live[i + r], distances.data() + r * n);
      }
      for (; i < live.size(); ++i) {
        l2_single(row_of(live[i]), queries.data(), n, distances.data());
        offer(live[i], distances.data());
      }
    }
  }

  std::vector<std::vector<Neighbour>> out(n);
  for (std::size_t s = 0; s < n; ++s)
    for (const auto& e : best[s].entries) out[s].push_back({e.id, e.distance, e.cosine_distance});
  return Found{std::move(out)};
}

}  // namespace tessaryn::vec_scan
