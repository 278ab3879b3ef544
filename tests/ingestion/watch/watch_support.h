// Shared pieces of the folder-watching tests: an application handle that
// records events, waiting for conditions, and writing files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "state/app_handle.h"

namespace tessaryn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
  Clock::time_point at;
};

// Records every event; no windows.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload, Clock::now()});
    cv_.notify_all();
  }
  Status show_processing_notification(const std::optional<std::string>&) override { return {}; }
  Status show_related_notification(const std::string&, const std::string&,
                                   const std::vector<RelatedDocument>&) override {
    return {};
  }
  Result<fs::path> app_data_dir() override { return fs::temp_directory_path(); }
  Result<fs::path> resource_dir() override { return fs::temp_directory_path(); }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<RecordedEvent> events(const std::string& name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `pred` holds for the recorded events.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                Clock::duration timeout = 30s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  bool wait_count(const std::string& name, std::size_t n, Clock::duration timeout = 30s) const {
    return wait_for(
        [&](const std::vector<RecordedEvent>& ev) {
          std::size_t k = 0;
          for (auto& e : ev) k += e.name == name;
          return k >= n;
        },
        timeout);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

// Polls `pred` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& pred, Clock::duration timeout = 30s) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline void append_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << content;
}

}  // namespace tessaryn::testing
