// Keyboard accelerators in the global-shortcut syntax: modifier names and one
// key name joined by "+", e.g. "Ctrl+Shift+S", "CmdOrCtrl+Alt+F9".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.h"

namespace tessaryn::framework {

enum Modifier : std::uint8_t { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct Accelerator {
  std::uint8_t modifiers = 0;
  unsigned long keysym = 0;  // X11 keysym of the key
  std::string key;           // canonical key name ("S", "F9", "Space")

  // "Ctrl+Shift+S": modifiers in a fixed order, then the key.
  std::string to_string() const;
  bool operator==(const Accelerator& o) const { return modifiers == o.modifiers && keysym == o.keysym; }
};

// Modifier and key names are matched without regard to case. Fails with a
// framework error naming the part that is not understood.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace tessaryn::framework
