// The start-up catch-up of a watched folder whose 10,000 stored files are
// gone (one file still there), on the real store with sqlite-vec: once with
// 10 chunks and vectors per document (100,000 chunks), beside the same
// documents without chunks. Each repeat runs both, in turn first, on fresh
// copies of the two stores; min and median of the wall time of the whole
// catch-up, and the ratio of the medians.
//
//   build/bench/forget_bench [repeats] [documents]     (3 and 10000 by default)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../min_median.h"
#include "../quiet_app.h"
#include "../raw_store.h"
#include "database/database.h"
#include "host/app_handle.h"
#include "ingestion/pipeline/manager.h"
#include "ingestion/watch/reconcile.h"
#include "llm/client_slot.h"
#include "settings/settings.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace tessaryn;

namespace {

constexpr int kChunksPerDocument = 10;

fs::path g_resource_dir;

// A migrated store (made by the store itself) holding a completed document
// for the one file still there and for each vanished one; with chunks, each
// vanished one has kChunksPerDocument chunks with vectors.
void fill(const fs::path& file, const fs::path& folder, int documents, bool chunks) {
  {
    auto made = Database::open(file, g_resource_dir);
    if (!made.ok()) std::exit(1);
  }
  sqlite3* db = bench::open_raw_store(file, g_resource_dir);
  std::mt19937 rng(42);
  std::normal_distribution<float> nd;
  sqlite3_stmt* doc = bench::raw_prepare(
      db,
      "INSERT INTO documents (id, title, file_path, file_type, file_size, file_hash, mime_type, status, metadata, "
      "ingested_at) VALUES (?, ?, ?, 'markdown', ?, ?, 'text/markdown', 'completed', '{}', datetime('now'))");
  sqlite3_stmt* chunk = bench::raw_prepare(
      db,
      "INSERT INTO chunks (document_id, chunk_index, content, token_count, start_offset, end_offset, metadata) "
      "VALUES (?, ?, ?, 200, 0, 800, '{}')");
  sqlite3_stmt* vec = bench::raw_prepare(db, "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?, vec_f32(?))");
  std::vector<float> v(kEmbeddingDimensions);
  bench::raw_exec(db, "BEGIN");
  for (int d = 0; d <= documents; ++d) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", d);
    // Document 0 is the file still there.
    const std::string name = d == 0 ? "present.md" : "gone-" + std::to_string(d) + ".md";
    const std::string path = (folder / ("sub-" + std::to_string(d % 50)) / name).string();
    const std::string hash = std::to_string(d) + std::string(60, 'a');
    sqlite3_bind_text(doc, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    // The file still there keeps its size, so the catch-up passes it unread.
    sqlite3_bind_int64(doc, 4, d == 0 ? static_cast<sqlite3_int64>(fs::file_size(path)) : 100);
    sqlite3_bind_text(doc, 5, hash.c_str(), -1, SQLITE_TRANSIENT);
    bench::raw_step_done(db, doc);
    if (!chunks || d == 0) continue;
    for (int c = 0; c < kChunksPerDocument; ++c) {
      const std::string content = "Chunk " + std::to_string(c) + " of note " + std::to_string(d) +
                                  " on the harbour, its boats, the tides and the ferries that cross at dawn.";
      sqlite3_bind_text(chunk, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(chunk, 2, c);
      sqlite3_bind_text(chunk, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      bench::raw_step_done(db, chunk);
      for (auto& f : v) f = nd(rng);
      sqlite3_bind_int64(vec, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_blob(vec, 2, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_STATIC);
      bench::raw_step_done(db, vec);
    }
    if (d % 1000 == 0) {
      bench::raw_exec(db, "COMMIT");
      bench::raw_exec(db, "BEGIN");
    }
  }
  bench::raw_exec(db, "COMMIT");
  sqlite3_finalize(doc);
  sqlite3_finalize(chunk);
  sqlite3_finalize(vec);
  bench::raw_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close_v2(db);
}

// One catch-up on a fresh copy of the store; its wall seconds.
double run_once(const fs::path& master, const fs::path& work, const fs::path& folder, int documents) {
  fs::remove(work);
  fs::copy_file(master, work);
  auto opened = Database::open(work, g_resource_dir);
  if (!opened.ok()) std::exit(1);
  std::shared_ptr<Database> db = opened.value();
  auto manager = std::make_shared<ingestion::IngestionManager>(db, std::make_shared<LlmClientSlot>(),
                                                               std::make_shared<SharedSettings>());
  auto app = std::make_shared<bench::QuietApp>(g_resource_dir);
  const auto t0 = std::chrono::steady_clock::now();
  const auto counts =
      ingestion::catch_up_watched_folders(app, {folder.string()}, db, manager, ingestion::ResetWatch(manager));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (counts.removed != static_cast<std::uint32_t>(documents) ||
      app->deletions.load() != static_cast<std::size_t>(documents)) {
    std::fprintf(stderr, "expected %d removed, got %u (%zu events)\n", documents, counts.removed,
                 app->deletions.load());
    std::exit(1);
  }
  return s;
}

void summary(const char* name, const std::vector<double>& s) {
  const auto [least, middle] = bench::min_median(s);
  std::printf("%-22s min %8.3f s   median %8.3f s   (%zu runs)\n", name, least, middle, s.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int documents = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  if (auto f = log::Filter::parse("error")) log::set_filter(*f);
  g_resource_dir = bench::resource_folder();
  const fs::path dir = bench::new_work_folder("tessaryn-forget-bench");
  fs::create_directories(dir / "watched" / "sub-0");
  const fs::path folder = fs::canonical(dir / "watched");
  std::ofstream(folder / "sub-0" / "present.md") << "The one file still there.\n";

  const fs::path with = dir / "with-chunks.db", without = dir / "without-chunks.db";
  std::printf("making the stores: %d vanished documents, %d chunks with vectors\n", documents,
              documents * kChunksPerDocument);
  std::fflush(stdout);
  fill(with, folder, documents, true);
  fill(without, folder, documents, false);

  std::vector<double> a, b;
  for (int r = 0; r < repeats; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool chunks = (r + k) % 2 == 0;
      const double s = run_once(chunks ? with : without, dir / "work.db", folder, documents);
      (chunks ? a : b).push_back(s);
      std::printf("repeat %d, %s: %.3f s\n", r + 1, chunks ? "with chunks" : "without chunks", s);
      std::fflush(stdout);
    }
  }
  summary("with chunks", a);
  summary("without chunks", b);
  std::printf("ratio of medians (with / without): %.2fx\n", bench::median(a) / bench::median(b));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
