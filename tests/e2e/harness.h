// Pieces of the end-to-end harness: child processes we start and stop by
// id, free ports, and a small WebDriver client.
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

// A PDF of text pages in Helvetica, each a list of lines from the top.
std::string text_pdf(const std::vector<std::vector<std::string>>& pages);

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
  // {ok, value} or {ok: false, error} of window.__TESSARYN__.invoke(cmd, args).
  nlohmann::json invoke(const std::string& cmd, nlohmann::json args = nlohmann::json::object());
  // POST /session/{id}/<path> -> value (an error object when it failed)
  nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  // Clicks the first element the CSS selector finds; false when there is none
  // or the click is refused.
  bool click(const std::string& css);
  // Types into the first element the CSS selector finds, as the user would.
  bool send_keys(const std::string& css, const std::string& text);
  // The current window as PNG bytes, empty when the driver gives none.
  std::string screenshot_png();
  std::vector<std::string> window_handles();
  std::string window_handle();
  bool switch_to_window(const std::string& handle);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
