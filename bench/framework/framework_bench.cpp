// The real program under Xvfb, measured from its page: how long a small
// call waits while big messages and files move, how long many range
// requests take and how much memory they cost, and what pop-up windows cost
// in web processes. Each case runs in a fresh session of its own.
//
//   scripts/with-services.sh build/bench/framework_bench
//
// Figures are counters of one iteration each (times in milliseconds, sizes
// in MiB).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1u << 20;

// Pids of `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::ifstream in("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) + "/children");
    pid_t child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A "Name:  123 kB" field of /proc/PID/status or smaps_rollup, in KiB.
std::uint64_t proc_field_kib(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream ss(line.substr(field.size() + 1));
    std::uint64_t v = 0;
    ss >> v;
    return v;
  }
  return 0;
}

// Samples the resident memory of the program and of everything it started
// until stopped; keeps the highest sums.
class RssSampler {
 public:
  explicit RssSampler(pid_t root) : root_(root), thread_([this] { run(); }) {}
  ~RssSampler() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double peak_app_mib() const { return static_cast<double>(peak_app_) / 1024; }
  double peak_all_mib() const { return static_cast<double>(peak_all_) / 1024; }

 private:
  void run() {
    while (!done_) {
      std::uint64_t all = 0;
      for (pid_t p : process_tree(root_)) all += proc_field_kib(p, "status", "VmRSS");
      peak_all_ = std::max(peak_all_.load(), all);
      peak_app_ = std::max(peak_app_.load(), proc_field_kib(root_, "status", "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t root_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> peak_app_{0}, peak_all_{0};
  std::thread thread_;
};

// Asks the program's tray object for a property over D-Bus every 50 ms. GDBus
// answers such calls on the program's main thread, so the answer times are
// how long its main loop is kept from running, whatever the page's process
// is doing.
class MainThreadProbe {
 public:
  MainThreadProbe(const std::string& bus_address, pid_t pid) {
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &err);
    if (!bus_) {
      g_clear_error(&err);
      return;
    }
    name_ = unique_name_of(pid);
    if (!name_.empty()) thread_ = std::thread([this] { run(); });
  }
  ~MainThreadProbe() {
    stop();
    if (bus_) g_object_unref(bus_);
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return !name_.empty(); }
  double max_ms() const { return max_ms_; }

 private:
  std::string unique_name_of(pid_t pid) {
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, G_VARIANT_TYPE("(as)"));
    std::string found;
    if (!names) return found;
    GVariantIter* it = nullptr;
    const char* n = nullptr;
    g_variant_get(names, "(as)", &it);
    while (found.empty() && g_variant_iter_next(it, "&s", &n)) {
      if (n[0] != ':') continue;
      GVariant* p = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", n), G_VARIANT_TYPE("(u)"));
      if (!p) continue;
      guint32 v = 0;
      g_variant_get(p, "(u)", &v);
      g_variant_unref(p);
      if (static_cast<pid_t>(v) == pid) found = n;
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return found;
  }
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                 const GVariantType* reply) {
    return g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, 600000,
                                       nullptr, nullptr);
  }
  void run() {
    while (!done_) {
      auto t0 = std::chrono::steady_clock::now();
      GVariant* v =
          call(name_.c_str(), "/org/ayatana/NotificationItem/com_tessaryn_app_tray", "org.freedesktop.DBus.Properties",
               "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), nullptr);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (v) g_variant_unref(v);
      max_ms_ = std::max(max_ms_.load(), ms);
      std::this_thread::sleep_for(50ms);
    }
  }
  GDBusConnection* bus_ = nullptr;
  std::string name_;
  std::atomic<bool> done_{false};
  std::atomic<double> max_ms_{0};
  std::thread thread_;
};

bool start(e2e::Session& s, benchmark::State& state) {
  if (!s.start()) {
    state.SkipWithError(s.failure().c_str());
    return false;
  }
  s.wd->set_script_timeout(15min);
  return true;
}

void write_file(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block(kMiB, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  for (std::uint64_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

double num(const json& j, const char* key) { return j.contains(key) && j[key].is_number() ? j[key].get<double>() : -1; }

// A message of `bytes` padding straight at the message handler, and a small
// call sent while it is being handled.
void BM_BigMessageAndSmallCall(benchmark::State& state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  e2e::Session s;
  if (!start(s, state)) return;
  for (auto _ : state) {
    MainThreadProbe probe(s.bus, s.app.pid());
    json r = s.wd->execute_async(
        "var n = arguments[0], cb = arguments[1], out = {}, left = 2;"
        "function done() { if (--left === 0) cb(out); }"
        "var text = '{\"cmd\":\"plugin:app|name\",\"args\":{\"pad\":\"' + 'a'.repeat(n) + '\"}}';"
        "var t0 = performance.now();"
        "window.webkit.messageHandlers.tessaryn.postMessage(text).then(function (a) {"
        "  out.big_ms = performance.now() - t0; out.big = JSON.parse(a); done(); },"
        "  function (e) { out.big_ms = performance.now() - t0; out.big = String(e); done(); });"
        "setTimeout(function () { var t1 = performance.now();"
        "  window.__TESSARYN__.invoke('plugin:app|name').then(function () {"
        "    out.small_ms = performance.now() - t1; done(); }, function (e) { out.small = String(e); done(); }); }, "
        "20);",
        json::array({bytes}));
    probe.stop();
    state.SetIterationTime(num(r, "big_ms") / 1000);
    state.counters["main_thread_max_ms"] = probe.ok() ? probe.max_ms() : -1;
    state.counters["big_ms"] = num(r, "big_ms");
    state.counters["small_call_ms"] = num(r, "small_ms");
    state.counters["rejected"] = r.contains("big") && r["big"].is_object() && r["big"].value("ok", true) ? 0 : 1;
    if (r.contains("big") && r["big"].is_object() && r["big"].contains("error"))
      state.SetLabel(r["big"]["error"].dump().substr(0, 80));
  }
  s.stop();
}

// One whole-file fetch through the asset protocol while a small call goes
// out every 100 ms.
void BM_AssetFetchAndSmallCalls(benchmark::State& state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  e2e::Session s;
  if (!start(s, state)) return;
  fs::path file = s.dir / "work" / "big.bin";
  write_file(file, bytes);
  for (auto _ : state) {
    RssSampler rss(s.app.pid());
    MainThreadProbe probe(s.bus, s.app.pid());
    json r = s.wd->execute_async(
        "var path = arguments[0], cb = arguments[1], waits = [], busy = true, t0 = performance.now(), sent = 0;"
        // How long the page's own event loop is held, apart from the program.
        "var lag = 0, last = t0, iv = setInterval(function () { var n = performance.now();"
        "  lag = Math.max(lag, n - last - 20); last = n; }, 20);"
        "(function tick() { if (!busy) return; sent = performance.now();"
        "  window.__TESSARYN__.invoke('plugin:app|name').then(function () {"
        "    waits.push(performance.now() - sent); sent = 0; setTimeout(tick, 100); }); })();"
        "fetch(window.__TESSARYN__.convertFileSrc(path)).then(function (r) { return r.arrayBuffer(); })"
        "  .then(function (b) { busy = false; clearInterval(iv); var now = performance.now(), ms = now - t0;"
        "    if (sent) waits.push(now - sent);"
        "    cb({ ms: ms, bytes: b.byteLength, max_wait: Math.max.apply(null, waits.concat([0])), calls: waits.length,"
        "      lag: lag });"
        "  }, function (e) { busy = false; cb({ error: String(e) }); });",
        json::array({file.string()}));
    rss.stop();
    probe.stop();
    const double ms = num(r, "ms");
    state.SetIterationTime(ms / 1000);
    state.counters["main_thread_max_ms"] = probe.ok() ? probe.max_ms() : -1;
    state.counters["fetch_ms"] = ms;
    state.counters["MiB_per_s"] = ms > 0 ? num(r, "bytes") / kMiB / (ms / 1000) : -1;
    state.counters["small_call_max_ms"] = num(r, "max_wait");
    state.counters["small_calls"] = num(r, "calls");
    state.counters["page_loop_max_ms"] = num(r, "lag");
    state.counters["peak_rss_app_MiB"] = rss.peak_app_mib();
    state.counters["peak_rss_all_MiB"] = rss.peak_all_mib();
    if (r.contains("error")) state.SetLabel(r["error"].get<std::string>());
  }
  s.stop();
}

// Many 8 MiB range requests at once (what a media player's seeking does),
// with the program's peak memory.
void BM_ParallelRangeRequests(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  e2e::Session s;
  if (!start(s, state)) return;
  fs::path file = s.dir / "work" / "media.bin";
  const std::uint64_t step = kMiB - 64 * 1024;
  write_file(file, step * static_cast<std::uint64_t>(count) + 8 * kMiB);
  for (auto _ : state) {
    RssSampler rss(s.app.pid());
    MainThreadProbe probe(s.bus, s.app.pid());
    json r = s.wd->execute_async(
        "var path = arguments[0], n = arguments[1], step = arguments[2], cb = arguments[3];"
        "var url = window.__TESSARYN__.convertFileSrc(path), t0 = performance.now(), got = 0, bad = 0, left = n;"
        "for (var i = 0; i < n; i++) { var a = i * step, b = a + 8 * 1048576 - 1;"
        "  fetch(url, { headers: { Range: 'bytes=' + a + '-' + b } })"
        "    .then(function (r) { if (r.status !== 206) bad++; return r.arrayBuffer(); })"
        "    .then(function (x) { got += x.byteLength; }, function () { bad++; })"
        "    .then(function () { if (--left === 0) cb({ ms: performance.now() - t0, bytes: got, bad: bad }); }); }",
        json::array({file.string(), count, step}));
    rss.stop();
    probe.stop();
    const double ms = num(r, "ms");
    state.counters["main_thread_max_ms"] = probe.ok() ? probe.max_ms() : -1;
    state.SetIterationTime(ms / 1000);
    state.counters["total_ms"] = ms;
    state.counters["MiB"] = num(r, "bytes") / kMiB;
    state.counters["failed"] = num(r, "bad");
    state.counters["peak_rss_app_MiB"] = rss.peak_app_mib();
    state.counters["peak_rss_all_MiB"] = rss.peak_all_mib();
  }
  s.stop();
}

// Pop-up windows beside the main one: how many web processes run and what
// memory they hold of their own.
void BM_PopupWebProcesses(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // The program keeps three pop-ups open at most: a new one closes the oldest.
  const std::size_t stay_open = static_cast<std::size_t>(std::min(count, 3));
  e2e::Session s;
  if (!start(s, state)) return;
  for (auto _ : state) {
    // All at once from the page: each pop-up closes itself a few seconds
    // after its page loaded, so one at a time they would never all be open.
    json opened = s.wd->execute_async(
        "var cb = arguments[1], ps = []; for (var i = 0; i < arguments[0]; i++)"
        " ps.push(window.__TESSARYN__.invoke('automation_open_popup', { title: 'Bench ' + i, message: 'm' }));"
        "Promise.all(ps).then(function () { cb(true); }, function (e) { cb(String(e)); });",
        json::array({count}));
    if (opened != true) {
      state.SkipWithError(("the pop-ups did not open: " + opened.dump()).c_str());
      break;
    }
    // Sampled while every pop-up is open; the largest sample is the one with
    // every page loaded.
    int web = 0;
    std::uint64_t private_kib = 0, rss_kib = 0;
    std::size_t windows = 0;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(200ms);
      const std::size_t now_open = s.wd->invoke("automation_windows")["value"].size();
      if (now_open < stay_open + 1) break;
      int web_now = 0;
      std::uint64_t private_now = 0, rss_now = 0;
      for (pid_t p : process_tree(s.app.pid())) {
        if (process_name(p).rfind("WebKitWebProces", 0) != 0) continue;
        ++web_now;
        private_now +=
            proc_field_kib(p, "smaps_rollup", "Private_Clean") + proc_field_kib(p, "smaps_rollup", "Private_Dirty");
        rss_now += proc_field_kib(p, "status", "VmRSS");
      }
      if (private_now >= private_kib) {
        web = web_now;
        private_kib = private_now;
        rss_kib = rss_now;
        windows = now_open;
      }
    }
    if (windows == 0) {
      state.SkipWithError("the pop-ups closed before they were counted");
      break;
    }
    state.SetIterationTime(1);
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["web_processes"] = web;
    state.counters["web_private_MiB"] = static_cast<double>(private_kib) / 1024;
    state.counters["web_rss_MiB"] = static_cast<double>(rss_kib) / 1024;
  }
  s.stop();
}

}  // namespace

BENCHMARK(BM_BigMessageAndSmallCall)->Arg(8)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssetFetchAndSmallCalls)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelRangeRequests)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopupWebProcesses)->Arg(26)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
  // The program is found in the build folder this bench was built in.
  ::setenv("TESSARYN_BINARY_DIR", TESSARYN_BENCH_BINARY_DIR, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
