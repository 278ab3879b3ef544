#include "framework/accelerator.h"
#include "util/text.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <cctype>
#include <map>
#include <vector>

namespace tessaryn::framework {

namespace {

struct Named {
  const char* name;
  unsigned long keysym;
};

// Lower-cased key names -> canonical name and keysym.
const std::map<std::string, Named>& named_keys() {
  static const std::map<std::string, Named> keys = {
      {"space", {"Space", XK_space}},
      {"enter", {"Enter", XK_Return}},
      {"return", {"Enter", XK_Return}},
      {"tab", {"Tab", XK_Tab}},
      {"escape", {"Escape", XK_Escape}},
      {"esc", {"Escape", XK_Escape}},
      {"backspace", {"Backspace", XK_BackSpace}},
      {"delete", {"Delete", XK_Delete}},
      {"del", {"Delete", XK_Delete}},
      {"insert", {"Insert", XK_Insert}},
      {"home", {"Home", XK_Home}},
      {"end", {"End", XK_End}},
      {"pageup", {"PageUp", XK_Page_Up}},
      {"pagedown", {"PageDown", XK_Page_Down}},
      {"up", {"Up", XK_Up}},
      {"down", {"Down", XK_Down}},
      {"left", {"Left", XK_Left}},
      {"right", {"Right", XK_Right}},
      {"arrowup", {"Up", XK_Up}},
      {"arrowdown", {"Down", XK_Down}},
      {"arrowleft", {"Left", XK_Left}},
      {"arrowright", {"Right", XK_Right}},
      {"printscreen", {"PrintScreen", XK_Print}},
      {"print", {"PrintScreen", XK_Print}},
      {"pause", {"Pause", XK_Pause}},
      {"scrolllock", {"ScrollLock", XK_Scroll_Lock}},
      {"numlock", {"NumLock", XK_Num_Lock}},
      {"capslock", {"CapsLock", XK_Caps_Lock}},
      {"plus", {"Plus", XK_plus}},
      {"minus", {"Minus", XK_minus}},
      {"comma", {"Comma", XK_comma}},
      {"period", {"Period", XK_period}},
      {"slash", {"Slash", XK_slash}},
      {"backslash", {"Backslash", XK_backslash}},
      {"semicolon", {"Semicolon", XK_semicolon}},
      {"quote", {"Quote", XK_apostrophe}},
      {"backquote", {"Backquote", XK_grave}},
      {"equal", {"Equal", XK_equal}},
      {"bracketleft", {"BracketLeft", XK_bracketleft}},
      {"bracketright", {"BracketRight", XK_bracketright}},
  };
  return keys;
}

bool parse_key(std::string_view raw, Accelerator& acc) {
  std::string key(ascii_trim(raw));
  std::string low = ascii_lower(key);
  // "KeyS" and "Digit5" are the page's KeyboardEvent.code forms.
  if (low.size() == 4 && low.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(low[3])))
    low = low.substr(3);
  if (low.size() == 6 && low.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(low[5])))
    low = low.substr(5);
  if (low.size() == 1) {
    char c = low[0];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      acc.keysym = XK_a + static_cast<unsigned long>(c - 'a');
      acc.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      return true;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      acc.keysym = XK_0 + static_cast<unsigned long>(c - '0');
      acc.key = low;
      return true;
    }
    static const std::map<char, Named> punct = {
        {'-', {"Minus", XK_minus}},
        {'=', {"Equal", XK_equal}},
        {',', {"Comma", XK_comma}},
        {'.', {"Period", XK_period}},
        {'/', {"Slash", XK_slash}},
        {';', {"Semicolon", XK_semicolon}},
        {'\'', {"Quote", XK_apostrophe}},
        {'`', {"Backquote", XK_grave}},
        {'[', {"BracketLeft", XK_bracketleft}},
        {']', {"BracketRight", XK_bracketright}},
        {'\\', {"Backslash", XK_backslash}},
    };
    auto it = punct.find(c);
    if (it == punct.end()) return false;
    acc.keysym = it->second.keysym;
    acc.key = it->second.name;
    return true;
  }
  if (low.size() >= 2 && low[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < low.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(low[i]))) return false;
      n = n * 10 + (low[i] - '0');
      if (n > 24) return false;
    }
    if (n < 1 || low[1] == '0') return false;
    acc.keysym = XK_F1 + static_cast<unsigned long>(n - 1);
    acc.key = "F" + std::to_string(n);
    return true;
  }
  auto it = named_keys().find(low);
  if (it == named_keys().end()) return false;
  acc.keysym = it->second.keysym;
  acc.key = it->second.name;
  return true;
}

}  // namespace

std::string Accelerator::to_string() const {
  std::string out;
  if (modifiers & kCtrl) out += "Ctrl+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kShift) out += "Shift+";
  if (modifiers & kSuper) out += "Super+";
  return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (ascii_trim(text).empty()) return AppError::framework("empty shortcut");
  std::vector<std::string> parts;
  std::string_view rest = text;
  while (true) {
    auto plus = rest.find('+');
    if (plus == std::string_view::npos) {
      parts.emplace_back(rest);
      break;
    }
    // "Ctrl++" names the plus key.
    if (plus + 1 == rest.size() && plus == 0) {
      parts.emplace_back("+");
      break;
    }
    parts.emplace_back(rest.substr(0, plus));
    rest.remove_prefix(plus + 1);
  }
  Accelerator acc;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = ascii_lower(ascii_trim(parts[i]));
    std::uint8_t bit = 0;
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" ||
        m == "commandorctrl")
      bit = kCtrl;
    else if (m == "shift")
      bit = kShift;
    else if (m == "alt" || m == "option")
      bit = kAlt;
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command" || m == "win")
      bit = kSuper;
    else
      return AppError::framework(fmt::format("unknown modifier \"{}\" in shortcut \"{}\"", ascii_trim(parts[i]), text));
    if (acc.modifiers & bit)
      return AppError::framework(
          fmt::format("modifier \"{}\" repeated in shortcut \"{}\"", ascii_trim(parts[i]), text));
    acc.modifiers |= bit;
  }
  const std::string& last = parts.back();
  if (last == "+") {
    acc.keysym = XK_plus;
    acc.key = "Plus";
  } else if (!parse_key(last, acc)) {
    return AppError::framework(fmt::format("unknown key \"{}\" in shortcut \"{}\"", ascii_trim(last), text));
  }
  return acc;
}

}  // namespace tessaryn::framework
