#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/x_display_lock.h"
#include "util/base64.h"

namespace e2e {

namespace fs = std::filesystem;

bool Process::start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
                    const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = log.empty() ? std::string("/dev/null") : log.string();
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  int rc = posix_spawnp(&pid_, a[0].c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) pid_ = -1;
  status_.reset();
  return rc == 0;
}

bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return status_;
}

void Process::stop() {
  if (pid_ <= 0) return;
  if (running()) {
    kill(-pid_, SIGTERM);
    if (!wait_for(std::chrono::seconds(5))) {
      kill(-pid_, SIGKILL);
      wait_for(std::chrono::seconds(5));
    }
  }
  // Whatever else it started in its group.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path put_store(const fs::path& session_dir, const fs::path& store) {
  const fs::path data = session_dir / "data" / "com.tessaryn.app";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(data / (std::string("tessaryn.db") + suffix));
  fs::create_directories(data);
  fs::copy_file(store, data / "tessaryn.db");
  return data / "tessaryn.db";
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// NAME=value entries of `extra` replace those of `env` with the same name.
void merge_env(std::vector<std::string>& env, const std::vector<std::string>& extra) {
  for (const auto& kv : extra) {
    std::string name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (kv.find('=') != std::string::npos) env.push_back(kv);
  }
}

// The sanitiser's options of the test, with the suppressions of the web
// view's own libraries added.
std::string ubsan_options() {
  std::string options = env_or("UBSAN_OPTIONS", "print_stacktrace=1");
  const char* source = std::getenv("TESSARYN_SOURCE_DIR");
  if (source && options.find("suppressions=") == std::string::npos)
    options += ":suppressions=" + (fs::path(source) / "tests" / "e2e" / "ubsan.supp").string();
  return options;
}

// An executable `name` in one of PATH's folders.
bool on_path(const std::string& name) {
  std::stringstream dirs(env_or("PATH", "/usr/bin:/bin"));
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
  return false;
}

constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

// The first tool of the session this machine lacks, with the package that
// brings it; empty when all are there.
std::string first_missing_tool(bool secret_service, bool accessibility) {
  if (accessibility) {
    if (::access(kBusLauncher, X_OK) != 0)
      return std::string(kBusLauncher) + " (package at-spi2-core) is not installed";
    if (capture(std::string(kSystemPython) +
                " -c \"import gi; gi.require_version('Atspi', '2.0')\" 2>/dev/null && echo ok")
            .empty())
      return "the AT-SPI bindings of python3 (packages python3-gi, gir1.2-atspi-2.0) are not installed";
  }
  struct Tool {
    const char* name;
    const char* package;
    bool needed;
  };
  const Tool tools[] = {
      {"Xvfb", "xvfb", true},
      {"dbus-daemon", "dbus-bin", true},
      {"openbox", "openbox", true},
      {"xdotool", "xdotool", true},
      {"xprop", "x11-utils", true},
      {"WebKitWebDriver", "webkit2gtk-driver", true},
      {"gnome-keyring-daemon", "gnome-keyring", secret_service},
      {"secret-tool", "libsecret-tools", secret_service},
  };
  for (const auto& t : tools)
    if (t.needed && !on_path(t.name)) return std::string(t.name) + " (package " + t.package + ") is not installed";
  return {};
}

}  // namespace

Session::~Session() { stop(true); }

