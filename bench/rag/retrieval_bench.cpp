// Retrieval over filled stores beside the raw statements it needs, run on a
// second sqlite3 connection to the same file with sqlite-vec loaded:
//
//   retrieval       retrieve_context (an embedder that answers at once)
//                   beside the nearest-neighbour query, the full-text query
//                   and the chunk read as raw statements;
//   full text       a 10-word and a 64-word question of real prose, each
//                   beside the ranked statement run alone: warm (the same
//                   question again, as the store keeps phrase counts and row
//                   lengths while the index is unchanged), new (a question
//                   not asked before, on a store that answered others) and
//                   cold (the first question on a store just opened);
//   related step    find_related_documents beside one raw nearest-neighbour
//                   search, the cost it may not exceed;
//   vector search   the store's nearest-neighbour search and one raw one
//                   beside reading the same number of vectors once from
//                   memory (the bandwidth bound), and reading the stored
//                   blocks once through SQLite with and without its memory
//                   map.
//
//   build/bench/retrieval_bench            1,000 and 10,000 chunks
//   build/bench/retrieval_bench --large    and 100,000 chunks
//
// With TESSARYN_BENCH_KEEP=DIR the stores are made in DIR and kept, and a
// later run with the same DIR uses them again instead of filling (the
// 100,000-chunk fill takes minutes).
//
// Every store is filled before the first case runs, the cases take turns in
// random order and repeat, and the closing table gives min and median of
// each side's CPU time (ms) with their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ingestion/pipeline/manager.h"
#include "rag/retriever.h"
#include "raw_store.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/id.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace tessaryn;

namespace {

constexpr std::uint64_t kLimit = 20;
constexpr std::int64_t kK = 2 * kLimit;
constexpr std::size_t kChunksPerDocument = 10;

fs::path g_resource_dir;
fs::path g_work_dir;

// Real prose: the licence texts every Debian system carries, as a word list.
const std::vector<std::string>& prose_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (const char* name : {"GPL-3", "LGPL-2.1", "GPL-2", "Apache-2.0", "MPL-2.0", "GFDL-1.3", "Artistic"}) {
      auto text = read_file(fs::path("/usr/share/common-licenses") / name);
      if (!text.ok()) continue;
      std::size_t at = 0;
      while (at < text->size()) {
        std::size_t end = text->find_first_of(" \n\t", at);
        if (end == std::string::npos) end = text->size();
        if (end > at) out.push_back(text->substr(at, end - at));
        at = end + 1;
      }
    }
    if (out.empty()) {
      std::fprintf(stderr, "no licence texts in /usr/share/common-licenses\n");
      std::exit(1);
    }
    return out;
  }();
  return words;
}

