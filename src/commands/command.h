// What every command shares: the call it receives (its arguments and the
// values the framework injects), its answer, and its entry in the table.
// Bodies are plain functions; they run without any window, so tests call
// them with a state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.h"
#include "commands/args.h"
#include "error/result.h"
#include "host/app_handle.h"

namespace tessaryn::commands {

class Desktop;

// The JSON answer, or the error whose display text is the rejection.
using Reply = Result<nlohmann::ordered_json>;

struct Call {
  Args args;
  // Injected; null when the running program has not set it up.
  std::shared_ptr<AppState> state;
  AppHandlePtr handle;
  std::shared_ptr<Desktop> desktop;
  // Label of the calling window.
  std::string window;
};

// Which injected values a command needs; the call is rejected without them.
enum Needs : unsigned { kNeedsNothing = 0, kNeedsState = 1, kNeedsHandle = 2, kNeedsDesktop = 4 };

struct CommandSpec {
  std::string_view name;
  unsigned needs;
  Reply (*body)(const Call&);
};

// Writes the state's settings to settings.json (and the key to its store).
Status save_state_settings(const AppState& state);
// Changes the state's settings and saves them; a failed save puts back what
// `change` set, so the record is as it was before the command.
Status change_state_settings(const AppState& state, const std::function<void(Settings&)>& change);

// Answers built from a command's own result.
inline Reply reply(const Status& s) {
  if (!s.ok()) return s.error();
  return nlohmann::ordered_json(nullptr);
}
template <typename T>
Reply reply(const Result<T>& r) {
  if (!r.ok()) return r.error();
  return nlohmann::ordered_json(r.value());
}
template <typename T>
nlohmann::ordered_json json_or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace tessaryn::commands
