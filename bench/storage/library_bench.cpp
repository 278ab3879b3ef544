// The library's listing at the size of a real library, 10,000 documents of
// 10 chunks, with every vector stored (about 300 MB of them, past the
// store's 256 MiB memory map), beside the same documents and chunks with no
// vectors, the same documents with no chunks, and the listing's SELECT on a
// raw connection:
//
//   List        Database::list_documents (with its waiting-for-vectors marks)
//   ListRaw     "SELECT ... FROM documents ORDER BY updated_at DESC" on a raw
//               connection, every column read into plain values
//   Pending     Database::documents_without_vectors, asked at every start
//   Start       what comes before the first rows at a start: the store
//               opened, the documents waiting for vectors asked, the list read
//   StartRaw    a raw connection opened and the listing's SELECT run on it
//
//   build/bench/library_bench
//
// The stores are made by code (bulk inserts on a raw connection, the schema
// made by the store itself). With TESSARYN_BENCH_KEEP=DIR they are made in
// DIR and kept, and a later run with the same DIR uses them again.
//
// The cases take turns in random order and repeat; the closing table gives
// min and median of CPU and wall time (ms) with their ratios.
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

#include "database/database.h"
#include "library_fill.h"
#include "raw_store.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace tessaryn;

namespace {

constexpr int kDocuments = 10000;
constexpr int kChunksPerDocument = 10;

fs::path g_resource_dir;
fs::path g_work_dir;

using Kind = bench::LibraryKind;
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Vectors:
      return "vectors";
    case Kind::NoVectors:
      return "novectors";
    case Kind::NoChunks:
      return "nochunks";
  }
  return "";
}

struct Library {
  fs::path file;
  std::shared_ptr<Database> db;
  sqlite3* raw = nullptr;
};

std::map<Kind, Library>& libraries() {
  static std::map<Kind, Library> l;
  return l;
}

std::shared_ptr<Database> open_store(const fs::path& file) { return bench::open_store(file, g_resource_dir); }

void prepare(Kind kind) {
  const fs::path dir = g_work_dir / kind_name(kind);
  Library& l = libraries()[kind];
  l.file = dir / "tessaryn.db";
  const bool reuse = std::getenv("TESSARYN_BENCH_KEEP") && fs::exists(l.file);
  if (!reuse) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::fprintf(stderr, "filling %s...\n", kind_name(kind));
    bench::make_library(l.file, g_resource_dir, kDocuments, kChunksPerDocument, kind);
  }
  l.raw = bench::open_raw_store(l.file, g_resource_dir);
  // Everything in the main file, so no side reads the other's log.
  sqlite3_wal_checkpoint_v2(l.raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  l.db = open_store(l.file);
  std::fprintf(stderr, "%s: %.0f MB\n", kind_name(kind), static_cast<double>(fs::file_size(l.file)) / 1e6);
}

// Every document is completed; with vectors none waits, without them all do
// (and without chunks none: nothing to embed).
std::size_t pending_expected(Kind kind) { return kind == Kind::NoVectors ? kDocuments : 0; }

void BM_List(benchmark::State& state, Kind kind) {
  Library& l = libraries()[kind];
  for (auto _ : state) {
    auto docs = l.db->list_documents();
    if (!docs.ok() || docs->size() != kDocuments) {
      state.SkipWithError("list failed");
      break;
    }
    const auto pending =
        std::count_if(docs->begin(), docs->end(), [](const Document& d) { return d.embeddings_pending; });
    if (static_cast<std::size_t>(pending) != pending_expected(kind)) state.SkipWithError("wrong marks");
    benchmark::DoNotOptimize(docs);
  }
}

struct RawDocument {
  std::string id, title, file_path, file_type;
  std::int64_t file_size;
  std::string file_hash, mime_type, created_at, updated_at, ingested_at, status, error_message, metadata;
};

std::string column_text(sqlite3_stmt* st, int c) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
}

// The listing's SELECT, every column read into plain values.
std::vector<RawDocument> raw_list(sqlite3* db) {
  sqlite3_stmt* st = bench::raw_prepare(
      db,
      "SELECT id, title, file_path, file_type, file_size, file_hash, mime_type, created_at, updated_at, "
      "ingested_at, status, error_message, metadata FROM documents ORDER BY updated_at DESC");
  std::vector<RawDocument> docs;
  while (sqlite3_step(st) == SQLITE_ROW) {
    docs.push_back({column_text(st, 0), column_text(st, 1), column_text(st, 2), column_text(st, 3),
                    sqlite3_column_int64(st, 4), column_text(st, 5), column_text(st, 6), column_text(st, 7),
                    column_text(st, 8), column_text(st, 9), column_text(st, 10), column_text(st, 11),
                    column_text(st, 12)});
  }
  sqlite3_finalize(st);
  return docs;
}

void BM_ListRaw(benchmark::State& state, Kind kind) {
  Library& l = libraries()[kind];
  for (auto _ : state) {
    auto docs = raw_list(l.raw);
    if (docs.size() != kDocuments) state.SkipWithError("raw list failed");
    benchmark::DoNotOptimize(docs);
  }
}

