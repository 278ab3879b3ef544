#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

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

struct WebDriver::Impl {
  httplib::Client client;
  std::string session;
  explicit Impl(int port) : client("127.0.0.1", port) {
    client.set_read_timeout(60, 0);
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

nlohmann::json WebDriver::invoke(const std::string& cmd, nlohmann::json args) {
  return execute_async(
      "var cb = arguments[arguments.length - 1];"
      "window.__TESSARYN__.invoke(arguments[0], arguments[1]).then("
      "  function (v) { cb({ ok: true, value: v === undefined ? null : v }); },"
      "  function (e) { cb({ ok: false, error: e }); });",
      nlohmann::json::array({cmd, args}));
}

nlohmann::json WebDriver::post(const std::string& path, const nlohmann::json& body) {
  auto j = impl_->post("/session/" + impl_->session + "/" + path, body);
  return j.value("value", j);
}

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_decode(const std::string& in) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    auto d = kAlphabet.find(c);
    if (d == std::string_view::npos) continue;
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

bool WebDriver::click(const std::string& css) {
  auto found = post("element", {{"using", "css selector"}, {"value", css}});
  if (!found.is_object() || found.empty() || found.contains("error")) return false;
  std::string id = found.begin().value().get<std::string>();
  auto r = post("element/" + id + "/click");
  return r.is_null();
}

bool WebDriver::send_keys(const std::string& css, const std::string& text) {
  auto found = post("element", {{"using", "css selector"}, {"value", css}});
  if (!found.is_object() || found.empty() || found.contains("error")) return false;
  std::string id = found.begin().value().get<std::string>();
  return post("element/" + id + "/value", {{"text", text}}).is_null();
}

std::string WebDriver::screenshot_png() {
  nlohmann::json v = get("screenshot");
  return v.is_string() ? base64_decode(v.get<std::string>()) : std::string();
}

std::vector<std::string> WebDriver::window_handles() {
  std::vector<std::string> out;
  nlohmann::json v = get("window/handles");
  if (v.is_array())
    for (const auto& h : v)
      if (h.is_string()) out.push_back(h.get<std::string>());
  return out;
}

std::string WebDriver::window_handle() {
  nlohmann::json v = get("window");
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool WebDriver::switch_to_window(const std::string& handle) { return post("window", {{"handle", handle}}).is_null(); }

}  // namespace e2e
