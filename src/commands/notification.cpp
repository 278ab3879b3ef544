#include "commands/notification.h"

#include <thread>

#include "util/log.h"

namespace tessaryn::commands {

namespace {

const log::Logger log_notification{"tessaryn_lib::commands::notification"};

class FrameworkWindow : public WindowControl {
 public:
  explicit FrameworkWindow(framework::WindowHandle w) : w_(std::move(w)) {}
  Status show() override { return w_.show(); }
  Status unminimize() override { return w_.unminimize(); }
  Status set_focus() override { return w_.set_focus(); }

 private:
  framework::WindowHandle w_;
};

class FrameworkDesktop : public Desktop {
 public:
  explicit FrameworkDesktop(framework::App& app) : app_(app) {}
  std::unique_ptr<WindowControl> window(std::string_view label) override {
    auto w = app_.get_window(label);
    if (!w) return nullptr;
    return std::make_unique<FrameworkWindow>(std::move(*w));
  }
  Status emit(std::string_view event, const nlohmann::json& payload) override {
    app_.emit(event, payload);
    return ok_status();
  }
  Status open_notification(notifications::NotificationContent content) override {
    return notifications::create_notification_window(app_, std::move(content));
  }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  framework::App& app_;
};

// Show, restore from minimised, focus; the first failing request ends it.
// False when there is no main window.
Result<bool> bring_forward(Desktop& desktop) {
  auto main = desktop.window(kMainWindow);
  if (!main) return false;
  TRY_STATUS(main->show());
  TRY_STATUS(main->unminimize());
  TRY_STATUS(main->set_focus());
  return true;
}

}  // namespace

std::shared_ptr<Desktop> framework_desktop(framework::App& app) { return std::make_shared<FrameworkDesktop>(app); }

Result<notifications::NotificationContent> notification_window_ready(const std::string& window_label) {
  log_notification()->debug("Notification window '{}' requesting data", window_label);
  auto content = notifications::take_notification_content(window_label);
  if (!content) {
    log_notification()->warn("No notification data found for window '{}'", window_label);
    return AppError::other("No notification data available");
  }
  log_notification()->debug("Returning notification data for window '{}'", window_label);
  return std::move(*content);
}

notifications::NotificationContent test_notification_content() {
  notifications::NotificationContent c;
  c.title = "Test Notification";
  c.message = "This is a test notification from Tessaryn!";
  return c;
}

Status test_notification(Desktop& desktop) {
  TRY_STATUS(desktop.open_notification(test_notification_content()));
  log_notification()->info("Test notification sent");
  return ok_status();
}

Status focus_main_window(Desktop& desktop) {
  TRY_STATUS(bring_forward(desktop));
  return ok_status();
}

Status focus_main_window_with_highlights(Desktop& desktop, const std::vector<std::string>& document_ids) {
  TRY_ASSIGN(brought, bring_forward(desktop));
  if (!brought) return ok_status();
  desktop.sleep(kHighlightDelay);
  TRY_STATUS(desktop.emit(kHighlightEvent, document_ids));
  log_notification()->debug("Emitted highlight-documents event with {} IDs", document_ids.size());
  return ok_status();
}

namespace {

Reply notification_window_ready_cmd(const Call& c) {
  auto content = notification_window_ready(c.window);
  if (!content.ok()) return content.error();
  return notifications::to_json(*content);
}

Reply test_notification_cmd(const Call& c) { return reply(test_notification(*c.desktop)); }

Reply focus_main_window_cmd(const Call& c) { return reply(focus_main_window(*c.desktop)); }

Reply focus_main_window_with_highlights_cmd(const Call& c) {
  TRY_ASSIGN(ids, c.args.texts("documentIds"));
  return reply(focus_main_window_with_highlights(*c.desktop, ids));
}

const CommandSpec kNotificationCommands[] = {
    {"notification_window_ready", kNeedsNothing, notification_window_ready_cmd},
    {"test_notification", kNeedsDesktop, test_notification_cmd},
    {"focus_main_window", kNeedsDesktop, focus_main_window_cmd},
    {"focus_main_window_with_highlights", kNeedsDesktop, focus_main_window_with_highlights_cmd},
};

}  // namespace

std::span<const CommandSpec> notification_commands() { return kNotificationCommands; }

}  // namespace tessaryn::commands