// `n` words of the prose from word `from` on (wrapping round).
std::string passage(std::size_t from, std::size_t n) {
  const auto& w = prose_words();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + w[(from + i) % w.size()];
  return out;
}

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kEmbeddingDimensions);
  double n = 0;
  for (auto& x : v) {
    x = d(rng);
    n += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

using bench::chunks_by_ids_statement;
using bench::fts_statement;
using bench::raw_prepare;

// A store of n chunks of prose with random unit vectors, in documents of
// kChunksPerDocument chunks; queries are made alongside.
struct Store {
  fs::path dir;
  std::shared_ptr<Database> db;
  sqlite3* raw = nullptr;
  std::vector<std::string> document_ids;
  std::vector<std::vector<float>> queries;
};

std::map<int, std::unique_ptr<Store>>& stores() {
  static std::map<int, std::unique_ptr<Store>> s;
  return s;
}

void fill(int n) {
  auto s = std::make_unique<Store>();
  s->dir = g_work_dir / ("store-" + std::to_string(n));
  const bool reuse = std::getenv("TESSARYN_BENCH_KEEP") && fs::exists(s->dir / "tessaryn.db");
  if (!reuse) fs::remove_all(s->dir);
  fs::create_directories(s->dir);
  auto db = Database::open(s->dir / "tessaryn.db", g_resource_dir);
  if (!db.ok()) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    std::exit(1);
  }
  s->db = *db;
  std::mt19937 rng(static_cast<unsigned>(n));
  std::uniform_int_distribution<std::size_t> start(0, prose_words().size() - 1);
  if (reuse) {
    auto listed = s->db->list_documents();
    if (!listed.ok()) std::exit(1);
    for (const auto& d : *listed) s->document_ids.push_back(d.id);
    n = 0;
  }
  for (int done = 0; done < n; done += static_cast<int>(kChunksPerDocument)) {
    Document doc;
    doc.id = uuid_v4();
    doc.title = "prose " + std::to_string(done);
    doc.file_path = "/bench/" + doc.id;
    doc.file_hash = sha256_hex(doc.id);
    doc.status = DocumentStatus::Completed;
    if (!s->db->insert_document(doc).ok()) std::exit(1);
    std::vector<Chunk> batch;
    std::vector<std::vector<float>> vecs;
    for (std::size_t i = 0; i < kChunksPerDocument; ++i) {
      Chunk c;
      c.document_id = doc.id;
      c.chunk_index = static_cast<std::int32_t>(i);
      c.content = passage(start(rng), 380);
      c.token_count = 512;
      batch.push_back(std::move(c));
      vecs.push_back(random_unit(rng));
    }
    auto ids = s->db->insert_chunks(batch);
    if (!ids.ok() || !s->db->insert_embeddings(*ids, vecs).ok()) std::exit(1);
    s->document_ids.push_back(doc.id);
  }
  for (int q = 0; q < 16; ++q) s->queries.push_back(random_unit(rng));
  s->raw = bench::open_raw_store(s->dir / "tessaryn.db", g_resource_dir);
  // Everything in the main file, so no side reads the other's log.
  sqlite3_wal_checkpoint_v2(s->raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  stores()[static_cast<int>(s->document_ids.size() * kChunksPerDocument)] = std::move(s);
}

const std::string& question(std::size_t words) {
  static std::map<std::size_t, std::string> made;
  auto& q = made[words];
  if (q.empty()) q = passage(1000, words);
  return q;
}

rag::Retriever make_retriever(Store& s, const std::vector<float>& vec) {
  rag::Retriever r{llm::LlmClient("bench"), s.db};
  r.embedder = [vec](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
    return std::vector<std::vector<float>>{vec};
  };
  return r;
}

// --- retrieval and its raw statements --------------------------------------------

void BM_Retrieve(benchmark::State& state, int n, std::size_t words) {
  Store& s = *stores()[n];
  std::vector<rag::Retriever> retrievers;
  for (const auto& v : s.queries) retrievers.push_back(make_retriever(s, v));
  std::size_t q = 0;
  for (auto _ : state) {
    auto res = retrievers[q++ % retrievers.size()].retrieve_context(question(words), kLimit, std::nullopt);
    if (!res.ok() || res->size() != kLimit) state.SkipWithError("retrieval failed");
    benchmark::DoNotOptimize(res);
  }
}

std::vector<std::pair<std::int64_t, double>> raw_rows(sqlite3_stmt* st) {
  std::vector<std::pair<std::int64_t, double>> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1));
  sqlite3_finalize(st);
  return out;
}

std::vector<std::pair<std::int64_t, double>> raw_knn(sqlite3* db, const std::vector<float>& v, std::int64_t k) {
  sqlite3_stmt* st =
      raw_prepare(db, "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? ORDER BY distance");
  sqlite3_bind_blob(st, 1, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, k);
  return raw_rows(st);
}

std::vector<std::pair<std::int64_t, double>> raw_fts(sqlite3* db, const std::string& match) {
  sqlite3_stmt* st = raw_prepare(db, fts_statement());
  sqlite3_bind_text(st, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, kK);
  return raw_rows(st);
}

// The three statements retrieval needs, the chunk read for as many ids as it
// keeps, every column read into plain values.
void BM_RetrieveRaw(benchmark::State& state, int n, std::size_t words) {
  Store& s = *stores()[n];
  const std::string match = rag::build_match_text(question(words));
  std::size_t q = 0;
  for (auto _ : state) {
    auto v = raw_knn(s.raw, s.queries[q++ % s.queries.size()], kK);
    auto f = raw_fts(s.raw, match);
    std::vector<std::int64_t> ids;
    for (const auto& hits : {v, f})
      for (const auto& [id, d] : hits)
        if (ids.size() < kLimit && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    sqlite3_stmt* st = chunks_by_ids_statement(s.raw, ids);
    std::vector<std::string> texts;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 12; ++c) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        texts.emplace_back(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
      }
    }
    sqlite3_finalize(st);
    if (texts.size() != 12 * kLimit) state.SkipWithError("raw retrieval failed");
    benchmark::DoNotOptimize(texts);
  }
}

