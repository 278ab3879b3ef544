// What a file waiting for a held store costs: 1,000 files beside 10 whose
// registration waits in ingest_when_store_takes_it, each started as its own
// task as Add Files starts them, while a second connection holds the
// store's write lock (BEGIN IMMEDIATE). Each repeat measures both counts, in
// turn first, on a fresh store: threads and resident and virtual memory of
// the process once the files wait, CPU seconds per minute of waiting, and
// how long one read of the store (the statistics the page asks for) waits
// meanwhile (counted as 60 s when it waits longer). Min and median per
// count, and the cost of one waiting file from the medians. The program's
// own pauses (1 s doubling to 60 s) apply.
//
//   build/bench/waiting_bench [repeats] [seconds of waiting]     (3 and 20 by default)
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../cpu_time.h"
#include "../min_median.h"
#include "../quiet_app.h"
#include "../raw_store.h"
#include "database/database.h"
#include "host/app_handle.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/manager.h"
#include "llm/client_slot.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace tessaryn;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_resource_dir;
// A read still waiting after this is counted as this long.
constexpr auto kLongestRead = std::chrono::seconds(60);

// A field of /proc/self/status ("Threads", "VmRSS" in kB, "VmSize" in kB).
double status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::atof(line.c_str() + name.size() + 1);
  }
  return 0;
}

struct Figures {
  double threads = 0;         // more than before the files came
  double rss_mib = 0;         // resident, more than before
  double virtual_mib = 0;     // address space, more than before
  double cpu_per_minute = 0;  // CPU seconds per minute of waiting
  double read_wait_s = 0;     // one read of the store meanwhile
};

// The threads of the program before any round; a round starts once the
// workers of the one before have ended.
double g_threads_at_start = 0;

void wait_for_earlier_threads() {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (status_field("Threads") > g_threads_at_start && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

Figures measure(int files, double seconds) {
  wait_for_earlier_threads();
  const fs::path dir = bench::new_work_folder("tessaryn-waiting-bench");
  const fs::path store = dir / "tessaryn.db";
  Figures f;
  {
    auto opened = Database::open(store, g_resource_dir);
    if (!opened.ok()) {
      std::fprintf(stderr, "store: %s\n", opened.error().to_string().c_str());
      std::exit(1);
    }
    std::shared_ptr<Database> db = *opened;
    auto settings = std::make_shared<SharedSettings>(Settings{});
    auto manager = std::make_shared<ingestion::IngestionManager>(db, std::make_shared<LlmClientSlot>(), settings);
    bench::QuietApp app(g_resource_dir);
    std::vector<fs::path> paths;
    for (int i = 0; i < files; ++i) {
      paths.push_back(dir / ("note-" + std::to_string(i) + ".md"));
      std::ofstream(paths.back()) << "Note " << i << " about the estuary, its mudflats and waders.\n";
    }

    sqlite3* holder = bench::open_raw_store(store, g_resource_dir);
    bench::raw_exec(holder, "BEGIN IMMEDIATE");

    std::atomic<int> ended{0};
    {
      runtime::TaskPool pool;
      const double threads0 = status_field("Threads");
      const double rss0 = status_field("VmRSS");
      const double vsz0 = status_field("VmSize");
      for (const auto& p : paths) {
        pool.spawn([&, p] {
          (void)ingestion::ingest_when_store_takes_it(*manager, p, app);
          ++ended;
        });
      }
      // Every task started and at its first try.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double cpu0 = bench::cpu_seconds(RUSAGE_SELF);
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const double cpu1 = bench::cpu_seconds(RUSAGE_SELF);
      const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
      f.threads = status_field("Threads") - threads0;
      f.rss_mib = (status_field("VmRSS") - rss0) / 1024.0;
      f.virtual_mib = (status_field("VmSize") - vsz0) / 1024.0;
      f.cpu_per_minute = (cpu1 - cpu0) / minutes;
      // The read queues for the store's connection among the waiting
      // files' tries, each holding it for the store's whole lock wait.
      const auto r0 = Clock::now();
      auto read = std::async(std::launch::async, [&] { (void)db->get_stats(); });
      read.wait_for(kLongestRead);
      f.read_wait_s = std::chrono::duration<double>(Clock::now() - r0).count();

      // The other program lets go and a reset ends every wait.
      bench::raw_exec(holder, "COMMIT");
      sqlite3_close_v2(holder);
      manager->begin_new_library();
      const auto deadline = Clock::now() + std::chrono::minutes(10);
      while (ended.load() < files && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (ended.load() < files) {
        std::fprintf(stderr, "%d of %d waiting files did not end\n", files - ended.load(), files);
        std::exit(1);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return f;
}

void report(const char* what, const char* unit, const std::map<int, std::vector<double>>& runs, int few, int many) {
  const auto [few_min, few_med] = bench::min_median(runs.at(few));
  const auto [many_min, many_med] = bench::min_median(runs.at(many));
  std::printf("%-30s %6d files: min %10.3f median %10.3f | %6d files: min %10.3f median %10.3f | per file %.4f %s\n",
              what, few, few_min, few_med, many, many_min, many_med, (many_med - few_med) / (many - few), unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  g_resource_dir = bench::resource_folder();
  g_threads_at_start = status_field("Threads");
  if (auto f = log::Filter::parse("error")) log::set_filter(*f);
  constexpr int kFew = 10;
  constexpr int kMany = 1000;
  std::map<int, std::vector<double>> threads, rss, vsz, cpu, read;
  for (int r = 0; r < repeats; ++r) {
    // Interleaved: each count first in turn.
    for (int files : r % 2 ? std::vector<int>{kMany, kFew} : std::vector<int>{kFew, kMany}) {
      const Figures f = measure(files, seconds);
      std::printf(
          "repeat %d, %4d files: %5.0f threads, %8.2f MiB resident, %9.1f MiB virtual, %.4f CPU s/min, read "
          "waits %.3f s\n",
          r + 1, files, f.threads, f.rss_mib, f.virtual_mib, f.cpu_per_minute, f.read_wait_s);
      std::fflush(stdout);
      threads[files].push_back(f.threads);
      rss[files].push_back(f.rss_mib);
      vsz[files].push_back(f.virtual_mib);
      cpu[files].push_back(f.cpu_per_minute);
      read[files].push_back(f.read_wait_s);
    }
  }
  report("threads", "threads", threads, kFew, kMany);
  report("resident memory (MiB)", "MiB", rss, kFew, kMany);
  report("virtual memory (MiB)", "MiB", vsz, kFew, kMany);
  report("CPU (s per minute)", "s/min", cpu, kFew, kMany);
  report("one store read waits (s)", "s", read, kFew, kMany);
  return 0;
}
