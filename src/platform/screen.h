// The X11 desktop as the screen capture sees it: top-level windows with their
// titles and owning processes (EWMH and the X-Resource extension), the
// monitors (RandR) and grabs of screen areas as RGBA images (get_image, over
// MIT-SHM where the server offers it). Every failure is an AppError of the
// Other kind whose message is the facility's own text; callers add theirs.
//
//   TRY_ASSIGN(screen, platform::Screen::open());
//   TRY_ASSIGN(windows, screen->list_windows());
//   TRY_ASSIGN(image, screen->capture_window(windows.front()));
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/result.h"

namespace tessaryn::platform {

// An area in root-window coordinates.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Rect&) const = default;
};

// Rows of 8-bit red, green, blue, alpha pixels without padding; alpha is 255.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// One window the window manager manages (a member of its client list).
struct WindowEntry {
  std::uint32_t id = 0;  // the client window's X id
  // _NET_WM_NAME, else WM_NAME; invalid UTF-8 replaced by U+FFFD.
  std::string title;
  // The desktop entry's Name when _GTK_APPLICATION_ID names one, else the
  // WM_CLASS class, else the process name; empty when none is known.
  std::string app_name;
  // From the X-Resource extension, else _NET_WM_PID.
  std::optional<std::uint32_t> pid;
  // Iconified (_NET_WM_STATE_HIDDEN) or not shown (another desktop): a grab
  // of its area would show other windows.
  bool minimized = false;
  // Owned by this process.
  bool own = false;
  // With the window manager's frame, in root coordinates, not clipped.
  Rect rect;
};

struct Monitor {
  std::string name;
  Rect rect;
  bool primary = false;
};

class Screen {
 public:
  // Connects to $DISPLAY. Fails when it is unset or cannot be reached.
  static Result<std::unique_ptr<Screen>> open();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The root window's size.
  Rect root_rect() const;

  // _NET_ACTIVE_WINDOW; nothing when it is unset, 0 or a window that has gone.
  std::optional<std::uint32_t> active_window();

  // The managed windows, topmost first (_NET_CLIENT_LIST_STACKING reversed,
  // else _NET_CLIENT_LIST). Fails only when the root cannot be read; a
  // window that vanishes while it is read is left out.
  Result<std::vector<WindowEntry>> list_windows();
  // One window's entry; nothing when it no longer exists.
  std::optional<WindowEntry> window(std::uint32_t id);

  // The window's current area clipped to the screen, taken from the root
  // window, with every part that a window stacked above it covers painted
  // black: the picture holds this window only. Fails when the window is
  // gone, minimized, entirely off-screen or entirely covered.
  Result<RgbaImage> capture_window(std::uint32_t id);

  // The RandR monitors, the primary first; the whole root as one monitor
  // when RandR reports none.
  Result<std::vector<Monitor>> list_monitors();
  // The monitor's area clipped to the screen.
  Result<RgbaImage> capture_monitor(const Monitor& monitor);
  // Any area of the root window, clipped to the screen.
  Result<RgbaImage> capture_area(const Rect& area);

 private:
  struct Impl;
  explicit Screen(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Base name of the process's executable (/proc/PID/exe without a
// " (deleted)" suffix, else /proc/PID/comm); nothing when neither can be
// read. Invalid UTF-8 is replaced by U+FFFD.
std::optional<std::string> process_name(std::uint32_t pid);

// Writes the image as an 8-bit RGBA PNG to an open stream (not closed here).
Status write_png(std::FILE* out, const RgbaImage& image);

}  // namespace tessaryn::platform
