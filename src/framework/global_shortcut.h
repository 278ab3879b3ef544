// System-wide keyboard shortcuts on X11: a key grab on the root window for
// the key and its modifiers, repeated with the Caps Lock and Num Lock masks
// so the locks do not hide a press.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"
#include "framework/accelerator.h"

namespace tessaryn::framework {

enum class ShortcutState { Pressed, Released };

// Called on the main thread.
using ShortcutHandler = std::function<void(const Accelerator&, ShortcutState)>;

class GlobalShortcuts {
 public:
  GlobalShortcuts() = default;
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Any thread. Fails when the text does not parse, the shortcut is ours
  // already, the display is not X11 or another program holds the grab.
  Status register_shortcut(std::string_view accelerator, ShortcutHandler handler);
  Status unregister(std::string_view accelerator);
  bool is_registered(std::string_view accelerator);

 private:
  struct Entry {
    Accelerator acc;
    unsigned keycode = 0;
    ShortcutHandler handler;
    // Between a press and the key's release: a held key repeats its press,
    // which must not count again.
    bool down = false;
  };
  Status grab_on_main(const Accelerator& acc, ShortcutHandler handler);
  static int on_x_event(void* xevent, void* event, void* self);  // GdkFilterFunc
  std::vector<Entry> entries_;                                   // main thread only
  bool filter_installed_ = false;
};

}  // namespace tessaryn::framework