bool Session::start(const SessionOptions& options) {
  using namespace std::chrono_literals;
  options_ = options;
  failure_.clear();
  missing_tool_ = first_missing_tool(options.secret_service || options.api_key, options.accessibility);
  if (!missing_tool_.empty()) {
    failure_ = missing_tool_;
    return false;
  }
  auto failed = [&](std::string why) {
    failure_ = std::move(why);
    return false;
  };
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return failed("no session folder");
  dir = tmpl;
  bin = fs::path(env_or("TESSARYN_BINARY_DIR", "."));
  for (const char* d : {"home", "data", "config", "cache", "work", "tmp"}) fs::create_directories(dir / d);
  // The bus and the runtime folder hold sockets, whose paths have a length
  // limit the session folder (below the build) may not keep to.
  sockets_ = std::make_unique<tessaryn::testing::SocketDir>("tessaryn-e2e");
  run = sockets_->path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);

  // A display nobody holds, picked by the server itself, which writes the
  // number once it accepts clients. Under many servers starting and ending
  // at once a new one can still lose its socket to one ending on the same
  // number; openbox then cannot connect, and a fresh server is tried.
  const fs::path display_file = dir / "display";
  auto written = [&] {
    const std::string text = read_text(display_file);
    return !text.empty() && text.back() == '\n';
  };
  const std::string path_env = "PATH=" + env_or("PATH", "/usr/bin:/bin");
  auto start_display = [&]() -> std::string {
    {
      tessaryn::testing::XDisplayStartLock turn;
      if (!xvfb.start({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>\"$0\"",
                       display_file.string()},
                      {path_env}, dir / "xvfb.log"))
        return "Xvfb did not start";
      if (!wait_until([&] { return !xvfb.running() || written(); }, 60s) || !written())
        return "Xvfb display did not come up: " + read_text(dir / "xvfb.log");
    }
    display = ":" + read_text(display_file).substr(0, read_text(display_file).size() - 1);
    // The window manager manages the screen once it has named its check
    // window on the root: windows mapped before that get no frame or focus.
    const std::string wm_check = "DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
    if (!openbox.start({"openbox"}, {path_env, "DISPLAY=" + display}, dir / "openbox.log") ||
        !wait_until([&] { return !openbox.running() || capture(wm_check).find("window id #") != std::string::npos; },
                    60s) ||
        !openbox.running())
      return "openbox did not come up on " + display + ": " + read_text(dir / "openbox.log") +
             (xvfb.running() ? "Xvfb runs: " : "Xvfb ended: ") + read_text(dir / "xvfb.log");
    return "";
  };
  std::string no_display;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      openbox.stop();
      xvfb.stop();
      fs::remove(display_file);
    }
    no_display = start_display();
    if (no_display.empty()) break;
  }
  if (!no_display.empty()) return failed(no_display);
  const std::vector<std::string> base = {path_env, "DISPLAY=" + display};
  const fs::path bus_socket = sockets_->path() / "bus";
  bus = "unix:path=" + bus_socket.string();
  if (!dbus.start({"dbus-daemon", "--session", "--nofork", "--address=" + bus}, base) ||
      !wait_until([&] { return !dbus.running() || fs::exists(bus_socket); }, 60s) || !dbus.running())
    return failed("the session bus did not come up");

  env = base;
  for (std::string v : {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                        "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
                        "XDG_RUNTIME_DIR=" + run.string(), "TMPDIR=" + (dir / "tmp").string(),
                        "DBUS_SESSION_BUS_ADDRESS=" + bus, std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"),
                        std::string("WEBKIT_DISABLE_COMPOSITING_MODE=1"), std::string("NO_COLOR=1"),
                        "ASAN_OPTIONS=" + env_or("ASAN_OPTIONS", "detect_leaks=0"), "UBSAN_OPTIONS=" + ubsan_options()})
    env.push_back(v);
  // Without an accessibility bus of ours GTK would have the session's bus
  // start one. With it, the page stays off it (an empty address keeps the
  // web process from joining): only the program's own dialogs are read
  // there, and the page's tree would be built on every change for nothing.
  if (!options.accessibility)
    env.push_back("NO_AT_BRIDGE=1");
  else
    env.push_back("WEBKIT_A11Y_BUS_ADDRESS=");
  merge_env(env, options.extra_env);
  if (options.accessibility && !start_accessibility()) return false;
  if (options.secret_service || options.api_key) {
    if (!start_keyring()) return false;
    if (options.api_key && !store_api_key(*options.api_key)) return false;
  }
  if (options.before_start) options.before_start(dir);
  return start_app();
}

bool Session::start_keyring() {
  // Unlocked with an empty password: an empty line (not an empty stdin)
  // creates the login keyring without asking a prompter. Its keyrings live
  // in a folder of this session only.
  std::vector<std::string> kenv = env;
  merge_env(kenv, {"XDG_DATA_HOME=" + (dir / "keyring").string()});
  if (!keyring.start(
          {"sh", "-c", "printf '\\n' | exec gnome-keyring-daemon --foreground --unlock --components=secrets"}, kenv,
          dir / "keyring.log")) {
    failure_ = "gnome-keyring-daemon did not start";
    return false;
  }
  if (!wait_until([&] { return bus_name_owned("org.freedesktop.secrets"); }, std::chrono::seconds(20))) {
    failure_ = "no Secret Service on the session's bus: " + read_text(dir / "keyring.log");
    return false;
  }
  return true;
}

