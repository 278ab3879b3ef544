// The tray icon: an AppIndicator with a menu. AppIndicator takes its icon as
// a file, so the image is written as a PNG first; it reports no clicks of its
// own, only menu choices and a secondary activation (middle click) bound to
// one of the menu items.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "error/result.h"
#include "framework/context.h"

namespace tessaryn::framework {

class App;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayConfig {
  std::string id;  // empty: made from the application identifier
  config::Icon icon;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::string secondary_activation;  // id of the item a middle click chooses
  std::function<void(App&, const std::string& item_id)> on_menu;
};

// Main thread. The tray lives until the process ends.
Status create_tray(App& app, TrayConfig config);

}  // namespace tessaryn::framework
