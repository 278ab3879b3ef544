// Shared pieces of the folder-watching tests, on top of the pipeline's: the
// real store, the fake model service, the recording application.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ingestion/pipeline/pipeline_test_util.h"
#include "support/recording_app.h"

namespace tessaryn::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline void append_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << content;
}

inline std::size_t count_events(const std::vector<RecordedEvent>& events, std::string_view name) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.name == name;
  return n;
}

inline bool wait_count(const RecordingApp& app, std::string_view name, std::size_t n,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  return app.wait_for([&](const auto& events) { return count_events(events, name) >= n; }, deadline);
}

}  // namespace tessaryn::testing