bool Session::start_accessibility() {
  // The launcher runs the accessibility bus and names it on the session's
  // bus, where the program's toolkit looks for it.
  if (!a11y.start({kBusLauncher, "--launch-immediately"}, env, dir / "a11y.log")) {
    failure_ = "at-spi-bus-launcher did not start";
    return false;
  }
  if (!wait_until([&] { return !a11y.running() || bus_name_owned("org.a11y.Bus"); }, std::chrono::seconds(20)) ||
      !a11y.running()) {
    failure_ = "no accessibility bus on the session's bus: " + read_text(dir / "a11y.log");
    return false;
  }
  return true;
}

bool Session::bus_name_owned(const std::string& name) {
  const std::string ask = "DBUS_SESSION_BUS_ADDRESS='" + bus +
                          "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                          "org.freedesktop.DBus.NameHasOwner string:" +
                          name + " 2>/dev/null";
  return capture(ask).find("boolean true") != std::string::npos;
}

bool Session::store_api_key(const std::string& key) {
  // The key goes in on stdin from a file of the session, never on a
  // command line.
  const fs::path input = dir / "key-input";
  std::ofstream(input) << key;
  const std::string attrs = "xdg:schema com.tessaryn.app.ApiKey entry gemini_api_key";
  Process store, lookup;
  const fs::path log = dir / "secret-tool.log";
  bool ok = store.start({"sh", "-c",
                         "exec secret-tool store --label='Tessaryn API key' " + attrs + " < '" + input.string() + "'"},
                        env, log) &&
            store.wait_for(std::chrono::seconds(15)) == 0;
  fs::remove(input);
  // Read back, so a keyring that took the call but holds nothing is seen here.
  const fs::path found = dir / "key-found";
  ok = ok && lookup.start({"sh", "-c", "exec secret-tool lookup " + attrs + " > '" + found.string() + "'"}, env, log) &&
       lookup.wait_for(std::chrono::seconds(15)) == 0 && read_text(found) == key;
  fs::remove(found);
  if (!ok) failure_ = "the key was not stored: " + read_text(log);
  return ok;
}

std::string Session::resize_main_window(int width, int height) {
  using namespace std::chrono_literals;
  auto viewport = [&] { return wd->execute("return [window.innerWidth, window.innerHeight];"); };
  const nlohmann::json want = {width, height};
  // A maximised window keeps its size against a resize.
  auto maximised = [&] {
    const nlohmann::json all = wd->invoke("automation_windows")["value"];
    for (const auto& w : all)
      if (w["label"] == "main") return w["maximized"] == true;
    return true;
  };
  if (wd->invoke("automation_unmaximize", {{"label", "main"}})["ok"] != true ||
      !wait_until([&] { return !maximised(); }, 10s))
    return "the main window stayed maximised";
  std::string win = capture(xenv() + "xdotool search --onlyvisible --name '^Tessaryn$' | head -1");
  win.erase(win.find_last_not_of('\n') + 1);
  if (win.empty()) return "no main window on the display";
  capture(xenv() + "xdotool windowsize " + win + " " + std::to_string(width) + " " + std::to_string(height));
  if (!wait_until([&] { return viewport() == want; }, 10s))
    return "the page's viewport is " + viewport().dump() + ", not " + want.dump();
  return "";
}

