// Grab and PNG encode of a 1920x1080 screen beside ImageMagick's
// `import -window root` of the same screen, on an X server of the bench's own
// filled with text windows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "capture/x_session.h"
#include "peer_timing.h"
#include "platform/screen.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;

struct Desktop {
  tessaryn::testing::XSession x;
  fs::path out = fs::temp_directory_path() / ("tessaryn-capture-bench-" + std::to_string(::getpid()) + ".png");
  Desktop() {
    // Text in several colours over the whole screen, like a working desktop.
    const char* colours[] = {"white", "#202830", "#f0f0e0", "#103040"};
    for (int i = 0; i < 4; ++i) {
      x.open_xterm("Window " + std::to_string(i),
                   {"-bg", colours[i], "-fg", i % 2 ? "#e0e0e0" : "black", "-geometry",
                    "120x40+" + std::to_string((i % 2) * 960) + "+" + std::to_string((i / 2) * 540), "-e", "sh", "-c",
                    "ls -l /usr/lib /usr/bin | head -300; sleep 3600"});
    }
  }
  ~Desktop() { fs::remove(out); }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

using tessaryn::bench::timed;

void BM_GrabAndPng(benchmark::State& state) {
  auto& d = desktop();
  // One connection per capture, as the program opens it.
  timed(state, "grab+png", [&] {
    auto screen = tessaryn::platform::Screen::open();
    auto monitors = screen.value()->list_monitors();
    auto image = screen.value()->capture_monitor(monitors.value().front());
    std::FILE* f = std::fopen(d.out.c_str(), "wb");
    auto st = tessaryn::platform::write_png(f, image.value());
    std::fclose(f);
    if (!st.ok()) state.SkipWithError("write failed");
  });
  state.counters["png_bytes"] = static_cast<double>(fs::file_size(d.out));
}
BENCHMARK(BM_GrabAndPng)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_GrabOnly(benchmark::State& state) {
  desktop();
  auto screen = tessaryn::platform::Screen::open();
  auto monitor = screen.value()->list_monitors().value().front();
  timed(state, "grab",
        [&] { benchmark::DoNotOptimize(screen.value()->capture_monitor(monitor).value().pixels.data()); });
}
BENCHMARK(BM_GrabOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PngOnly(benchmark::State& state) {
  auto& d = desktop();
  auto screen = tessaryn::platform::Screen::open();
  auto image = screen.value()->capture_monitor(screen.value()->list_monitors().value().front()).value();
  timed(state, "png", [&] {
    std::FILE* f = std::fopen(d.out.c_str(), "wb");
    auto st = tessaryn::platform::write_png(f, image);
    std::fclose(f);
    if (!st.ok()) state.SkipWithError("write failed");
  });
}
BENCHMARK(BM_PngOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// What a capture pays for its own connection: the first grab of a
// connection maps a fresh shared-memory segment on both sides.
void BM_GrabOnAFreshConnection(benchmark::State& state) {
  desktop();
  timed(state, "fresh grab", [&] {
    auto screen = tessaryn::platform::Screen::open();
    auto monitor = screen.value()->list_monitors().value().front();
    benchmark::DoNotOptimize(screen.value()->capture_monitor(monitor).value().pixels.data());
  });
}
BENCHMARK(BM_GrabOnAFreshConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ImportWindowRoot(benchmark::State& state) {
  auto& d = desktop();
  std::string cmd = "DISPLAY=" + d.x.display() + " import -window root " + d.out.string();
  timed(state, "import", [&] {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("import failed");
  });
  state.counters["png_bytes"] = static_cast<double>(fs::file_size(d.out));
}
BENCHMARK(BM_ImportWindowRoot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  tessaryn::log::set_filter(*tessaryn::log::Filter::parse("off"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!desktop().x.failure().empty()) {
    std::fprintf(stderr, "no X server: %s\n", desktop().x.failure().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tessaryn::bench::print_ratio("grab+png", "import");
  return 0;
}