// --- full text ---------------------------------------------------------------------

void BM_FullText(benchmark::State& state, int n, std::size_t words) {
  Store& s = *stores()[n];
  const std::string match = rag::build_match_text(question(words));
  for (auto _ : state) {
    auto f = s.db->search_fts(match, kK);
    if (!f.ok() || f->size() != static_cast<std::size_t>(kK)) state.SkipWithError("full-text search failed");
    benchmark::DoNotOptimize(f);
  }
}

// A question not asked before on a store in use: what earlier questions
// left (the counts of their words, row lengths, cached pages) is kept, as
// between one question and the next. Each case walks the same passages,
// eight questions a run.
void BM_FullTextNew(benchmark::State& state, int n, std::size_t words) {
  Store& s = *stores()[n];
  // The benchmark library calls a case more than once: each call goes on
  // where the last stopped, so no question is asked twice.
  static std::map<std::pair<int, std::size_t>, std::size_t> asked;
  std::size_t& k = asked[{n, words}];
  // Questions differ widely in cost: each run asks a batch of them.
  constexpr std::size_t kBatch = 8;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> matches;
    for (std::size_t q = 0; q < kBatch; ++q) matches.push_back(rag::build_match_text(passage(5000 + 811 * k++, words)));
    state.ResumeTiming();
    for (const auto& match : matches) {
      auto f = s.db->search_fts(match, kK);
      if (!f.ok() || f->empty()) state.SkipWithError("full-text search failed");
      benchmark::DoNotOptimize(f);
    }
  }
}

// The same search on a store just opened: nothing kept from earlier
// questions (phrase counts, row lengths, cached pages). The opening is not
// timed.
void BM_FullTextCold(benchmark::State& state, int n, std::size_t words) {
  Store& s = *stores()[n];
  const std::string match = rag::build_match_text(question(words));
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Database::open(s.dir / "tessaryn.db", g_resource_dir);
    state.ResumeTiming();
    if (!db.ok()) {
      state.SkipWithError("open failed");
      break;
    }
    auto f = (*db)->search_fts(match, kK);
    if (!f.ok() || f->size() != static_cast<std::size_t>(kK)) state.SkipWithError("full-text search failed");
    benchmark::DoNotOptimize(f);
    state.PauseTiming();
    db->reset();
    state.ResumeTiming();
  }
}

// The same search as the ranked statement alone, on the raw connection.
void BM_FullTextRaw(benchmark::State& state, int n, std::size_t words) {
  Store& s = *stores()[n];
  const std::string match = rag::build_match_text(question(words));
  for (auto _ : state) {
    auto f = raw_fts(s.raw, match);
    if (f.size() != static_cast<std::size_t>(kK)) state.SkipWithError("raw full-text search failed");
    benchmark::DoNotOptimize(f);
  }
}

// --- related step --------------------------------------------------------------------

void BM_RelatedStep(benchmark::State& state, int n) {
  Store& s = *stores()[n];
  const rag::Retriever r{llm::LlmClient("bench"), s.db};
  std::size_t d = 0;
  for (auto _ : state) {
    const auto& id = s.document_ids[(d++ * 7919) % s.document_ids.size()];
    auto related = r.find_related_documents(id, ingestion::kRelatedLimit, ingestion::kRelatedSimilarityThreshold);
    if (!related.ok()) state.SkipWithError("related step failed");
    benchmark::DoNotOptimize(related);
  }
}

// One nearest-neighbour search as the related step asked it per chunk.
void BM_OneVectorSearchRaw(benchmark::State& state, int n) {
  Store& s = *stores()[n];
  std::size_t q = 0;
  for (auto _ : state) {
    auto hits =
        raw_knn(s.raw, s.queries[q++ % s.queries.size()], 2 * static_cast<std::int64_t>(ingestion::kRelatedLimit));
    if (hits.empty()) state.SkipWithError("raw vector search failed");
    benchmark::DoNotOptimize(hits);
  }
}

// --- vector search and memory bandwidth ------------------------------------------