void BM_Pending(benchmark::State& state, Kind kind) {
  Library& l = libraries()[kind];
  for (auto _ : state) {
    auto ids = l.db->documents_without_vectors();
    if (!ids.ok() || ids->size() != pending_expected(kind)) state.SkipWithError("pending failed");
    benchmark::DoNotOptimize(ids);
  }
}

void BM_Start(benchmark::State& state, Kind kind) {
  Library& l = libraries()[kind];
  for (auto _ : state) {
    auto db = open_store(l.file);
    auto ids = db->documents_without_vectors();
    auto docs = db->list_documents();
    if (!ids.ok() || !docs.ok() || docs->size() != kDocuments) state.SkipWithError("start failed");
    benchmark::DoNotOptimize(docs);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

// The same first read on a raw connection just opened: what the file's
// layout costs any first read of the documents, whatever asks.
void BM_StartRaw(benchmark::State& state, Kind kind) {
  Library& l = libraries()[kind];
  for (auto _ : state) {
    sqlite3* db = bench::open_raw_store(l.file, g_resource_dir);
    auto docs = raw_list(db);
    if (docs.size() != kDocuments) state.SkipWithError("raw start failed");
    benchmark::DoNotOptimize(docs);
    state.PauseTiming();
    sqlite3_close_v2(db);
    state.ResumeTiming();
  }
}

// Min and median of each case's CPU and wall time over its repetitions.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      cpu[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
      wall[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
  }
  static std::pair<double, double> min_median(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    return {v.front(), v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2};
  }
  std::map<std::string, std::vector<double>> cpu, wall;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=7";
  for (int i = 0; i < argc; ++i) {
    args.push_back(argv[i]);
    if (i == 0) {
      args.push_back(interleave);
      args.push_back(repetitions);
    }
  }
  int bargc = static_cast<int>(args.size());
  if (auto f = log::Filter::parse("warn")) log::set_filter(*f);

  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  g_resource_dir = exe_dir.parent_path();  // build/bench -> build (resources/vec0.so)
  if (const char* env = std::getenv("TESSARYN_BINARY_DIR")) g_resource_dir = env;
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-library-bench-XXXXXX").string();
  if (const char* keep = std::getenv("TESSARYN_BENCH_KEEP"))
    tmpl = keep;
  else if (::mkdtemp(tmpl.data()) == nullptr)
    return 1;
  g_work_dir = tmpl;
  fs::create_directories(g_work_dir);

  for (Kind k : {Kind::Vectors, Kind::NoVectors, Kind::NoChunks}) prepare(k);

  using Fn = void (*)(benchmark::State&, Kind);
  const std::pair<const char*, Fn> cases[] = {{"List", BM_List},
                                              {"ListRaw", BM_ListRaw},
                                              {"Pending", BM_Pending},
                                              {"Start", BM_Start},
                                              {"StartRaw", BM_StartRaw}};
  for (const auto& [name, fn] : cases) {
    for (Kind k : {Kind::Vectors, Kind::NoVectors, Kind::NoChunks}) {
      if (fn == BM_Pending && k == Kind::NoChunks) continue;
      benchmark::RegisterBenchmark((std::string(name) + "/" + kind_name(k)).c_str(), fn, k)
          ->Unit(benchmark::kMillisecond);
    }
  }

  benchmark::Initialize(&bargc, args.data());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-20s %-20s %21s %21s %13s %13s\n", "case", "peer", "cpu min / median", "peer cpu", "cpu ratio",
              "wall ratio");
  auto row = [&](const std::string& a, const std::string& b) {
    auto [amin, amed] = Reporter::min_median(reporter.cpu[a]);
    auto [bmin, bmed] = Reporter::min_median(reporter.cpu[b]);
    auto [awmin, awmed] = Reporter::min_median(reporter.wall[a]);
    auto [bwmin, bwmed] = Reporter::min_median(reporter.wall[b]);
    if (amed == 0 || bmed == 0 || awmed == 0 || bwmed == 0) return;
    std::printf("%-20s %-20s %9.2f / %9.2f %9.2f / %9.2f %6.2f %6.2f %6.2f %6.2f\n", a.c_str(), b.c_str(), amin, amed,
                bmin, bmed, amin / bmin, amed / bmed, awmin / bwmin, awmed / bwmed);
  };
  row("List/vectors", "List/novectors");
  row("List/vectors", "ListRaw/vectors");
  row("List/novectors", "ListRaw/novectors");
  row("List/nochunks", "ListRaw/nochunks");
  row("Pending/vectors", "Pending/novectors");
  row("Start/vectors", "Start/nochunks");
  row("Start/novectors", "Start/nochunks");
  row("Start/vectors", "StartRaw/vectors");
  row("Start/nochunks", "StartRaw/nochunks");
  row("StartRaw/vectors", "StartRaw/nochunks");
  std::printf("(ratios: min/min and median/median; times in ms)\n");
  benchmark::Shutdown();
  for (auto& [k, l] : libraries()) {
    sqlite3_close_v2(l.raw);
    l.db.reset();
  }
  if (!std::getenv("TESSARYN_BENCH_KEEP")) fs::remove_all(g_work_dir);
  return 0;
}
