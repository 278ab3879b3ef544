// Pieces of the end-to-end harness: child processes we start and stop by
// id, free ports, a small WebDriver client, and a desktop of our own on
// which the real program runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/socket_dir.h"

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

// Debian's interpreter, the one its GObject bindings are built for.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Polls `pred` every 50 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

std::string read_text(const std::filesystem::path& p);

// Puts a copy of `store` in place of the program's store (and its log) in
// the folder of a session whose program is stopped; the path it went to.
std::filesystem::path put_store(const std::filesystem::path& session_dir, const std::filesystem::path& store);

// Runs a shell command, returns its stdout.
std::string capture(const std::string& command);

// `s` quoted for sh.
std::string shell_quote(const std::string& s);

// The sqlite3 tool holding a store's write lock (BEGIN IMMEDIATE, nothing
// written) from hold() until release(), as a backup or a person at the
// sqlite3 prompt does. Its script and log go into `dir`; a lock still held
// goes with the object.
class HeldStore {
 public:
  HeldStore(std::filesystem::path store, std::filesystem::path dir, std::vector<std::string> env);
  ~HeldStore();
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  // Starts the tool and waits until it holds the lock; false when it did not
  // come to hold it (see log()).
  bool hold();
  // Lets go; the tool's exit code once it ended, nullopt when it did not.
  std::optional<int> release();
  std::string log() const;

 private:
  std::filesystem::path store_, dir_;
  std::vector<std::string> env_;
  Process tool_;
  bool held_ = false;
};

// A file system of `megabytes` (tmpfs) mounted on an empty folder for the
// object's life, seen by the processes the calling thread starts afterwards:
// filled up, a store on it meets a full disk. Needs root.
class SmallFileSystem {
 public:
  SmallFileSystem(std::filesystem::path where, int megabytes);
  ~SmallFileSystem();  // unmounts
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Empty when mounted, else why not.
  const std::string& failure() const { return failure_; }
  // Takes every free byte with one file; true when nothing is left.
  bool fill();
  // Gives the space back.
  void free();

 private:
  std::filesystem::path where_;
  std::string failure_;
  bool mounted_ = false;
};

class WebDriver;

// The real program under Xvfb with openbox and a D-Bus session, fresh HOME
// and XDG folders, and a WebDriver session on its main window.
struct SessionOptions {
  std::vector<std::string> extra_env;  // NAME=value, replacing the defaults
  // Called with the session folder before the program first starts.
  std::function<void(const std::filesystem::path&)> before_start;
  // An unlocked Secret Service (gnome-keyring) on the session's bus, its
  // keyrings in the session folder, so a key can be stored and read.
  bool secret_service = false;
  // Filed in that Secret Service as the program's AI-service key before the
  // program starts; implies `secret_service`.
  std::optional<std::string> api_key;
  // An accessibility bus the program's windows join, so its file dialogs
  // can be watched while they are answered (choose_in_dialog).
  bool accessibility = false;
};

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Brings everything up; false with failure() telling what did not come up.
  // A machine without one of the tools the session runs starts nothing and
  // names the tool in missing_tool().
  bool start(const SessionOptions& options = {});
  // Ends the program and starts it again as start() did, with its folders,
  // keyring and display kept; `while_stopped` runs with the session folder
  // in between (to swap the store, say). False with failure() set.
  bool restart(const std::function<void(const std::filesystem::path&)>& while_stopped = {});
  // Ends the WebDriver session and every process started; removes the
  // folder unless `keep_dir` (the bus's and the runtime folder go always).
  void stop(bool keep_dir = false);
  const std::string& failure() const { return failure_; }
  // The tool this machine lacks (and its package), when that stopped the
  // start; the one reason a suite may skip. Anything else that did not come
  // up is a failure.
  const std::string& missing_tool() const { return missing_tool_; }

  // Files `key` in the session's Secret Service as the program's stored
  // AI-service key, as a save from the settings leaves it; false with
  // failure() set.
  bool store_api_key(const std::string& key);

  // Takes the main window out of its maximised state and gives its page a
  // viewport of `width` x `height`; empty when done, else what went wrong.
  std::string resize_main_window(int width, int height);

  // "export DISPLAY=:N; " for shell commands against the display.
  std::string xenv() const { return "export DISPLAY=" + display + "; "; }

  std::filesystem::path dir;  // the session's folder: home, data, config, cache, work
  std::filesystem::path run;  // its XDG_RUNTIME_DIR
  std::filesystem::path bin;  // the build folder holding tessaryn
  std::string display;
  std::string bus;
  std::vector<std::string> env;  // of the program, without its inspector setting
  Process xvfb, openbox, dbus, a11y, keyring, app, driver;
  std::filesystem::path app_log;
  std::unique_ptr<WebDriver> wd;

 private:
  bool start_keyring();
  bool start_accessibility();
  // Whether `name` has an owner on the session's bus, asked without
  // activating it: a service started by the bus would not be ours to stop.
  bool bus_name_owned(const std::string& name);
  // The program, the driver and a WebDriver session on its loaded page.
  bool start_app();
  void stop_app();

  SessionOptions options_;
  // The bus's socket and the runtime folder.
  std::unique_ptr<tessaryn::testing::SocketDir> sockets_;
  std::string failure_;
  std::string missing_tool_;
};

