// The notification pop-up and main-window commands. They reach the windows
// through `Desktop`, which the program backs with the framework, so their
// steps can be followed without a display. They reject with texts of their
// own or the window system's error text.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "error/result.h"
#include "framework/app.h"
#include "notifications/window.h"

namespace tessaryn::commands {

// One window's requests; each is performed by the window system in order.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
};

// What these commands need of the running program.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The window of that label, or null when there is none.
  virtual std::unique_ptr<WindowControl> window(std::string_view label) = 0;
  // An event to every window.
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Opens a pop-up showing the content.
  virtual Status open_notification(notifications::NotificationContent content) = 0;
  // The pause before the highlight event.
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<Desktop> framework_desktop(framework::App& app);

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kHighlightEvent = "highlight-documents";
inline constexpr std::chrono::milliseconds kHighlightDelay{100};

// The content stored for the calling pop-up, handed out once.
Result<notifications::NotificationContent> notification_window_ready(const std::string& window_label);
notifications::NotificationContent test_notification_content();
Status test_notification(Desktop& desktop);
// Show, restore, focus the main window; nothing when there is none.
Status focus_main_window(Desktop& desktop);
// The same, then (after a short pause) "highlight-documents" with the ids.
Status focus_main_window_with_highlights(Desktop& desktop, const std::vector<std::string>& document_ids);

std::span<const CommandSpec> notification_commands();

}  // namespace tessaryn::commands
