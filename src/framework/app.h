// The desktop application: windows by label, each a GtkWindow with a
// WebKitWebView on the app origin; page calls, events, plug-ins, the global
// shortcut, the tray and managed state. GTK and WebKit are used only on the
// main thread; every public operation here may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "error/result.h"
#include "framework/context.h"
#include "framework/ipc.h"

namespace tessaryn::framework {

class App;
class GlobalShortcuts;

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};

// A monitor in physical pixels; logical = physical / scale.
struct Monitor {
  std::string name;
  double x = 0, y = 0;
  double width = 0, height = 0;
  double scale = 1;
};

// A cheap handle of one window; operations fail with a framework error once
// the window is gone. Sizes and positions are logical pixels.
class WindowHandle {
 public:
  WindowHandle(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  Status show() const;
  Status hide() const;
  Status close() const;  // destroys the window
  Status set_focus() const;
  Status unminimize() const;
  Status maximize() const;
  Status unmaximize() const;
  Status set_size(double width, double height) const;
  Status set_position(double x, double y) const;
  // Sets the window's icons from the image, scaled down to what the window
  // system takes; returns the size of the largest icon applied.
  Result<Size> set_icon(const config::Icon& icon) const;
  Result<Point> outer_position() const;
  Result<Size> outer_size() const;
  Result<Point> inner_position() const;
  Result<Size> inner_size() const;
  Result<double> scale_factor() const;
  Result<bool> is_visible() const;
  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  Result<bool> is_focused() const;
  Result<std::string> title() const;
  Result<std::string> url() const;
  // Event to this window only.
  void emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  App* app_;
  std::string label_;
};

// A plug-in serves the page's "plugin:<name>|<command>" calls (after the
// permission check). handle runs on the main thread and returns false for a
// command it does not have.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Status init(App& app) {
    (void)app;
    return {};
  }
  virtual bool handle(App& app, std::string_view command, Invocation& call) = 0;
};

std::unique_ptr<Plugin> shell_plugin();
std::unique_ptr<Plugin> fs_plugin();
std::unique_ptr<Plugin> dialog_plugin();
std::unique_ptr<Plugin> notification_plugin();
std::unique_ptr<Plugin> global_shortcut_plugin();

using SetupFn = std::function<Status(App&)>;

// Hides the program's windows and shows the error in a modal message window
// titled `title`, for someone who started the program from a menu and sees
// no terminal. Returns once it is closed; without a display, at once. Main
// thread only.
void show_error_window(const std::string& title, const std::string& heading, const std::string& text);

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> p);
  Builder& setup(SetupFn f);
  Builder& invoke_handler(InvokeHandler h);
  // Lets WebKitWebDriver take the windows over (tests).
  Builder& automation(bool on);
  // A close request of the window with this label that its page does not
  // take (no close-requested listener) hides the window instead of
  // destroying it.
  Builder& hide_on_close(std::string label);
  // One program per data folder: run() first takes the lock on `lock_file`
  // (framework/instance.h). A start that finds it held has its holder
  // activate and returns 0 before anything else is built. `on_activate` runs
  // on the main thread in the holder for each such start.
  Builder& single_instance(std::filesystem::path lock_file, std::function<void(App&)> on_activate);
  // Called on the main thread with the error of a start whose windows or
  // setup step failed, before run() returns that error.
  Builder& failed_start(std::function<void(const AppError&)> f);
  // Builds the application from the context, runs the main loop and returns
  // the exit code asked for with App::exit. Failures before the loop runs are
  // returned as errors.
  Result<int> run(Context ctx);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupFn setup_;
  InvokeHandler handler_;
  bool automation_ = false;
  std::set<std::string, std::less<>> hide_on_close_;
  std::filesystem::path lock_file_;
  std::function<void(App&)> on_activate_;
  std::function<void(const AppError&)> failed_start_;
};

class App {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const;
  bool automation() const;

  std::optional<WindowHandle> get_window(std::string_view label);
  std::vector<std::string> window_labels();
  // Creates and shows a window on the app origin.
  Status create_window(const config::WindowConfig& config);

  // Event to every window whose page listens for it; never blocks.
  void emit(std::string_view event, const nlohmann::json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  // nullopt when the display names no primary monitor.
  Result<std::optional<Monitor>> primary_monitor();
  Result<std::vector<Monitor>> available_monitors();

  // The folder of the running executable (where icons/ and resources/ lie).
  std::optional<std::filesystem::path> resource_dir() const;
  std::optional<std::filesystem::path> executable_path() const;

  GlobalShortcuts& global_shortcut();

  // A desktop notification through the notification service.
  Status notify(const std::string& title, const std::string& body);

  // Runs f on the main thread once `delay` has passed (not at all when the
  // main loop ends first); never blocks.
  void after(std::chrono::milliseconds delay, std::function<void()> f);

  // Ends the main loop; run() then returns `code`.
  void exit(int code);

  // Managed state, one value per type. manage returns false when a value of
  // that type was there already (it is kept).
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mu_);
    return state_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  mutable std::mutex state_mu_;
  std::map<std::type_index, std::any> state_;
};

}  // namespace tessaryn::framework
