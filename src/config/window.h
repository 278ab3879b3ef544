// The window and icon records of the built-in configuration, which the
// framework takes as they are: kept apart from the rest of the context so
// that the framework needs nothing else of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaryn::config {

// One configured window. Sizes are logical pixels; unset optionals mean
// "the framework's default" (none).
struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // page of the app origin, "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// An image as the windows and the tray take it.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

}  // namespace tessaryn::config