void BM_VectorSearchRaw(benchmark::State& state, int n) {
  Store& s = *stores()[n];
  std::size_t q = 0;
  for (auto _ : state) {
    auto hits = raw_knn(s.raw, s.queries[q++ % s.queries.size()], kK);
    if (hits.size() != static_cast<std::size_t>(kK)) state.SkipWithError("raw vector search failed");
    benchmark::DoNotOptimize(hits);
  }
}

// The store's nearest-neighbour search (a pass over the table's storage).
void BM_VectorSearch(benchmark::State& state, int n) {
  Store& s = *stores()[n];
  std::size_t q = 0;
  for (auto _ : state) {
    auto hits = s.db->vector_search(s.queries[q++ % s.queries.size()], kK);
    if (!hits.ok() || hits->size() != static_cast<std::size_t>(kK)) state.SkipWithError("vector search failed");
    benchmark::DoNotOptimize(hits);
  }
}

// Every block of stored vectors read once, 64 vectors at a time into one
// buffer, as the store's pass reads them: through SQLite's memory map of the
// file, or with it off (one read call per page, into the buffer).
void BM_ReadBlocks(benchmark::State& state, int n, bool mapped) {
  Store& s = *stores()[n];
  sqlite3* db = bench::open_raw_store(s.dir / "tessaryn.db", g_resource_dir);
  sqlite3_exec(db, mapped ? "PRAGMA mmap_size = 4294967296" : "PRAGMA mmap_size = 0", nullptr, nullptr, nullptr);
  const int piece = static_cast<int>(64 * kEmbeddingDimensions * sizeof(float));
  std::vector<float> buf(64 * kEmbeddingDimensions);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = raw_prepare(db, "SELECT rowid FROM vec_chunks_vector_chunks00");
    sqlite3_blob* blob = nullptr;
    bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto row = sqlite3_column_int64(st, 0);
      if (blob == nullptr ? sqlite3_blob_open(db, "main", "vec_chunks_vector_chunks00", "vectors", row, 0, &blob)
                          : sqlite3_blob_reopen(blob, row)) {
        state.SkipWithError("block read failed");
        break;
      }
      const int size = sqlite3_blob_bytes(blob);
      for (int at = 0; at + piece <= size; at += piece) {
        sqlite3_blob_read(blob, buf.data(), piece, at);
        bytes += piece;
      }
      benchmark::DoNotOptimize(buf.data());
    }
    sqlite3_blob_close(blob);
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.counters["GB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  sqlite3_close_v2(db);
}
void BM_ReadBlocksMapped(benchmark::State& state, int n) { BM_ReadBlocks(state, n, true); }
void BM_ReadBlocksUnmapped(benchmark::State& state, int n) { BM_ReadBlocks(state, n, false); }

