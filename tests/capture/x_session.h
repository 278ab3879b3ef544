// An X server of the test's own (Xvfb with openbox on a free display) and
// xterm windows on it, so no other test's windows come in front. DISPLAY
// points at it while the session lives.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace tessaryn::testing {

class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Empty when the server and the window manager came up.
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  // The X server's process (tests stop and continue it).
  pid_t server_pid() const { return xvfb_pid_; }

  struct Term {
    pid_t pid = -1;
    std::uint32_t window = 0;
  };
  // An xterm titled `title` (extra arguments after -T TITLE), managed and
  // in front once this returns; pid -1 when it did not appear.
  Term open_xterm(const std::string& title, const std::vector<std::string>& extra = {},
                  const std::string& program = "xterm");
  void close(const Term& t);
  void close_all();

  // xdotool, waiting for the change to happen.
  void activate(std::uint32_t window);
  void minimize(std::uint32_t window);
  void move(std::uint32_t window, int x, int y);
  // Always on top (_NET_WM_STATE_ABOVE), as the window manager confirms.
  void keep_above(std::uint32_t window);

  // A window of this process (the program's own, as the capture sees it).
  std::uint32_t create_own_window(const std::string& title);
  void destroy_own_window(std::uint32_t window);
  // Replaces (or, with `type` empty, removes) a text property of an own window.
  void set_text_property(std::uint32_t window, const char* name, const char* type, const std::string& bytes);
  // Replaces a CARDINAL property of an own window with one value.
  void set_cardinal(std::uint32_t window, const char* name, std::uint32_t value);

  std::optional<std::uint32_t> active_window();
  std::vector<std::uint32_t> client_list();

 private:
  std::uint32_t atom(const char* name);
  // A property of 32-bit values (windows, cardinals); empty when unset.
  std::vector<std::uint32_t> numbers(std::uint32_t window, const char* name, std::uint32_t type);
  std::optional<std::string> old_display_;
  std::string display_;
  std::string failure_;
  e2e::Process xvfb_;
  e2e::Process openbox_;
  std::map<pid_t, std::unique_ptr<e2e::Process>> terms_;
  pid_t xvfb_pid_ = -1;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace tessaryn::testing
