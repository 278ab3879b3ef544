// Folder watching over a tree of 10,000 files in 1,000 folders:
//   BM_WatchTree            time to put the watches on the whole tree
//   BM_IdleCpu              CPU the watcher and its processor use while
//                           nothing changes (10 s of wall time)
//   BM_EventToIngestStart   from a file's last write to the start of its
//                           ingestion, with the real 2 s quiet period;
//                           median and p99 over 200 files
//
//   build/bench/watch_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../quiet_app.h"
#include "database/database.h"
#include "ingestion/watch/event_processor.h"
#include "ingestion/watch/file_watcher.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace tessaryn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 10;

fs::path g_resource_dir;
fs::path g_work_dir;

fs::path folder(int i) {
  return g_work_dir / "tree" / ("group-" + std::to_string(i / 100)) / ("f-" + std::to_string(i));
}

void make_tree() {
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directories(folder(i));
    for (int j = 0; j < kFilesPerFolder; ++j) {
      std::ofstream(folder(i) / ("note-" + std::to_string(j) + ".txt")) << "note " << i << " " << j;
    }
  }
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of the whole process: one per thread wake-up.
long wakeups() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

// The watcher on the tree with a processor whose ingestion only notes the time.
struct Running {
  std::unique_ptr<ingestion::FileWatcher> watcher;
  std::thread processor;
  std::mutex mu;
  std::map<fs::path, Clock::time_point> started;

  explicit Running(std::shared_ptr<Database> db) {
    auto made = ingestion::FileWatcher::create();
    if (!made.ok()) std::abort();
    watcher = std::move(made.value().first);
    if (!watcher->watch(g_work_dir / "tree").ok()) std::abort();
    ingestion::WatchProcessorOptions opts;
    opts.ingest = [this](const fs::path& p) -> Result<Document> {
      {
        std::lock_guard lock(mu);
        started.emplace(p, Clock::now());
      }
      Document d;
      d.file_path = p.string();
      return d;
    };
    processor = std::thread([db, rx = std::move(made.value().second), opts]() mutable {
      ingestion::run_watch_event_processor(std::make_shared<bench::QuietApp>(g_resource_dir, g_work_dir), std::move(rx),
                                           db, nullptr, opts);
    });
  }
  ~Running() {
    watcher.reset();
    processor.join();
  }
};

std::shared_ptr<Database> open_db() {
  auto db = Database::open(g_work_dir / "tessaryn.db", g_resource_dir);
  if (!db.ok()) {
    std::fprintf(stderr, "store: %s\n", db.error().to_string().c_str());
    std::abort();
  }
  return db.value();
}

void BM_WatchTree(benchmark::State& state) {
  for (auto _ : state) {
    auto made = ingestion::FileWatcher::create();
    auto start = Clock::now();
    if (!made.value().first->watch(g_work_dir / "tree").ok()) state.SkipWithError("watch failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["watches"] = static_cast<double>(made.value().first->watch_count());
  }
}

void BM_IdleCpu(benchmark::State& state) {
  auto db = open_db();
  for (auto _ : state) {
    Running r(db);
    std::this_thread::sleep_for(1s);  // let start-up settle
    const double cpu0 = cpu_seconds();
    const long woke0 = wakeups();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    const double cpu = cpu_seconds() - cpu0;
    // The sleeping benchmark thread itself wakes once.
    state.counters["wakeups"] = static_cast<double>(wakeups() - woke0 - 1);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["cpu_share_pct"] = 100 * cpu / wall;
  }
}

void BM_EventToIngestStart(benchmark::State& state) {
  auto db = open_db();
  constexpr int kSamples = 200;
  for (auto _ : state) {
    Running r(db);
    std::mt19937 rng(11);
    std::vector<std::pair<fs::path, Clock::time_point>> written;
    for (int i = 0; i < kSamples; ++i) {
      const fs::path p = folder(static_cast<int>(rng() % kFolders)) / ("new-" + std::to_string(i) + ".md");
      std::ofstream(p) << "fresh file " << i;
      written.emplace_back(p, Clock::now());
      std::this_thread::sleep_for(23ms);
    }
    const auto deadline = Clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(r.mu);
        if (r.started.size() >= written.size()) break;
      }
      if (Clock::now() > deadline) {
        state.SkipWithError("not every file reached the ingestion");
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::vector<double> ms;
    {
      std::lock_guard lock(r.mu);
      for (const auto& [p, at] : written) {
        auto it = r.started.find(p);
        if (it != r.started.end()) ms.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
      }
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) continue;
    state.SetIterationTime(ms[ms.size() / 2] / 1000);
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
    state.counters["over_quiet_median_ms"] = ms[ms.size() / 2] - 2000;
    for (const auto& [p, at] : written) fs::remove(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto f = log::Filter::parse("warn")) log::set_filter(*f);
  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  g_resource_dir = exe_dir.parent_path();  // build/bench -> build (resources/vec0.so)
  if (const char* env = std::getenv("TESSARYN_BINARY_DIR")) g_resource_dir = env;
  g_work_dir = fs::temp_directory_path() / ("tessaryn-watch-bench-" + std::to_string(::getpid()));
  make_tree();

  benchmark::RegisterBenchmark("BM_WatchTree", BM_WatchTree)
      ->Iterations(1)
      ->Repetitions(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_IdleCpu", BM_IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_EventToIngestStart", BM_EventToIngestStart)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(g_work_dir, ec);
  return 0;
}
