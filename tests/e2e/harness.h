// Pieces of the end-to-end harness: child processes we start and stop by
// id, free ports, a small WebDriver client, and a desktop of our own on
// which the real program runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // Starts argv[0] (looked up on PATH) with exactly `env`, stdout and stderr
  // into `log` (or /dev/null), in `cwd` when given, in a process group of its own.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& log = {}, const std::filesystem::path& cwd = {});
  pid_t pid() const { return pid_; }
  bool running();
  // Exit code once ended (-signal when killed), nullopt while running after the wait.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM to its group, then SIGKILL after a grace period.
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

int free_port();

// Polls `pred` every 50 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

std::string read_text(const std::filesystem::path& p);

// Runs a shell command, returns its stdout.
std::string capture(const std::string& command);

class WebDriver {
 public:
  explicit WebDriver(int port);
  ~WebDriver();
  bool ready();
  bool new_session();
  void delete_session();
  // GET /session/{id}/<path> -> value
  nlohmann::json get(const std::string& path);
  // The value a script returns; `async` scripts call the last argument.
  nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
  nlohmann::json execute_async(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // POST /session/{id}/<path> -> the whole answer ({value: ...}).
  nlohmann::json post(const std::string& path, nlohmann::json body = nlohmann::json::object());
  // Elements by XPath: the first match's id, or empty when none.
  std::string find(const std::string& xpath);
  bool click(const std::string& element);
  // Types `text` into an element (WebDriver key codes allowed).
  bool type(const std::string& element, const std::string& text);
  nlohmann::json property(const std::string& element, const std::string& name);
  // The window's picture as PNG bytes, empty when none came.
  std::string screenshot_png();
  // {ok, value} or {ok: false, error} of window.__TESSARYN__.invoke(cmd, args).
  nlohmann::json invoke(const std::string& cmd, nlohmann::json args = nlohmann::json::object());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Xvfb with openbox, a D-Bus session (with an unlocked Secret Service when
// asked), fresh HOME and XDG folders under one temporary folder, and the
// program started there with --automation and driven through
// WebKitWebDriver. Everything started here is stopped by stop_all().
struct Desktop {
  std::filesystem::path dir;
  std::filesystem::path bin;
  std::filesystem::path app_log;
  std::string display;
  std::string bus;
  // The environment of every process started here.
  std::vector<std::string> env;
  Process xvfb, openbox, dbus, keyring, app, driver;
  std::unique_ptr<WebDriver> wd;
  std::string failure;
  std::vector<std::string> app_extra_env;

  // The display, the bus and the window manager; false with `failure` set.
  bool up(bool secret_service = false);
  // Starts the program with `extra_env` added and opens a WebDriver session
  // on its loaded page; false with `failure` set.
  bool start_app(const std::vector<std::string>& extra_env = {});
  // Ends the session, the driver and the program.
  void stop_app();
  // Ends the program and starts it again as start_app last did.
  bool restart_app();
  // Files `key` in the test keyring as the program's stored AI-service key,
  // as a save from the settings leaves it; false with `failure` set.
  bool store_api_key(const std::string& key);
  // Stops everything; the run's folder goes unless it is kept for a look.
  void stop_all(bool keep_files);
  std::string xenv() const { return "export DISPLAY=" + display + "; "; }
};

}  // namespace e2e
