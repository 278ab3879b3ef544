// What removing costs as the library grows: one document deleted, and the
// whole store emptied, each beside raw statements on the same file.
//
//   Delete         Database::delete_document, libraries of 1,000, 10,000
//                  and 100,000 chunks (10 to a document, with vectors)
//   DeleteRaw      the statements a document's deletion was written as, the
//                  vectors by "chunk_id IN (SELECT ...)", on a raw connection
//   DeleteKeyRaw   the same deletion with the vectors asked by key
//   ClearAll       Database::clear_all on a copy of the 100,000-chunk library
//   ClearAllRaw    the table-level statements in one transaction on a raw
//                  connection: the vector table dropped and made again, the
//                  chunks deleted with the full-text trigger set aside, the
//                  index's 'delete-all', then the log folded and emptied
//   ClearRowsRaw   the row-by-row deletes, the trigger firing per chunk
//
//   build/bench/removal_bench [rounds] [--no-clear] [--no-scan]
//
// --no-scan leaves DeleteRaw out: its scan of every vector reads the whole
// vector table through the cache, which the case after it then pays for.
//
// Each deleted document is put back untimed, by the side that deleted it,
// so a library keeps its size.
// The cases take turns in shuffled order in every round; the closing table
// gives min and median per case in ms and the ratios asked of them.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/migrations.h"
#include "library_fill.h"
#include "min_median.h"
#include "raw_store.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace tessaryn;

namespace {

constexpr int kChunksPerDocument = 10;
constexpr int kDeletesPerRound = 20;
const int kSizes[] = {1000, 10000, 100000};
constexpr int kClearSize = 100000;

fs::path g_resource_dir;
fs::path g_work_dir;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<Database> open_store(const fs::path& file) { return bench::open_store(file, g_resource_dir); }

void run_bound(sqlite3* db, const char* sql, const std::string& id) {
  sqlite3_stmt* st = bench::raw_prepare(db, sql);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  bench::raw_step_done(db, st);
  sqlite3_finalize(st);
}

// A library of `chunks` chunks, the store and a raw connection on it.
struct Library {
  int documents = 0;
  fs::path file;
  std::shared_ptr<Database> db;
  sqlite3* raw = nullptr;
  std::unique_ptr<bench::LibraryFiller> filler;
  int next = 0;  // the document deleted next

  explicit Library(int chunks) : documents(chunks / kChunksPerDocument) {
    const fs::path dir = g_work_dir / ("library-" + std::to_string(chunks));
    fs::create_directories(dir);
    file = dir / "tessaryn.db";
    std::fprintf(stderr, "filling %d chunks...\n", chunks);
    bench::make_library(file, g_resource_dir, documents, kChunksPerDocument, bench::LibraryKind::Vectors);
    raw = bench::open_raw_store(file, g_resource_dir);
    filler = std::make_unique<bench::LibraryFiller>(raw, documents, kChunksPerDocument, bench::LibraryKind::Vectors);
    db = open_store(file);
  }
  ~Library() {
    filler.reset();
    sqlite3_close_v2(raw);
  }

  // Mean seconds of one deletion over a round; `remove` deletes the id.
  // The document is put back by the connection that deleted it, so that
  // neither side finds its cache emptied by the other's writes.
  double deletions(const std::function<void(const std::string&)>& remove, bool through_store) {
    double total = 0;
    for (int i = 0; i < kDeletesPerRound; ++i) {
      const int d = next;
      next = (next + 97) % documents;
      const std::string id = bench::LibraryFiller::document_id(d);
      Stored kept;
      if (through_store) kept = read_back(id);
      const auto t0 = std::chrono::steady_clock::now();
      remove(id);
      total += seconds_since(t0);
      if (through_store)
        put_back(kept);
      else
        filler->add(d);
    }
    return total / kDeletesPerRound;
  }

