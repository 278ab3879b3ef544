#include "e2e/page_test.h"

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string PageTest::el(const std::string& xpath, std::chrono::milliseconds timeout) {
  std::string id;
  wait_until([&] { return !(id = wd().find(xpath)).empty(); }, timeout);
  return id;
}

void PageTest::click(const std::string& xpath) {
  std::string id = el(xpath);
  ASSERT_FALSE(id.empty()) << "nothing at " << xpath;
  ASSERT_TRUE(wd().click_element(id)) << xpath;
}

std::string PageTest::value(const std::string& xpath) {
  nlohmann::json v = wd().property(el(xpath), "value");
  return v.is_string() ? v.get<std::string>() : "";
}

std::string PageTest::text(const std::string& xpath) {
  std::string id = el(xpath);
  if (id.empty()) return "";
  nlohmann::json v = wd().get("element/" + id + "/text");
  return v.is_string() ? v.get<std::string>() : "";
}

void PageTest::retype(const std::string& xpath, const std::string& text) {
  std::string id = el(xpath);
  ASSERT_FALSE(id.empty()) << xpath;
  ASSERT_TRUE(wd().click_element(id));
  // Ctrl+A on its own: WebKitWebDriver drops what follows a released
  // modifier in the same call. The typed text then replaces the selection.
  ASSERT_TRUE(wd().type(id,
                        "\xee\x80\x89"
                        "a"));
  ASSERT_TRUE(wd().type(id, text.empty() ? std::string("\xee\x80\x83") : text));  // Backspace for none
}

nlohmann::json PageTest::call(const std::string& cmd, nlohmann::json args) {
  nlohmann::json r = wd().invoke(cmd, std::move(args));
  EXPECT_EQ(r["ok"], true) << cmd << ": " << r;
  return r["value"];
}

void PageTest::shot(const std::string& name) {
  std::string png = wd().screenshot_png();
  ASSERT_GT(png.size(), 1000u) << "no screenshot for " << name;
  std::vector<fs::path> dirs = {session->dir / "screens"};
  if (const char* extra = std::getenv("TESSARYN_E2E_SHOTS")) dirs.emplace_back(extra);
  for (const auto& dir : dirs) {
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".png"), std::ios::binary) << png;
  }
}

void PageTest::choose_in_dialog(const std::string& title, const fs::path& path) {
  const std::string xenv = session->xenv();
  const std::string search = xenv + "xdotool search --onlyvisible --name '^" + title + "$' | head -1";
  std::string win;
  ASSERT_TRUE(wait_until(
      [&] {
        win = capture(search);
        return !win.empty();
      },
      15s))
      << "no dialog titled " << title;
  win.erase(win.find_last_not_of('\n') + 1);
  capture(xenv + "xdotool windowactivate --sync " + win);
  // Out of the recent files view into plain browsing, then the path.
  capture(xenv + "xdotool key alt+Home");
  std::this_thread::sleep_for(500ms);
  capture(xenv + "xdotool key ctrl+l");
  std::this_thread::sleep_for(300ms);
  const bool folder = fs::is_directory(path);
  capture(xenv + "xdotool type --delay 20 '" + path.string() + (folder ? "/'" : "'"));
  std::this_thread::sleep_for(500ms);
  // A file opens at once; a folder is entered and Open then chooses it.
  capture(xenv + "xdotool key Return");
  if (folder) {
    std::this_thread::sleep_for(1000ms);
    capture(xenv + "xdotool key alt+o");
  }
  ASSERT_TRUE(wait_until([&] { return capture(search).empty(); }, 10s)) << "the dialog stayed open";
}

}  // namespace e2e
