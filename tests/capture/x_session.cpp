#include "capture/x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/x_display_lock.h"

namespace tessaryn::testing {

using namespace std::chrono_literals;

namespace {

// Xvfb on the first free display; it writes the number it took to `fd`.
pid_t spawn_xvfb(int fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  if (fd == 3) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, 3);
  }
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr};
  ::execvp("Xvfb", const_cast<char* const*>(argv));
  ::_exit(127);
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

}  // namespace

XSession::XSession() {
  if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  std::string number;
  pid_t pid;
  {
    XDisplayStartLock turn;
    pid = spawn_xvfb(fds[1]);
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
  }
  xvfb_pid_ = pid;
  if (number.empty()) {
    failure_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  conn_ = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(conn_)) {
    failure_ = "cannot connect to " + display_;
    return;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  openbox_.start({"openbox"}, {"PATH=" + env_or("PATH", "/usr/bin:/bin"), "DISPLAY=" + display_});
  bool up = e2e::wait_until([&] { return !numbers(root_, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty(); }, 20s);
  if (!up) failure_ = "openbox did not come up";
}

XSession::~XSession() {
  close_all();
  openbox_.stop();
  if (conn_) xcb_disconnect(conn_);
  if (xvfb_pid_ > 0) {
    // Bounded, as e2e::Process::stop is: a server that does not end on
    // SIGTERM must not hold the suite until its time-out.
    ::kill(xvfb_pid_, SIGTERM);
    int st;
    if (!e2e::wait_until([&] { return ::waitpid(xvfb_pid_, &st, WNOHANG) == xvfb_pid_; }, 5s)) {
      ::kill(-xvfb_pid_, SIGKILL);
      ::waitpid(xvfb_pid_, &st, 0);
    }
  }
  if (old_display_) {
    ::setenv("DISPLAY", old_display_->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

std::uint32_t XSession::atom(const char* name) {
  auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn_, cookie, nullptr);
  std::uint32_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

std::vector<std::uint32_t> XSession::numbers(std::uint32_t window, const char* name, std::uint32_t type) {
  auto cookie = xcb_get_property(conn_, 0, window, atom(name), type, 0, 4096);
  xcb_get_property_reply_t* r = xcb_get_property_reply(conn_, cookie, nullptr);
  std::vector<std::uint32_t> out;
  if (r) {
    auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(r));
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

std::vector<std::uint32_t> XSession::client_list() { return numbers(root_, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW); }

std::optional<std::uint32_t> XSession::active_window() {
  auto v = numbers(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
  if (v.empty() || v[0] == 0) return std::nullopt;
  return v[0];
}

XSession::Term XSession::open_xterm(const std::string& title, const std::vector<std::string>& extra,
                                    const std::string& program) {
  std::vector<std::string> argv = {program, "-T", title};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto proc = std::make_unique<e2e::Process>();
  if (!proc->start(argv, {"PATH=" + env_or("PATH", "/usr/bin:/bin"), "DISPLAY=" + display_})) return {};
  Term t;
  t.pid = proc->pid();
  e2e::wait_until(
      [&] {
        for (std::uint32_t w : client_list()) {
          auto pid = numbers(w, "_NET_WM_PID", XCB_ATOM_CARDINAL);
          if (!pid.empty() && pid[0] == static_cast<std::uint32_t>(t.pid)) {
            t.window = w;
            return true;
          }
        }
        return false;
      },
      20s);
  terms_[t.pid] = std::move(proc);
  if (t.window == 0) return Term{};
  activate(t.window);
  return t;
}

void XSession::close(const Term& t) {
  auto it = terms_.find(t.pid);
  if (it == terms_.end()) return;
  it->second->stop();
  terms_.erase(it);
  e2e::wait_until(
      [&] {
        auto l = client_list();
        return std::find(l.begin(), l.end(), t.window) == l.end();
      },
      10s);
}

void XSession::close_all() {
  while (!terms_.empty()) {
    Term t{terms_.begin()->first, 0};
    close(t);
  }
}

void XSession::activate(std::uint32_t window) {
  e2e::capture("DISPLAY=" + display_ + " timeout 10 xdotool windowactivate --sync " + std::to_string(window) +
               " 2>/dev/null");
  e2e::wait_until([&] { return active_window() == window; }, 10s);
}

void XSession::minimize(std::uint32_t window) {
  e2e::capture("DISPLAY=" + display_ + " timeout 10 xdotool windowminimize --sync " + std::to_string(window) +
               " 2>/dev/null");
}

void XSession::keep_above(std::uint32_t window) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = atom("_NET_WM_STATE");
  const std::uint32_t above = atom("_NET_WM_STATE_ABOVE");
  ev.data.data32[0] = 1;  // add
  ev.data.data32[1] = above;
  ev.data.data32[3] = 1;  // from an application
  xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(conn_);
  e2e::wait_until(
      [&] {
        auto state = numbers(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        return std::find(state.begin(), state.end(), above) != state.end();
      },
      10s);
}

void XSession::move(std::uint32_t window, int x, int y) {
  e2e::capture("DISPLAY=" + display_ + " timeout 10 xdotool windowmove --sync " + std::to_string(window) + " " +
               std::to_string(x) + " " + std::to_string(y) + " 2>/dev/null");
}

std::uint32_t XSession::create_own_window(const std::string& title) {
  xcb_window_t w = xcb_generate_id(conn_);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  std::uint32_t values[] = {screen->white_pixel};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 100, 100, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(conn_, w);
  xcb_flush(conn_);
  e2e::wait_until(
      [&] {
        auto l = client_list();
        return std::find(l.begin(), l.end(), w) != l.end();
      },
      10s);
  activate(w);
  return w;
}

void XSession::set_text_property(std::uint32_t window, const char* name, const char* type, const std::string& bytes) {
  if (*type == '\0') {
    xcb_delete_property(conn_, window, atom(name));
  } else {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, atom(name), atom(type), 8,
                        static_cast<std::uint32_t>(bytes.size()), bytes.data());
  }
  // A round trip, so the change is there for the next reader.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void XSession::set_cardinal(std::uint32_t window, const char* name, std::uint32_t value) {
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, atom(name), XCB_ATOM_CARDINAL, 32, 1, &value);
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void XSession::destroy_own_window(std::uint32_t window) {
  xcb_destroy_window(conn_, window);
  xcb_flush(conn_);
  e2e::wait_until(
      [&] {
        auto l = client_list();
        return std::find(l.begin(), l.end(), window) == l.end();
      },
      10s);
}

}  // namespace tessaryn::testing
