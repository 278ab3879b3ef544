// The store's searches and reads beside the same SQL on a raw sqlite3
// connection to the same file, and insert throughput with vectors.
//
//   build/bench/storage_bench            10,000 chunks
//   build/bench/storage_bench --large    10,000 and 100,000 chunks
//
// After the runs a table gives the median of each operation and the ratio
// of the store to the raw statements.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "raw_store.h"
#include "util/hash.h"
#include "util/id.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace tessaryn;

namespace {

constexpr int kChunksPerDocument = 100;
constexpr std::int64_t kK = 40;  // retrieval asks for twice its 20 chunks
constexpr int kQueries = 64;

fs::path g_resource_dir;
fs::path g_work_dir;

// --- deterministic content ------------------------------------------------------

std::vector<std::string> make_vocabulary() {
  std::mt19937 rng(7);
  const char* syllables[] = {"ka", "lo", "mi", "ren", "sa", "tor", "vi", "del", "an", "qu", "ex", "po", "ri", "zen"};
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int s = 0; s < n; ++s) w += syllables[rng() % std::size(syllables)];
    words.push_back(w);
  }
  return words;
}

const std::vector<std::string>& vocabulary() {
  static const auto words = make_vocabulary();
  return words;
}

std::string chunk_text(std::mt19937& rng) {
  const auto& words = vocabulary();
  std::string t;
  for (int i = 0; i < 110; ++i) {
    // Zipf-like: low indices far more common.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto idx = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(words.size() - 1));
    if (!t.empty()) t += ' ';
    t += words[idx];
  }
  return t;
}

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> nd;
  std::vector<float> v(kEmbeddingDimensions);
  double norm = 0;
  for (auto& f : v) {
    f = nd(rng);
    norm += static_cast<double>(f) * f;
  }
  for (auto& f : v) f = static_cast<float>(f / std::sqrt(norm));
  return v;
}

// --- raw connection -------------------------------------------------------------

sqlite3* open_raw(const fs::path& file) { return bench::open_raw_store(file, g_resource_dir); }

void raw_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "raw exec failed: %s (%s)\n", err ? err : "", sql);
    std::exit(1);
  }
}

using bench::chunks_by_ids_statement;
using bench::fts_statement;
using bench::raw_prepare;

// --- stores ---------------------------------------------------------------------

struct Store {
  fs::path dir;
  std::shared_ptr<Database> db;
  sqlite3* raw = nullptr;
  std::vector<std::int64_t> ids;
  std::vector<std::vector<float>> queries;
  std::vector<std::string> fts_queries;
  std::vector<std::vector<std::int64_t>> id_sets;
};

std::map<int, std::unique_ptr<Store>>& stores() {
  static std::map<int, std::unique_ptr<Store>> s;
  return s;
}

// The documents of a fill, made ahead so that only storing is timed.
struct FillData {
  std::vector<Document> docs;
  std::vector<std::vector<Chunk>> chunks;
  std::vector<std::vector<std::vector<float>>> vectors;
};

FillData make_fill(int n, unsigned seed) {
  std::mt19937 rng(seed);
  FillData f;
  for (int d = 0; d * kChunksPerDocument < n; ++d) {
    Document doc;
    doc.id = uuid_v4();
    doc.title = "doc " + std::to_string(d);
    doc.file_path = "/bench/doc" + std::to_string(d) + ".txt";
    doc.file_type = DocumentType::Text;
    doc.file_size = 100000;
    doc.file_hash = sha256_hex(doc.file_path);
    doc.mime_type = "text/plain";
    doc.status = DocumentStatus::Pending;
    std::vector<Chunk> cs;
    std::vector<std::vector<float>> vs;
    for (int i = 0; i < kChunksPerDocument; ++i) {
      Chunk c;
      c.document_id = doc.id;
      c.chunk_index = i;
      c.content = chunk_text(rng);
      c.token_count = 512;
      c.start_offset = i * 2000;
      c.end_offset = i * 2000 + static_cast<int>(c.content.size());
      c.page_number = i / 4 + 1;
      cs.push_back(std::move(c));
      vs.push_back(random_vector(rng));
    }
    f.docs.push_back(std::move(doc));
    f.chunks.push_back(std::move(cs));
    f.vectors.push_back(std::move(vs));
  }
  return f;
}