  struct Stored {
    Document doc;
    std::vector<Chunk> chunks;
    std::vector<std::vector<float>> vectors;
  };
  Stored read_back(const std::string& id) {
    Stored s;
    auto doc = db->get_document(id);
    auto chunks = db->get_chunks_for_document(id);
    if (!doc.ok() || !*doc || !chunks.ok()) std::exit(1);
    s.doc = **doc;
    s.chunks = *chunks;
    sqlite3_stmt* st = bench::raw_prepare(raw, "SELECT embedding FROM vec_chunks WHERE chunk_id = ?");
    for (const Chunk& c : s.chunks) {
      sqlite3_bind_int64(st, 1, c.id);
      if (sqlite3_step(st) != SQLITE_ROW) std::exit(1);
      const auto* f = static_cast<const float*>(sqlite3_column_blob(st, 0));
      s.vectors.emplace_back(f, f + kEmbeddingDimensions);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return s;
  }
  void put_back(const Stored& s) {
    auto ids = db->insert_document(s.doc).ok() ? db->insert_chunks(s.chunks) : AppError::database("not stored");
    if (!ids.ok() || !db->insert_embeddings(*ids, s.vectors).ok()) std::exit(1);
  }
};

void delete_raw(sqlite3* db, const std::string& id, bool by_key) {
  bench::raw_exec(db, "BEGIN IMMEDIATE");
  if (by_key) {
    sqlite3_stmt* ids = bench::raw_prepare(db, "SELECT id FROM chunks WHERE document_id = ?");
    sqlite3_bind_text(ids, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_stmt* del = bench::raw_prepare(db, "DELETE FROM vec_chunks WHERE chunk_id = ?");
    while (sqlite3_step(ids) == SQLITE_ROW) {
      sqlite3_bind_int64(del, 1, sqlite3_column_int64(ids, 0));
      bench::raw_step_done(db, del);
    }
    sqlite3_finalize(ids);
    sqlite3_finalize(del);
  } else {
    run_bound(db, "DELETE FROM vec_chunks WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id = ?)", id);
  }
  run_bound(db, "DELETE FROM chunks WHERE document_id = ?", id);
  run_bound(db, "DELETE FROM documents WHERE id = ?", id);
  bench::raw_exec(db, "COMMIT");
}

// A fresh copy of the library to empty; `clear` empties it and is timed.
double clearing(const fs::path& pristine, const std::function<void(const fs::path&)>& clear) {
  const fs::path dir = g_work_dir / "clear";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(pristine, dir / "tessaryn.db");
  const auto t0 = std::chrono::steady_clock::now();
  clear(dir / "tessaryn.db");
  const double s = seconds_since(t0);
  fs::remove_all(dir);
  return s;
}

void clear_raw(sqlite3* db, bool table_level) {
  bench::raw_exec(db, "PRAGMA secure_delete = ON");
  bench::raw_exec(db, "BEGIN IMMEDIATE");
  if (table_level) {
    bench::raw_exec(db, "DROP TABLE vec_chunks");
    bench::raw_exec(db, vec_chunks_create_sql());
    bench::raw_exec(db, "DROP TRIGGER IF EXISTS chunks_ad");
    bench::raw_exec(db, "DELETE FROM chunks");
    bench::raw_exec(db, chunks_delete_trigger_sql());
    bench::raw_exec(db, "INSERT INTO chunks_fts(chunks_fts) VALUES('delete-all')");
  } else {
    bench::raw_exec(db, "DELETE FROM vec_chunks");
    bench::raw_exec(db, "DELETE FROM chunks");
  }
  bench::raw_exec(db, "DELETE FROM messages; DELETE FROM conversations; DELETE FROM documents");
  bench::raw_exec(db, "COMMIT");
  if (table_level) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  bool clear = true, scan = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-clear") == 0)
      clear = false;
    else if (std::strcmp(argv[i], "--no-scan") == 0)
      scan = false;
    else
      rounds = std::max(1, std::atoi(argv[i]));
  }
  if (auto f = log::Filter::parse("warn")) log::set_filter(*f);
  g_resource_dir = bench::resource_folder();
  g_work_dir = bench::new_work_folder("tessaryn-removal-bench");

  std::map<int, std::unique_ptr<Library>> libraries;
  for (int n : kSizes) libraries[n] = std::make_unique<Library>(n);

  // Each case: a name and one timed run (seconds).
  std::vector<std::pair<std::string, std::function<double()>>> cases;
  for (int n : kSizes) {
    Library& l = *libraries[n];
    const std::string size = "/" + std::to_string(n);
    cases.emplace_back("Delete" + size, [&l] {
      return l.deletions(
          [&l](const std::string& id) {
            if (!l.db->delete_document(id).ok()) std::exit(1);
          },
          true);
    });
    if (scan)
      cases.emplace_back("DeleteRaw" + size, [&l] {
        return l.deletions([&l](const std::string& id) { delete_raw(l.raw, id, false); }, false);
      });
    cases.emplace_back("DeleteKeyRaw" + size, [&l] {
      return l.deletions([&l](const std::string& id) { delete_raw(l.raw, id, true); }, false);
    });
  }
  const fs::path pristine = g_work_dir / "pristine.db";
  if (clear) {
    // The 100,000-chunk library as it was filled, its deletions put back.
    sqlite3_wal_checkpoint_v2(libraries[kClearSize]->raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    fs::copy_file(libraries[kClearSize]->file, pristine);
    cases.emplace_back("ClearAll/100000", [&] {
      return clearing(pristine, [](const fs::path& f) {
        auto db = open_store(f);
        if (!db->clear_all().ok()) std::exit(1);
      });
    });
    for (const bool table_level : {true, false}) {
      cases.emplace_back(table_level ? "ClearAllRaw/100000" : "ClearRowsRaw/100000", [&, table_level] {
        return clearing(pristine, [table_level](const fs::path& f) {
          sqlite3* db = bench::open_raw_store(f, g_resource_dir);
          clear_raw(db, table_level);
          sqlite3_close_v2(db);
        });
      });
    }
  }

  std::map<std::string, std::vector<double>> ms;
  std::mt19937 rng(7);
  for (auto& [name, run] : cases) run();  // warm-up: every side once
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::size_t> order(cases.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) ms[cases[i].first].push_back(cases[i].second() * 1000);
    std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
  }

  std::printf("\n%-22s %12s %12s   (%d rounds; deletions: mean of %d per round)\n", "case", "min ms", "median ms",
              rounds, kDeletesPerRound);
  for (const auto& [name, v] : ms) {
    auto [mn, med] = bench::min_median(v);
    std::printf("%-22s %12.3f %12.3f\n", name.c_str(), mn, med);
  }
  auto ratio = [&](const std::string& a, const std::string& b) {
    if (!ms.count(a) || !ms.count(b)) return;
    auto [amin, amed] = bench::min_median(ms[a]);
    auto [bmin, bmed] = bench::min_median(ms[b]);
    std::printf("%-20s / %-20s  min %6.2fx  median %6.2fx\n", a.c_str(), b.c_str(), amin / bmin, amed / bmed);
  };
  std::printf("\n");
  ratio("Delete/100000", "Delete/1000");
  ratio("Delete/10000", "Delete/1000");
  ratio("DeleteRaw/100000", "DeleteRaw/1000");
  ratio("DeleteKeyRaw/100000", "DeleteKeyRaw/1000");
  for (int n : kSizes) ratio("Delete/" + std::to_string(n), "DeleteKeyRaw/" + std::to_string(n));
  for (int n : kSizes) ratio("Delete/" + std::to_string(n), "DeleteRaw/" + std::to_string(n));
  ratio("ClearAll/100000", "ClearAllRaw/100000");
  ratio("ClearRowsRaw/100000", "ClearAllRaw/100000");

  libraries.clear();
  fs::remove_all(g_work_dir);
  return 0;
}
