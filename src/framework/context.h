// What the framework needs to know before any window exists: identity, the
// configured windows, the page policy, the embedded assets, the command
// permissions and the default icon. Filled once at start-up by the program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/window.h"

namespace tessaryn::framework {

// One unpacked asset of the app origin.
struct Asset {
  std::string bytes;
  std::string content_type;  // empty: chosen from the key's extension
  std::string csp;           // Content-Security-Policy of an HTML answer
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<config::WindowConfig> windows;
  // Key ("/index.html") -> unpacked asset, nullopt when unknown.
  std::function<std::optional<Asset>(std::string_view key)> asset;
  // The permission check of every page call: nullopt admits it, otherwise
  // the text the call is rejected with.
  std::function<std::optional<std::string>(std::string_view command, std::string_view window_label,
                                           bool from_app_origin)>
      check_command;
  // Glob patterns of local paths the asset protocol may serve.
  std::vector<std::string> asset_scope = {"**/*"};
  config::Icon default_icon;
};

}  // namespace tessaryn::framework