bool Session::start_app() {
  using namespace std::chrono_literals;
  int inspector = free_port();
  std::vector<std::string> app_env = env;
  app_env.push_back("WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector));
  app_log = dir / "tessaryn.log";
  // A restart reads the log from its own start on.
  const std::size_t from = read_text(app_log).size();
  if (!app.start({(bin / "tessaryn").string(), "--automation"}, app_env, app_log, dir / "work")) {
    failure_ = "tessaryn did not start";
    return false;
  }
  // A start that failed may still be showing its error window.
  auto failed = [&] { return read_text(app_log).find("Fatal: ", from) != std::string::npos || !app.running(); };
  if (!wait_until(
          [&] {
            return read_text(app_log).find("Tessaryn initialized successfully", from) != std::string::npos || failed();
          },
          60s) ||
      failed()) {
    failure_ = "tessaryn did not initialise:\n" + read_text(app_log).substr(from);
    return false;
  }
  int port = free_port();
  driver.start({"WebKitWebDriver", "--port=" + std::to_string(port), "--target=127.0.0.1:" + std::to_string(inspector)},
               env, dir / "webdriver.log");
  wd = std::make_unique<WebDriver>(port);
  if (!wait_until([&] { return wd->ready(); }, 20s)) {
    failure_ = "WebKitWebDriver did not answer";
    return false;
  }
  if (!wait_until([&] { return wd->new_session(); }, 30s)) {
    failure_ = "no WebDriver session: " + read_text(dir / "webdriver.log");
    return false;
  }
  // The page and its bridge are there.
  if (!wait_until(
          [&] { return wd->execute("return document.readyState === 'complete' && !!window.__TESSARYN__;") == true; },
          30s)) {
    failure_ = "the page did not load";
    return false;
  }
  return true;
}

void Session::stop_app() {
  if (wd) wd->delete_session();
  wd.reset();
  driver.stop();
  app.stop();
}

bool Session::restart(const std::function<void(const fs::path&)>& while_stopped) {
  if (dir.empty()) return false;
  stop_app();
  failure_.clear();
  if (while_stopped) while_stopped(dir);
  return start_app();
}

void Session::stop(bool keep_dir) {
  stop_app();
  keyring.stop();
  a11y.stop();
  openbox.stop();
  dbus.stop();
  xvfb.stop();
  if (!keep_dir && !dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  dir.clear();
  sockets_.reset();
  run.clear();
}

// How long the client waits for any answer. Typing goes key by key through
// the page, about half a second a key on a loaded machine, so a question of
// sixty characters alone may take most of a minute.
constexpr std::chrono::seconds kReadTimeout{240};

struct WebDriver::Impl {
  httplib::Client client;
  std::string session;
  explicit Impl(int port) : client("127.0.0.1", port) {
    client.set_read_timeout(kReadTimeout);
    client.set_connection_timeout(5, 0);
  }
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    auto r = client.Post(path, body.dump(), "application/json");
    if (!r) return {{"error", "no answer"}};
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_discarded() ? nlohmann::json{{"error", r->body}} : j;
  }
};

WebDriver::WebDriver(int port) : impl_(std::make_unique<Impl>(port)) {}
WebDriver::~WebDriver() = default;

bool WebDriver::ready() {
  auto r = impl_->client.Get("/status");
  return r && r->status == 200;
}

bool WebDriver::new_session() {
  nlohmann::json caps = {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}};
  auto j = impl_->post("/session", caps);
  if (!j.contains("value") || !j["value"].is_object() || !j["value"].contains("sessionId")) return false;
  impl_->session = j["value"]["sessionId"].get<std::string>();
  return true;
}

void WebDriver::delete_session() {
  if (impl_->session.empty()) return;
  impl_->client.Delete("/session/" + impl_->session);
  impl_->session.clear();
}

bool WebDriver::set_script_timeout(std::chrono::milliseconds timeout) {
  auto j = impl_->post("/session/" + impl_->session + "/timeouts", {{"script", timeout.count()}});
  impl_->client.set_read_timeout(std::max<std::chrono::seconds>(
      kReadTimeout, std::chrono::duration_cast<std::chrono::seconds>(timeout) + std::chrono::seconds(60)));
  return j.contains("value") && j["value"].is_null();
}

nlohmann::json WebDriver::post(const std::string& path, const nlohmann::json& body) {
  auto j = impl_->post("/session/" + impl_->session + "/" + path, body);
  return j.value("value", j);
}

bool WebDriver::click(const std::string& css) {
  auto found = post("element", {{"using", "css selector"}, {"value", css}});
  if (!found.is_object() || found.empty() || found.contains("error")) return false;
  std::string id = found.begin().value().get<std::string>();
  auto r = post("element/" + id + "/click");
  return r.is_null();
}

