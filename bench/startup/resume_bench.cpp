// The start of the real program under Xvfb with a library of 2,000 text
// documents that an import ended by the program's end left pending (their
// files all there), beside the start of the same library with every
// document completed: the wall time from the start to a usable window (the
// page loaded, then the library listed) and, with the unfinished ones, to
// the end of their resumption (every document completed). The two
// conditions alternate within each repeat, in turn first; min and median
// over the repeats.
//
// No key is configured, so each document is read, cut and stored without
// vectors, and the 2 s pause between files is shortened a thousandfold
// (TESSARYN_WAIT_SCALE): the figure is the program's own work, not that
// pause (2,000 files take 2,000 pauses of 2 s with it).
//
//   build/bench/resume_bench [repeats]     (5 by default)
//
// TESSARYN_BINARY_DIR picks the build whose program runs (the bench's own
// by default).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/database.h"
#include "e2e/harness.h"
#include "start_figures.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tessaryn::bench::print_pair;
using tessaryn::bench::seconds_since;
using tessaryn::bench::start_figures;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDocuments = 2000;

// The files, and a migrated store (made by the program's own code) holding
// a document for each in `status`, filled with plain SQL.
bool make_store(const fs::path& files, const fs::path& store, const fs::path& bin, const char* status) {
  {
    auto db = tessaryn::Database::open(store, bin);
    if (!db) return false;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO documents (id, title, file_path, file_type, file_size, file_hash, mime_type, "
                     "created_at, status, metadata) VALUES (?, ?, ?, 'markdown', ?, ?, 'text/markdown', "
                     "datetime('now', ? || ' seconds'), ?, '{}')",
                     -1, &st, nullptr);
  const fs::path root = fs::canonical(files);
  for (int n = 0; n < kDocuments; ++n) {
    const fs::path file = root / ("note-" + std::to_string(n) + ".md");
    char id[40], hash[65];
    std::snprintf(id, sizeof id, "d0000000-0000-4000-8000-%012d", n);
    std::snprintf(hash, sizeof hash, "%064x", n);
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, file.filename().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(fs::file_size(file)));
    sqlite3_bind_text(st, 5, hash, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 6, n - kDocuments);
    sqlite3_bind_text(st, 7, status, -1, SQLITE_STATIC);
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool make_fixture(const fs::path& fixture, const fs::path& bin) {
  const fs::path files = fixture / "files";
  fs::create_directories(files);
  for (int n = 0; n < kDocuments; ++n)
    std::ofstream(files / ("note-" + std::to_string(n) + ".md"))
        << "# Note " << n << "\n\nA few lines about the harbour, its boats and the tides, and the gulls above them.\n";
  return make_store(files, fixture / "unfinished.db", bin, "pending") &&
         make_store(files, fixture / "finished.db", bin, "completed");
}

// One start on a copy of the store; false when the program did not come up
// or did not do what the condition asks.
bool measure(e2e::Session& s, const fs::path& fixture, bool unfinished) {
  const std::string tag = unfinished ? "2,000 unfinished" : "none unfinished";
  Clock::time_point t0;
  const bool up = s.restart([&](const fs::path& dir) {
    e2e::put_store(dir, fixture / (unfinished ? "unfinished.db" : "finished.db"));
    t0 = Clock::now();
  });
  if (!up) {
    std::fprintf(stderr, "restart failed: %s\n", s.failure().c_str());
    return false;
  }
  start_figures()["page loaded s, " + tag].push_back(seconds_since(t0));
  json docs = s.wd->invoke("get_documents");
  // A program that drops the unfinished ones lists none of them.
  const std::size_t listed = docs["ok"] == true ? docs["value"].size() : 0;
  if (docs["ok"] != true || (listed != static_cast<std::size_t>(kDocuments) && !(unfinished && listed == 0))) {
    std::fprintf(stderr, "the library was not listed: %s\n", docs.dump().substr(0, 300).c_str());
    return false;
  }
  start_figures()["library listed s, " + tag].push_back(seconds_since(t0));
  if (!unfinished) return true;
  json stats;
  const bool ended = e2e::wait_until(
      [&] {
        stats = s.wd->invoke("get_ingestion_stats")["value"];
        return stats.is_object() && stats["pending_documents"] == 0 && stats["processing_documents"] == 0;
      },
      900s);
  if (!ended || stats["completed_documents"] != kDocuments) {
    // A program that drops them instead (as builds before this one did):
    // its window is measured all the same.
    std::fprintf(stderr, "the unfinished documents were not all resumed: %s\n", stats.dump().c_str());
    return true;
  }
  start_figures()["resumption ended s, " + tag].push_back(seconds_since(t0));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path bin = tessaryn::bench::program_build();
  const fs::path fixture = tessaryn::bench::fixture_folder("tessaryn-resume-bench");
  if (fixture.empty()) return 1;
  if (!make_fixture(fixture, bin)) {
    std::fprintf(stderr, "the fixture was not made\n");
    return 1;
  }

  // No key and no service: nothing may leave.
  const int status = tessaryn::bench::run_alternating(
      repeats, {"TESSARYN_API_BASE_URL=http://127.0.0.1:9", "TESSARYN_WAIT_SCALE=1000"},
      [&](e2e::Session& session, bool unfinished) { return measure(session, fixture, unfinished); });
  fs::remove_all(fixture);

  std::printf("\nStart with a library of %d documents, %d repeats\n", kDocuments, repeats);
  print_pair("page loaded s, 2,000 unfinished", "page loaded s, none unfinished");
  print_pair("library listed s, 2,000 unfinished", "library listed s, none unfinished");
  print_pair("resumption ended s, 2,000 unfinished", "library listed s, none unfinished");
  return status;
}