class WebDriver {
 public:
  explicit WebDriver(int port);
  ~WebDriver();
  bool ready();
  bool new_session();
  void delete_session();
  // How long a script may run before the driver gives up on it (30 s by
  // default); the client waits as long for the answer.
  bool set_script_timeout(std::chrono::milliseconds timeout);
  // POST /session/{id}/<path> -> value (an error object when it failed)
  nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  // Clicks the first element the CSS selector finds; false when there is none
  // or the click is refused.
  bool click(const std::string& css);
  // GET /session/{id}/<path> -> value
  nlohmann::json get(const std::string& path);
  // The value a script returns; `async` scripts call the last argument.
  nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
  nlohmann::json execute_async(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // {ok, value} or {ok: false, error} of window.__TESSARYN__.invoke(cmd, args).
  nlohmann::json invoke(const std::string& cmd, nlohmann::json args = nlohmann::json::object());

  // The id of the first element the XPath finds; empty when none. The
  // calls below take such ids.
  std::string find(const std::string& xpath);
  bool click_element(const std::string& element);
  // Types `text` into an element (WebDriver key codes allowed).
  bool type(const std::string& element, const std::string& text);
  nlohmann::json property(const std::string& element, const std::string& name);
  // The window's picture as PNG bytes, empty when none came.
  std::string screenshot_png();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What of the page does not fit its box, as texts: for each element that
// the CSS selector `boxes` finds, the box itself when its content is wider
// or taller than it, and each of its descendants matching `parts` that
// reaches outside it. Empty when everything fits.
nlohmann::json spilled(WebDriver& wd, const std::string& boxes, const std::string& parts);

// How many lines the text of the element that `css` finds is laid out on
// (0 when there is no such element).
int text_lines(WebDriver& wd, const std::string& css);

// Reads the program's message window titled `title` on the session's
// accessibility bus (SessionOptions::accessibility) and closes it with its
// Close button. `closed` once it went; `shown` holds its texts, a line each,
// or what went wrong.
struct MessageWindow {
  bool closed = false;
  std::string shown;
};
MessageWindow close_message_window(const Session& session, const std::string& title);

// The program's stored documents by path (get_documents); empty when the
// call failed.
std::map<std::string, nlohmann::json> documents_by_path(WebDriver& wd);
// Whether each path has a completed document.
bool all_completed(WebDriver& wd, const std::vector<std::filesystem::path>& paths);
// Nothing queued for ingestion or being processed.
bool ingestion_idle(WebDriver& wd);

}  // namespace e2e