// Reads as many vectors as the search compares, once, from memory: what the
// machine's bandwidth allows the search at best.
void BM_ReadVectorsOnce(benchmark::State& state, int n) {
  static std::map<int, std::vector<std::uint64_t>> buffers;
  auto& buf = buffers[n];
  // As many bytes as n vectors, read as words with independent ORs: the
  // loads, not the arithmetic, set the pace.
  if (buf.empty()) buf.assign(static_cast<std::size_t>(n) * kEmbeddingDimensions * sizeof(float) / 8, 1);
  for (auto _ : state) {
    std::uint64_t acc[8] = {};
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8)
      for (std::size_t j = 0; j < 8; ++j) acc[j] |= buf[i + j];
    benchmark::DoNotOptimize(acc);
  }
  state.counters["GB_per_s"] =
      benchmark::Counter(static_cast<double>(buf.size() * 8) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Min and median of every case's CPU time over its repetitions: on a shared
// machine the wall time holds other programs' turns.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
  }
  std::pair<double, double> min_median(const std::string& name) {
    auto v = times[name];
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    return {v.front(), v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2};
  }
  std::map<std::string, std::vector<double>> times;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000};
  std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=5";
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0) {
      sizes.push_back(100000);
    } else {
      args.push_back(argv[i]);
    }
    if (i == 0) {
      args.push_back(interleave);
      args.push_back(repetitions);
    }
  }
  int bargc = static_cast<int>(args.size());

  // Per-row debug lines would be printed while filling and timed with the cases.
  if (auto f = log::Filter::parse("warn")) log::set_filter(*f);

  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  g_resource_dir = exe_dir.parent_path();  // build/bench -> build (resources/vec0.so)
  if (const char* env = std::getenv("TESSARYN_BINARY_DIR")) g_resource_dir = env;
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-retrieval-bench-XXXXXX").string();
  if (const char* keep = std::getenv("TESSARYN_BENCH_KEEP"))
    tmpl = keep;
  else if (::mkdtemp(tmpl.data()) == nullptr)
    return 1;
  g_work_dir = tmpl;

  for (int n : sizes) fill(n);

  using Case = void (*)(benchmark::State&, int, std::size_t);
  for (int n : sizes) {
    const std::string at = "/" + std::to_string(n);
    for (std::size_t words : {10, 64}) {
      const std::string w = "/" + std::to_string(words) + "w";
      for (const auto& [name, fn] :
           std::initializer_list<std::pair<const char*, Case>>{{"Retrieve", BM_Retrieve},
                                                               {"RetrieveRaw", BM_RetrieveRaw},
                                                               {"FullText", BM_FullText},
                                                               {"FullTextNew", BM_FullTextNew},
                                                               {"FullTextCold", BM_FullTextCold},
                                                               {"FullTextRaw", BM_FullTextRaw}}) {
        benchmark::RegisterBenchmark((name + at + w).c_str(), fn, n, words)->Unit(benchmark::kMillisecond);
      }
    }
    using Fn = void (*)(benchmark::State&, int);
    for (const auto& [name, fn] :
         std::initializer_list<std::pair<const char*, Fn>>{{"RelatedStep", BM_RelatedStep},
                                                           {"OneVectorSearchRaw", BM_OneVectorSearchRaw},
                                                           {"VectorSearchRaw", BM_VectorSearchRaw},
                                                           {"VectorSearch", BM_VectorSearch},
                                                           {"ReadBlocksMapped", BM_ReadBlocksMapped},
                                                           {"ReadBlocksUnmapped", BM_ReadBlocksUnmapped},
                                                           {"ReadVectorsOnce", BM_ReadVectorsOnce}}) {
      benchmark::RegisterBenchmark((name + at).c_str(), fn, n)->Unit(benchmark::kMillisecond);
    }
  }

  benchmark::Initialize(&bargc, args.data());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-34s %-34s %19s %19s %13s\n", "case", "peer", "case min / median", "peer min / median",
              "ratio min/med");
  auto row = [&](const std::string& a, const std::string& b) {
    auto [amin, amed] = reporter.min_median(a);
    auto [bmin, bmed] = reporter.min_median(b);
    if (amed == 0 || bmed == 0) return;
    std::printf("%-34s %-34s %8.2f / %8.2f %8.2f / %8.2f %6.2f %6.2f\n", a.c_str(), b.c_str(), amin, amed, bmin, bmed,
                amin / bmin, amed / bmed);
  };
  for (int n : sizes) {
    const std::string at = "/" + std::to_string(n);
    for (const char* w : {"/10w", "/64w"}) {
      row("Retrieve" + at + w, "RetrieveRaw" + at + w);
      row("FullText" + at + w, "FullTextRaw" + at + w);
      row("FullTextCold" + at + w, "FullTextRaw" + at + w);
    }
    row("FullText" + at + "/64w", "FullText" + at + "/10w");
    row("FullTextNew" + at + "/64w", "FullTextNew" + at + "/10w");
    row("FullTextCold" + at + "/64w", "FullTextCold" + at + "/10w");
    row("FullTextRaw" + at + "/64w", "FullTextRaw" + at + "/10w");
    row("RelatedStep" + at, "OneVectorSearchRaw" + at);
    row("VectorSearchRaw" + at, "ReadVectorsOnce" + at);
    row("VectorSearch" + at, "ReadVectorsOnce" + at);
    row("VectorSearch" + at, "VectorSearchRaw" + at);
    row("ReadBlocksMapped" + at, "ReadVectorsOnce" + at);
    row("ReadBlocksUnmapped" + at, "ReadVectorsOnce" + at);
  }
  benchmark::Shutdown();
  for (auto& [n, s] : stores()) {
    sqlite3_close_v2(s->raw);
    s->db.reset();
  }
  if (!std::getenv("TESSARYN_BENCH_KEEP")) fs::remove_all(g_work_dir);
  return 0;
}