nlohmann::json WebDriver::get(const std::string& path) {
  auto r = impl_->client.Get("/session/" + impl_->session + "/" + path);
  if (!r) return nullptr;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j.value("value", nlohmann::json(nullptr));
}

nlohmann::json WebDriver::execute(const std::string& script, nlohmann::json args) {
  auto j = impl_->post("/session/" + impl_->session + "/execute/sync", {{"script", script}, {"args", args}});
  return j.value("value", nlohmann::json(nullptr));
}

nlohmann::json WebDriver::execute_async(const std::string& script, nlohmann::json args) {
  auto j = impl_->post("/session/" + impl_->session + "/execute/async", {{"script", script}, {"args", args}});
  return j.value("value", nlohmann::json(nullptr));
}

std::string WebDriver::find(const std::string& xpath) {
  auto j = post("element", {{"using", "xpath"}, {"value", xpath}});
  if (!j.is_object()) return {};
  for (const auto& [k, v] : j.items())
    if (k.rfind("element-", 0) == 0 && v.is_string()) return v.get<std::string>();
  return {};
}

bool WebDriver::click_element(const std::string& element) { return post("element/" + element + "/click").is_null(); }

bool WebDriver::type(const std::string& element, const std::string& text) {
  return post("element/" + element + "/value", {{"text", text}}).is_null();
}

nlohmann::json WebDriver::property(const std::string& element, const std::string& name) {
  return get("element/" + element + "/property/" + name);
}

std::string WebDriver::screenshot_png() {
  auto v = get("screenshot");
  if (!v.is_string()) return {};
  return tessaryn::base64_decode(v.get<std::string>()).value_or(std::string());
}

nlohmann::json WebDriver::invoke(const std::string& cmd, nlohmann::json args) {
  return execute_async(
      "var cb = arguments[arguments.length - 1];"
      "window.__TESSARYN__.invoke(arguments[0], arguments[1]).then("
      "  function (v) { cb({ ok: true, value: v === undefined ? null : v }); },"
      "  function (e) { cb({ ok: false, error: e }); });",
      nlohmann::json::array({cmd, args}));
}

nlohmann::json spilled(WebDriver& wd, const std::string& boxes, const std::string& parts) {
  return wd.execute(R"js(
var found = document.querySelectorAll(arguments[0]), parts = arguments[1], out = [];
if (!found.length) return ['nothing at ' + arguments[0]];
function name(e) {
  var label = e.getAttribute('aria-label') || e.getAttribute('title') || e.textContent.trim().slice(0, 40);
  return e.tagName.toLowerCase() + ' "' + label + '"';
}
found.forEach(function (box) {
  var b = box.getBoundingClientRect();
  if (box.scrollWidth > box.clientWidth || box.scrollHeight > box.clientHeight)
    out.push(name(box) + ' holds ' + box.scrollWidth + 'x' + box.scrollHeight + ' in ' +
             box.clientWidth + 'x' + box.clientHeight);
  box.querySelectorAll(parts).forEach(function (e) {
    var r = e.getBoundingClientRect();
    if (r.left < b.left - 0.5 || r.top < b.top - 0.5 || r.right > b.right + 0.5 || r.bottom > b.bottom + 0.5)
      out.push(name(e) + ' at ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',') + ' outside ' +
               name(box) + ' at ' + [b.left, b.top, b.right, b.bottom].map(Math.round).join(','));
  });
});
return out;
)js",
                    nlohmann::json::array({boxes, parts}));
}

int text_lines(WebDriver& wd, const std::string& css) {
  // One rectangle per line box the text runs through.
  nlohmann::json n = wd.execute(
      "var e = document.querySelector(arguments[0]); if (!e) return 0;"
      "var r = document.createRange(); r.selectNodeContents(e);"
      "var tops = {}; Array.prototype.forEach.call(r.getClientRects(), function (x) {"
      "  if (x.width > 0) tops[Math.round(x.top)] = true; });"
      "return Object.keys(tops).length;",
      nlohmann::json::array({css}));
  return n.is_number_integer() ? n.get<int>() : 0;
}

