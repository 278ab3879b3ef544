// The start of the real program under Xvfb with a watched folder of 10,000
// files that all have their document already, beside the same start with
// automatic import off (no watcher, no start-up scan): the wall time from
// the start to a usable window (the page loaded, then the library listed)
// and to the end of the start-up scan (from the program's log), and the
// program's CPU seconds (all of its processes) until the scan ended (until
// the page loaded without it), and over the first 20 s. The two conditions alternate within
// each repeat, in turn first; min and median over the repeats.
//
//   build/bench/startup_scan_bench [repeats]     (5 by default)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "database/database.h"
#include "e2e/harness.h"
#include "start_figures.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tessaryn::bench::group_cpu_seconds;
using namespace std::chrono_literals;
using tessaryn::bench::print_pair;
using tessaryn::bench::seconds_since;
using tessaryn::bench::start_figures;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr auto kWindow = 20s;

bool exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
  sqlite3_free(err);
  return false;
}

// The watched folder's files, and a migrated store (made by the program's
// own code) holding a completed document for each, filled with plain SQL.
bool make_fixture(const fs::path& watched, const fs::path& store, const fs::path& bin) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = watched / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(folder / ("note-" + std::to_string(f) + ".md"))
          << "# Note " << d << "-" << f << "\n\nA few lines about the harbour, its boats and the tides.\n";
  }
  {
    auto db = tessaryn::Database::open(store, bin);
    if (!db) return false;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return false;
  bool ok = exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO documents (id, title, file_path, file_type, file_size, file_hash, mime_type, "
                     "ingested_at, status, metadata) VALUES (?, ?, ?, 'markdown', ?, ?, 'text/markdown', "
                     "datetime('now'), 'completed', '{}')",
                     -1, &st, nullptr);
  const fs::path root = fs::canonical(watched);
  int n = 0;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f, ++n) {
      const fs::path file = root / ("folder-" + std::to_string(d)) / ("note-" + std::to_string(f) + ".md");
      char id[40], hash[65];
      std::snprintf(id, sizeof id, "d0000000-0000-4000-8000-%012d", n);
      std::snprintf(hash, sizeof hash, "%064x", n);
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, file.filename().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, file.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(fs::file_size(file)));
      sqlite3_bind_text(st, 5, hash, -1, SQLITE_TRANSIENT);
      ok = ok && sqlite3_step(st) == SQLITE_DONE;
    }
  }
  sqlite3_finalize(st);
  ok = ok && exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

json settings_record(const fs::path& watched, bool auto_ingest) {
  return {{"gemini_api_key", nullptr},
          {"embedding_model", "gemini-embedding-001"},
          {"ingestion_model", "gemini-2.0-flash"},
          {"reasoning_model", "gemini-2.0-flash"},
          {"chunk_size", 512},
          {"chunk_overlap", 50},
          {"max_context_chunks", 20},
          {"video_segment_duration", 300},
          {"keyframe_interval", 0.2},
          {"watched_folders", {watched.string()}},
          {"auto_ingest_enabled", auto_ingest},
          {"screen_capture_enabled", false},
          {"capture_interval_secs", 60},
          {"capture_mode", "active_window"},
          {"capture_app_filter", "none"},
          {"capture_app_list", json::array()},
          {"capture_retention_days", 7},
          {"capture_hotkey", "Ctrl+Shift+S"}};
}

