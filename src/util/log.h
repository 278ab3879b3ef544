// The one process-wide log: a line per event on stdout with UTC time, level,
// target and message. Targets are module paths such as
// "tessaryn_lib::capture::scheduler"; a filter picks the lowest level per
// target prefix.
//
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"

namespace tessaryn::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

struct Rule {
  std::string target;  // prefix; empty = every target
  Level level;
};

class Filter {
 public:
  // tessaryn* at debug, framework* at info, everything else off.
  static Filter default_filter();
  // "level" or "target=level" entries joined by commas; nullopt when it does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // The longest matching prefix wins; no match -> the global level (off by default).
  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const { return level >= level_for(target) && level != Level::Off; }

  std::vector<Rule> rules;
  Level global = Level::Off;
};

// Installs the process-wide log. Fails when it was installed already.
Status install(const Filter& filter, bool color);
// The filter from SPDLOG_LEVEL when set and valid, else the default; colour unless NO_COLOR is non-empty.
Status install_from_env();

// The logger of a target, created on first use with the installed filter's level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// A file's logger, looked up on first use. Constant-initialised, so it may
// be used from any thread and any static initialiser. Named after its file,
// so files compiled as one unit keep theirs apart:
//   const log::Logger log_database{"tessaryn_lib::database"};
//   log_database()->info("Opened database at {}", path);
class Logger {
 public:
  explicit constexpr Logger(std::string_view target) : target_(target) {}
  const std::shared_ptr<spdlog::logger>& operator()() const {
    std::call_once(once_, [this] { logger_ = get(target_); });
    return logger_;
  }

 private:
  std::string_view target_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<spdlog::logger> logger_;
};

// Replaces the filter of every logger (tests).
void set_filter(const Filter& filter);

// Collects the formatted lines (no colour) while alive; for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  std::string text() const;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace tessaryn::log
