// What the framework needs to know before any window exists: identity, the
// configured windows, the page policy, the embedded assets, the command
// permissions and the default icon. Filled once at start-up by the program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::framework {

struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // relative to the app origin
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;
  bool center = false;
  bool maximized = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool focus = true;  // take the keyboard focus when shown
  bool visible = true;
};

// One unpacked asset of the app origin.
struct Asset {
  std::string bytes;
  std::string content_type;  // empty: chosen from the key's extension
  std::string csp;           // Content-Security-Policy of an HTML answer
};

// Straight RGBA, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Key ("/index.html") -> unpacked asset, nullopt when unknown.
  std::function<std::optional<Asset>(std::string_view key)> asset;
  // The permission check of every page call: nullopt admits it, otherwise
  // the text the call is rejected with.
  std::function<std::optional<std::string>(std::string_view command, std::string_view window_label,
                                           bool from_app_origin)>
      check_command;
  // Glob patterns of local paths the asset protocol may serve.
  std::vector<std::string> asset_scope = {"**/*"};
  Icon default_icon;
};

}  // namespace tessaryn::framework