// Seconds since the epoch of the log line holding `text` (after `from`),
// from its UTC stamp; negative when there is none.
double logged_at(const std::string& log, const std::string& text, std::size_t from) {
  const std::size_t at = log.find(text, from);
  if (at == std::string::npos) return -1;
  const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  std::tm tm{};
  double seconds = 0;
  if (std::sscanf(log.c_str() + line, "%d-%d-%dT%d:%d:%lfZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &seconds) != 6)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + seconds;
}

double epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// One start with the fixture; false when the program did not come up.
bool measure(e2e::Session& s, const fs::path& fixture, bool auto_ingest) {
  const std::string tag = auto_ingest ? "auto-import on" : "auto-import off";
  Clock::time_point t0;
  std::chrono::system_clock::time_point t0_wall;
  std::size_t mark = 0;
  const bool up = s.restart([&](const fs::path& dir) {
    const fs::path data = e2e::put_store(dir, fixture / "store.db").parent_path();
    std::ofstream(data / "settings.json") << settings_record(fixture / "watched", auto_ingest).dump(2);
    mark = e2e::read_text(dir / "tessaryn.log").size();
    t0 = Clock::now();
    t0_wall = std::chrono::system_clock::now();
  });
  if (!up) {
    std::fprintf(stderr, "restart failed: %s\n", s.failure().c_str());
    return false;
  }
  const pid_t group = s.app.pid();
  start_figures()["page loaded s, " + tag].push_back(seconds_since(t0));
  if (!auto_ingest) {
    start_figures()["CPU-s until the scan ended (on) / the page loaded (off), " + tag].push_back(
        group_cpu_seconds(group));
  } else {
    const std::string done = "Start-up scan complete: 0 ingested, 10000 skipped";
    if (!e2e::wait_until([&] { return e2e::read_text(s.app_log).find(done, mark) != std::string::npos; }, 300s)) {
      std::fprintf(stderr, "the start-up scan did not end as expected:\n%s\n",
                   e2e::read_text(s.app_log).substr(mark).c_str());
      return false;
    }
    start_figures()["CPU-s until the scan ended (on) / the page loaded (off), " + tag].push_back(
        group_cpu_seconds(group));
    const std::string log = e2e::read_text(s.app_log);
    const double began = logged_at(log, "Start-up scan of watched folder", mark), ended = logged_at(log, done, mark);
    if (began >= 0 && ended >= 0) {
      start_figures()["scan ended s after the start, " + tag].push_back(ended - epoch_seconds(t0_wall));
      start_figures()["scan's own wall s (its first to its last line), " + tag].push_back(ended - began);
    }
  }
  json docs = s.wd->invoke("get_documents");
  if (docs["ok"] != true || docs["value"].size() != static_cast<std::size_t>(kFolders * kFilesPerFolder)) {
    std::fprintf(stderr, "the library was not listed: %s\n", docs.dump().substr(0, 300).c_str());
    return false;
  }
  start_figures()["library listed s, " + tag].push_back(seconds_since(t0));
  const auto window_end = t0 + kWindow;
  if (Clock::now() < window_end) {
    std::this_thread::sleep_until(window_end);
    start_figures()["CPU-s in the first 20 s, " + tag].push_back(group_cpu_seconds(group));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path bin = tessaryn::bench::program_build();
  const fs::path fixture = tessaryn::bench::fixture_folder("tessaryn-startup-bench");
  if (fixture.empty()) return 1;
  std::fprintf(stderr, "fixtures in %s\n", fixture.c_str());
  if (!make_fixture(fixture / "watched", fixture / "store.db", bin)) {
    std::fprintf(stderr, "the fixture was not made\n");
    return 1;
  }

  // No request may leave: the address answers nothing.
  const int status = tessaryn::bench::run_alternating(
      repeats, {"GEMINI_API_KEY=bench-key", "TESSARYN_API_BASE_URL=http://127.0.0.1:9"},
      [&](e2e::Session& session, bool on) { return measure(session, fixture, on); });
  fs::remove_all(fixture);

  std::printf("\nStart with a watched folder of %d stored files, %d repeats\n", kFolders * kFilesPerFolder, repeats);
  print_pair("page loaded s, auto-import on", "page loaded s, auto-import off");
  print_pair("scan ended s after the start, auto-import on", "page loaded s, auto-import off");
  print_pair("scan's own wall s (its first to its last line), auto-import on", "");
  print_pair("library listed s, auto-import on", "library listed s, auto-import off");
  print_pair("CPU-s until the scan ended (on) / the page loaded (off), auto-import on",
             "CPU-s until the scan ended (on) / the page loaded (off), auto-import off");
  print_pair("CPU-s in the first 20 s, auto-import on", "CPU-s in the first 20 s, auto-import off");
  return status;
}
