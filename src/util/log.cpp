#include "util/log.h"
#include "util/text.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace tessaryn::log {

namespace {

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::off;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error" || l == "err") return Level::Error;
  if (l == "critical") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  return true;
}

// Upper-case level names padded to five, the way structured logs usually read.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "TRACE";
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name, name + 5);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The message with its control characters escaped: a file name or a window
// title holding a line break or a terminal code can neither forge a line of
// its own nor recolour the terminal.
class MessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string text = utf8::escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*').add_flag<MessageFlag>('&').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %&");
  return f;
}

struct Registry {
  std::mutex mu;
  Filter filter = Filter::default_filter();
  bool installed = false;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> console;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() { set_console(true); }

  void set_console(bool color) {
    if (console) sinks->remove_sink(console);
    auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(color ? spdlog::color_mode::always
                                                                         : spdlog::color_mode::never);
    s->set_formatter(make_formatter());
    console = s;
    sinks->add_sink(console);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may log during exit
  return *r;
}

}  // namespace

Filter Filter::default_filter() {
  Filter f;
  f.rules = {{"tessaryn", Level::Debug}, {"framework", Level::Info}};
  f.global = Level::Off;
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  text = ascii_trim(text);
  if (text.empty()) return std::nullopt;
  Filter f;
  f.global = Level::Off;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view entry = ascii_trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_level(entry);
      if (!l) return std::nullopt;
      f.global = *l;
    } else {
      std::string_view target = ascii_trim(entry.substr(0, eq));
      auto l = parse_level(ascii_trim(entry.substr(eq + 1)));
      if (!l || !valid_target(target)) return std::nullopt;
      f.rules.push_back({std::string(target), *l});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

Level Filter::level_for(std::string_view target) const {
  const Rule* best = nullptr;
  for (const auto& r : rules) {
    if (target.substr(0, r.target.size()) == r.target && (!best || r.target.size() >= best->target.size())) best = &r;
  }
  return best ? best->level : global;
}

Status install(const Filter& filter, bool color) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.installed) return AppError::other("a global log subscriber is already installed");
  r.installed = true;
  r.set_console(color);
  r.filter = filter;
  for (auto& [name, lg] : r.loggers) lg->set_level(to_spd(filter.level_for(name)));
  return {};
}

Status install_from_env() {
  Filter filter = Filter::default_filter();
  if (const char* v = std::getenv("SPDLOG_LEVEL")) {
    if (auto parsed = Filter::parse(v)) filter = *parsed;
  }
  const char* nc = std::getenv("NO_COLOR");
  bool color = !(nc && *nc);
  return install(filter, color);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  lg->set_level(to_spd(r.filter.level_for(target)));
  lg->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

void set_filter(const Filter& filter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = filter;
  for (auto& [name, lg] : r.loggers) lg->set_level(to_spd(filter.level_for(name)));
}

namespace {
class LinesSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};
}  // namespace

Capture::Capture() {
  auto s = std::make_shared<LinesSink>();
  s->set_formatter(make_formatter());
  sink_ = s;
  registry().sinks->add_sink(sink_);
}

Capture::~Capture() { registry().sinks->remove_sink(sink_); }

std::vector<std::string> Capture::lines() const { return static_cast<LinesSink*>(sink_.get())->lines(); }

std::string Capture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

}  // namespace tessaryn::log