MessageWindow close_message_window(const Session& session, const std::string& title) {
  const char* source = std::getenv("TESSARYN_SOURCE_DIR");
  if (source == nullptr) return {false, "TESSARYN_SOURCE_DIR is not set"};
  const fs::path log = session.dir / "message-window.log";
  const std::size_t from = read_text(log).size();
  Process answer;
  if (!answer.start({kSystemPython, (fs::path(source) / "tests" / "e2e" / "message_dialog.py").string(), title},
                    session.env, log))
    return {false, "the message window's reader did not start"};
  // The script gives up by itself after a minute of looking.
  const std::optional<int> rc = answer.wait_for(std::chrono::seconds(150));
  return {rc == 0, read_text(log).substr(from)};
}

std::map<std::string, nlohmann::json> documents_by_path(WebDriver& wd) {
  std::map<std::string, nlohmann::json> out;
  nlohmann::json r = wd.invoke("get_documents");
  if (r["ok"] != true) return out;
  for (const auto& d : r["value"]) out[d["file_path"].get<std::string>()] = d;
  return out;
}

bool all_completed(WebDriver& wd, const std::vector<fs::path>& paths) {
  auto docs = documents_by_path(wd);
  for (const auto& p : paths) {
    auto it = docs.find(p.string());
    if (it == docs.end() || it->second["status"] != "completed") return false;
  }
  return true;
}

bool ingestion_idle(WebDriver& wd) {
  nlohmann::json q = wd.invoke("get_ingestion_queue");
  return q["ok"] == true && q["value"]["queue_length"] == 0 && q["value"]["is_processing"] == false;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

HeldStore::HeldStore(fs::path store, fs::path dir, std::vector<std::string> env)
    : store_(std::move(store)), dir_(std::move(dir)), env_(std::move(env)) {}

HeldStore::~HeldStore() {
  if (held_) release();
}

bool HeldStore::hold() {
  const fs::path held = dir_ / "held", release = dir_ / "release";
  fs::remove(held);
  fs::remove(release);
  // Its own wait for the lock is longer than the program's, so it gets it
  // between two of the program's writes.
  std::ofstream(dir_ / "hold.sql") << ".timeout 30000\nBEGIN IMMEDIATE;\n.shell touch " << shell_quote(held.string())
                                   << "\n.shell while [ ! -e " << shell_quote(release.string())
                                   << " ]; do sleep 0.05; done\nCOMMIT;\n";
  if (!tool_.start({"sh", "-c",
                    "exec sqlite3 " + shell_quote(store_.string()) + " < " + shell_quote((dir_ / "hold.sql").string())},
                   env_, dir_ / "sqlite3.log"))
    return false;
  held_ = true;
  wait_until([&] { return fs::exists(held) || !tool_.running(); }, std::chrono::seconds(60));
  return fs::exists(held);
}

std::optional<int> HeldStore::release() {
  held_ = false;
  std::ofstream{dir_ / "release"};
  return tool_.wait_for(std::chrono::seconds(30));
}

std::string HeldStore::log() const { return read_text(dir_ / "sqlite3.log"); }

SmallFileSystem::SmallFileSystem(fs::path where, int megabytes) : where_(std::move(where)) {
  fs::create_directories(where_);
  // In a mount namespace of this thread's own, which the processes it starts
  // from now on share: the mount goes with them however the test ends, and
  // nothing else on the machine sees it.
  const std::string size = "size=" + std::to_string(megabytes) + "m";
  const char* step = nullptr;
  if (::unshare(CLONE_NEWNS) != 0) {
    step = "unshare(CLONE_NEWNS)";
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    step = "making the mounts private";
  } else if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
    step = "mounting a tmpfs";
  }
  if (step != nullptr) {
    failure_ = std::string(step) + " failed (root is needed): " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  // Lazily: a program that still has a file open there lets go later.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::fill() {
  const fs::path filler = where_ / "filler";
  capture("dd if=/dev/zero of=" + shell_quote(filler.string()) + " bs=64k 2>/dev/null; dd if=/dev/zero of=" +
          shell_quote((where_ / "filler-tail").string()) + " bs=512 2>/dev/null");
  std::error_code ec;
  return fs::space(where_, ec).available == 0 && !ec;
}

void SmallFileSystem::free() {
  fs::remove(where_ / "filler");
  fs::remove(where_ / "filler-tail");
}

}  // namespace e2e
