#include "framework/accelerator.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace tessaryn::framework {
namespace {

TEST(Accelerator, Parses) {
  struct Case {
    const char* text;
    std::uint8_t mods;
    unsigned long keysym;
    const char* canonical;
  };
  const Case cases[] = {
      {"Ctrl+Shift+S", kCtrl | kShift, XK_s, "Ctrl+Shift+S"},
      {"ctrl+shift+s", kCtrl | kShift, XK_s, "Ctrl+Shift+S"},
      {"CommandOrControl+Alt+F9", kCtrl | kAlt, XK_F9, "Ctrl+Alt+F9"},
      {"Shift+F9", kShift, XK_F9, "Shift+F9"},
      {"Super+Space", kSuper, XK_space, "Super+Space"},
      {"Alt+KeyQ", kAlt, XK_q, "Alt+Q"},
      {"Ctrl+Digit5", kCtrl, XK_5, "Ctrl+5"},
      {"Ctrl+PrintScreen", kCtrl, XK_Print, "Ctrl+PrintScreen"},
      {"Ctrl++", kCtrl, XK_plus, "Ctrl+Plus"},
      {" Ctrl + Shift + S ", kCtrl | kShift, XK_s, "Ctrl+Shift+S"},
      {"F24", 0, XK_F24, "F24"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().to_string();
    EXPECT_EQ(a.value().modifiers, c.mods) << c.text;
    EXPECT_EQ(a.value().keysym, c.keysym) << c.text;
    EXPECT_EQ(a.value().to_string(), c.canonical) << c.text;
  }
}

TEST(Accelerator, Rejects) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Framework error: empty shortcut"},
      {"Ctrl+Foo", "Framework error: unknown key \"Foo\" in shortcut \"Ctrl+Foo\""},
      {"Hyper+S", "Framework error: unknown modifier \"Hyper\" in shortcut \"Hyper+S\""},
      {"Ctrl+Ctrl+S", "Framework error: modifier \"Ctrl\" repeated in shortcut \"Ctrl+Ctrl+S\""},
      {"Ctrl+Shift+", "Framework error: unknown key \"\" in shortcut \"Ctrl+Shift+\""},
      {"Ctrl+F25", "Framework error: unknown key \"F25\" in shortcut \"Ctrl+F25\""},
      {"Ctrl+F0", "Framework error: unknown key \"F0\" in shortcut \"Ctrl+F0\""},
  };
  for (const auto& [text, error] : cases) {
    auto a = parse_accelerator(text);
    ASSERT_FALSE(a.ok()) << text;
    EXPECT_EQ(a.error().to_string(), error);
  }
}

}  // namespace
}  // namespace tessaryn::framework