fs::path fresh_dir(const std::string& name) {
  fs::path d = g_work_dir / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Stores a fill the way the ingestion pipeline does: document, chunks in one
// transaction, vectors in another, status updates. Returns the chunk ids.
std::vector<std::int64_t> fill_store(Database& db, const FillData& f) {
  std::vector<std::int64_t> all;
  for (std::size_t d = 0; d < f.docs.size(); ++d) {
    if (!db.insert_document(f.docs[d]).ok()) std::exit(1);
    (void)db.update_document_status(f.docs[d].id, DocumentStatus::Processing);
    auto ids = db.insert_chunks(f.chunks[d]);
    if (!ids.ok()) std::exit(1);
    if (!db.insert_embeddings(*ids, f.vectors[d]).ok()) std::exit(1);
    (void)db.update_document_status(f.docs[d].id, DocumentStatus::Completed);
    all.insert(all.end(), ids->begin(), ids->end());
  }
  return all;
}

// The same statements on a raw connection.
void fill_raw(sqlite3* db, const FillData& f) {
  for (std::size_t d = 0; d < f.docs.size(); ++d) {
    const Document& doc = f.docs[d];
    raw_exec(db, "BEGIN DEFERRED");
    sqlite3_stmt* st = raw_prepare(db,
                                   "INSERT INTO documents (id, title, file_path, file_type, file_size, file_hash, "
                                   "mime_type, status, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_bind_text(st, 1, doc.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, doc.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, doc.file_path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, "text", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, doc.file_size);
    sqlite3_bind_text(st, 6, doc.file_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, "text/plain", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 8, "pending", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 9, "{}", -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
    raw_exec(db, "COMMIT");
    const std::string upd =
        "UPDATE documents SET status = 'processing', updated_at = datetime('now') WHERE id = '" + doc.id + "'";
    raw_exec(db, upd.c_str());

    std::vector<std::int64_t> ids;
    raw_exec(db, "BEGIN DEFERRED");
    st = raw_prepare(db,
                     "INSERT INTO chunks (document_id, chunk_index, content, token_count, start_offset, end_offset, "
                     "page_number, timestamp_start, timestamp_end, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const Chunk& c : f.chunks[d]) {
      sqlite3_bind_text(st, 1, c.document_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, c.chunk_index);
      sqlite3_bind_text(st, 3, c.content.c_str(), static_cast<int>(c.content.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 4, c.token_count);
      sqlite3_bind_int(st, 5, *c.start_offset);
      sqlite3_bind_int(st, 6, *c.end_offset);
      sqlite3_bind_int(st, 7, *c.page_number);
      sqlite3_bind_null(st, 8);
      sqlite3_bind_null(st, 9);
      sqlite3_bind_text(st, 10, "{}", -1, SQLITE_STATIC);
      sqlite3_step(st);
      ids.push_back(sqlite3_last_insert_rowid(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    raw_exec(db, "COMMIT");

    raw_exec(db, "BEGIN DEFERRED");
    st = raw_prepare(db, "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?, vec_f32(?))");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      sqlite3_bind_int64(st, 1, ids[i]);
      sqlite3_bind_blob(st, 2, f.vectors[d][i].data(), static_cast<int>(kEmbeddingDimensions * sizeof(float)),
                        SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) {
        std::fprintf(stderr, "raw vector insert failed: %s\n", sqlite3_errmsg(db));
        std::exit(1);
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    raw_exec(db, "COMMIT");
    const std::string done =
        "UPDATE documents SET status = 'completed', updated_at = datetime('now'), "
        "ingested_at = datetime('now') WHERE id = '" +
        doc.id + "'";
    raw_exec(db, done.c_str());
  }
}

// The store searched by the read benchmarks; built by the first benchmark that needs it.
Store& store(int n) {
  auto& s = stores()[n];
  if (s) return *s;
  s = std::make_unique<Store>();
  s->dir = fresh_dir("store-" + std::to_string(n));
  auto db = Database::open(s->dir / "tessaryn.db", g_resource_dir);
  if (!db.ok()) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    std::exit(1);
  }
  s->db = db.value();
  s->ids = fill_store(*s->db, make_fill(n, 1));
  s->raw = open_raw(s->dir / "tessaryn.db");

  std::mt19937 rng(99);
  const auto& words = vocabulary();
  for (int q = 0; q < kQueries; ++q) {
    s->queries.push_back(random_vector(rng));
    // The retrieval's form: quoted words joined by OR.
    std::string fts;
    for (int w = 0; w < 4; ++w) {
      if (w) fts += " OR ";
      fts += "\"" + words[rng() % 300] + "\"";
    }
    s->fts_queries.push_back(fts);
    std::vector<std::int64_t> set;
    for (int i = 0; i < kK; ++i) set.push_back(s->ids[rng() % s->ids.size()]);
    s->id_sets.push_back(set);
  }
  // Both connections start equally warm: the log folded into the main file
  // (both read it through the same mapping), and every query run once on
  // each, so that neither pays alone for first reads and cached structures.
  sqlite3_wal_checkpoint_v2(s->raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  for (int q = 0; q < kQueries; ++q) {
    (void)s->db->search_fts(s->fts_queries[q], kK);
    (void)s->db->vector_search(s->queries[q], kK);
    sqlite3_stmt* st = raw_prepare(s->raw, fts_statement());
    sqlite3_bind_text(st, 1, s->fts_queries[q].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, kK);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    st = raw_prepare(s->raw,
                     "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? ORDER BY distance");
    sqlite3_bind_blob(st, 1, s->queries[q].data(), static_cast<int>(kEmbeddingDimensions * sizeof(float)),
                      SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, kK);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
  }
  return *s;
}

// --- benchmarks -------------------------------------------------------------------

void BM_Insert(benchmark::State& state, int n) {
  const FillData f = make_fill(n, 2);
  for (auto _ : state) {
    const fs::path d = fresh_dir("insert-ours");
    auto db = Database::open(d / "tessaryn.db", g_resource_dir);
    if (!db.ok()) std::exit(1);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fill_store(**db, f));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["chunks_per_s"] = n / secs;
  }
  fs::remove_all(g_work_dir / "insert-ours");
}

void BM_InsertRaw(benchmark::State& state, int n) {
  const FillData f = make_fill(n, 2);
  for (auto _ : state) {
    const fs::path d = fresh_dir("insert-raw");
    // Same schema, made by the store, then filled through the raw connection.
    {
      auto db = Database::open(d / "tessaryn.db", g_resource_dir);
      if (!db.ok()) std::exit(1);
    }
    sqlite3* raw = open_raw(d / "tessaryn.db");
    const auto t0 = std::chrono::steady_clock::now();
    fill_raw(raw, f);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_close_v2(raw);
    state.SetIterationTime(secs);
    state.counters["chunks_per_s"] = n / secs;
  }
  fs::remove_all(g_work_dir / "insert-raw");
}

void BM_VectorSearch(benchmark::State& state, int n) {
  Store& s = store(n);
  std::size_t q = 0;
  for (auto _ : state) {
    auto r = s.db->vector_search(s.queries[q++ % s.queries.size()], kK);
    if (!r.ok() || r->size() != static_cast<std::size_t>(kK)) state.SkipWithError("vector_search failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_VectorSearchRaw(benchmark::State& state, int n) {
  Store& s = store(n);
  std::size_t q = 0;
  for (auto _ : state) {
    const auto& v = s.queries[q++ % s.queries.size()];
    sqlite3_stmt* st = raw_prepare(
        s.raw, "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? ORDER BY distance");
    sqlite3_bind_blob(st, 1, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, kK);
    std::vector<std::pair<std::int64_t, double>> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1));
    sqlite3_finalize(st);
    if (out.size() != static_cast<std::size_t>(kK)) state.SkipWithError("raw vector search failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_SearchFts(benchmark::State& state, int n) {
  Store& s = store(n);
  std::size_t q = 0;
  for (auto _ : state) {
    auto r = s.db->search_fts(s.fts_queries[q++ % s.fts_queries.size()], kK);
    if (!r.ok() || r->empty()) state.SkipWithError("search_fts failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_SearchFtsRaw(benchmark::State& state, int n) {
  Store& s = store(n);
  std::size_t q = 0;
  for (auto _ : state) {
    const auto& text = s.fts_queries[q++ % s.fts_queries.size()];
    sqlite3_stmt* st = raw_prepare(s.raw, fts_statement());
    sqlite3_bind_text(st, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, kK);
    std::vector<std::pair<std::int64_t, double>> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(sqlite3_column_int64(st, 0), -sqlite3_column_double(st, 1));
    sqlite3_finalize(st);
    if (out.empty()) state.SkipWithError("raw fts failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_GetChunksByIds(benchmark::State& state, int n) {
  Store& s = store(n);
  std::size_t q = 0;
  for (auto _ : state) {
    auto r = s.db->get_chunks_by_ids(s.id_sets[q++ % s.id_sets.size()]);
    if (!r.ok() || r->empty()) state.SkipWithError("get_chunks_by_ids failed");
    benchmark::DoNotOptimize(r);
  }
}

// The raw side reads every column into plain values, as any caller must.
struct RawChunk {
  std::int64_t id;
  std::string document_id;
  int chunk_index;
  std::string content;
  int token_count;
  std::optional<int> start_offset, end_offset, page_number;
  std::optional<double> ts_start, ts_end;
  std::string metadata;
  std::string created_at;
};

std::optional<int> raw_opt_int(sqlite3_stmt* st, int c) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int(st, c);
}
std::optional<double> raw_opt_double(sqlite3_stmt* st, int c) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(st, c);
}
std::string raw_text(sqlite3_stmt* st, int c) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
}

void BM_GetChunksByIdsRaw(benchmark::State& state, int n) {
  Store& s = store(n);
  std::size_t q = 0;
  for (auto _ : state) {
    const auto& ids = s.id_sets[q++ % s.id_sets.size()];
    sqlite3_stmt* st = chunks_by_ids_statement(s.raw, ids);
    std::vector<RawChunk> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(RawChunk{sqlite3_column_int64(st, 0), raw_text(st, 1), sqlite3_column_int(st, 2), raw_text(st, 3),
                             sqlite3_column_int(st, 4), raw_opt_int(st, 5), raw_opt_int(st, 6), raw_opt_int(st, 7),
                             raw_opt_double(st, 8), raw_opt_double(st, 9), raw_text(st, 10), raw_text(st, 11)});
    }
    sqlite3_finalize(st);
    if (out.empty()) state.SkipWithError("raw get_chunks_by_ids failed");
    benchmark::DoNotOptimize(out);
  }
}

// Console output plus the medians, for the closing ratio table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (single || (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")) {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        auto it = r.counters.find("chunks_per_s");
        if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
      }
    }
  }
  std::map<std::string, double> medians;
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000};
  std::vector<char*> args;
  // Store and raw runs take turns, so that neither always meets the warmer cache.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  for (int i = 0; i < argc; ++i) {
    if (i == 1) args.push_back(interleave);
    if (std::strcmp(argv[i], "--large") == 0) {
      sizes.push_back(100000);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (argc == 1) args.push_back(interleave);
  int bargc = static_cast<int>(args.size());

  // Per-row debug lines would be timed with the inserts.
  if (auto f = log::Filter::parse("warn")) log::set_filter(*f);

  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  g_resource_dir = exe_dir.parent_path();  // build/bench -> build (resources/vec0.so)
  if (const char* env = std::getenv("TESSARYN_BINARY_DIR")) g_resource_dir = env;
  const char* tmp = std::getenv("TESSARYN_BENCH_DIR");
  g_work_dir =
      tmp ? fs::path(tmp) : fs::temp_directory_path() / ("tessaryn-storage-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_work_dir);

  for (int n : sizes) {
    const std::string suffix = "/" + std::to_string(n);
    const int reps = n >= 100000 ? 3 : 5;
    benchmark::RegisterBenchmark(("BM_Insert" + suffix).c_str(), BM_Insert, n)
        ->Iterations(1)
        ->Repetitions(n >= 100000 ? 1 : 3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_InsertRaw" + suffix).c_str(), BM_InsertRaw, n)
        ->Iterations(1)
        ->Repetitions(n >= 100000 ? 1 : 3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    using Fn = void (*)(benchmark::State&, int);
    const std::pair<std::string, Fn> reads[] = {
        {"BM_VectorSearch", BM_VectorSearch},     {"BM_VectorSearchRaw", BM_VectorSearchRaw},
        {"BM_SearchFts", BM_SearchFts},           {"BM_SearchFtsRaw", BM_SearchFtsRaw},
        {"BM_GetChunksByIds", BM_GetChunksByIds}, {"BM_GetChunksByIdsRaw", BM_GetChunksByIdsRaw}};
    for (const auto& [name, fn] : reads) {
      benchmark::RegisterBenchmark((name + suffix).c_str(), fn, n)
          ->Repetitions(reps)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kMicrosecond);
    }
  }

  benchmark::Initialize(&bargc, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-28s %14s %14s %8s\n", "operation", "store", "raw sqlite3", "ratio");
  for (const auto& [name, t] : reporter.medians) {
    const auto slash = name.find('/');
    const std::string base = name.substr(0, slash), size = slash == std::string::npos ? "" : name.substr(slash);
    if (base.size() > 3 && base.compare(base.size() - 3, 3, "Raw") == 0) continue;
    const std::string raw_name = base + "Raw" + size;
    auto raw = reporter.medians.find(raw_name);
    if (raw == reporter.medians.end()) continue;
    auto rate = reporter.rates.find(name);
    if (rate != reporter.rates.end()) {
      // Throughput: the ratio is the store's time over the raw time.
      std::printf("%-28s %11.0f c/s %11.0f c/s %8.3f\n", name.c_str(), rate->second, reporter.rates[raw_name],
                  t / raw->second);
    } else {
      std::printf("%-28s %11.1f us %11.1f us %8.3f\n", name.c_str(), t, raw->second, t / raw->second);
    }
  }
  benchmark::Shutdown();
  for (auto& [n, s] : stores()) {
    sqlite3_close_v2(s->raw);
    s->db.reset();
  }
  if (!tmp) fs::remove_all(g_work_dir);
  return 0;
}
