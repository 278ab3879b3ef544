#include "e2e/page_test.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string PageTest::el(const std::string& xpath, std::chrono::milliseconds timeout) {
  std::string id;
  wait_until([&] { return !(id = wd().find(xpath)).empty(); }, timeout);
  return id;
}

std::size_t PageTest::count(const std::string& xpath) {
  nlohmann::json n = wd().execute(
      "return document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null)"
      ".snapshotLength;",
      nlohmann::json::array({xpath}));
  return n.is_number() ? n.get<std::size_t>() : 0;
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

void PageTest::record_progress() {
  nlohmann::json r = wd().execute_async(
      "var cb = arguments[0]; if (window.__progress) { cb(true); return; } window.__progress = [];"
      "window.__TESSARYN__.event.listen('ingestion-progress', function (e) { window.__progress.push(e.payload); })"
      "  .then(function () { cb(true); }, function (e) { cb(String(e)); });");
  ASSERT_EQ(r, true);
}

std::vector<std::string> PageTest::stages(const fs::path& file) {
  std::vector<std::string> out;
  nlohmann::json all = wd().execute("return window.__progress || [];");
  for (const auto& p : all)
    if (p.value("file_path", "") == file.string()) {
      std::string s = p.value("stage", "");
      if (out.empty() || out.back() != s) out.push_back(s);
    }
  return out;
}

void PageTest::choose_in_dialog(const std::string& title, const fs::path& path) {
  // Each key waits for what the dialog shows before it; see the script.
  const char* source = std::getenv("TESSARYN_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "TESSARYN_SOURCE_DIR is not set";
  const fs::path log = session->dir / "file-dialog.log";
  const std::size_t from = read_text(log).size();
  const std::string typed = path.string() + (fs::is_directory(path) ? "/" : "");
  Process answer;
  ASSERT_TRUE(
      answer.start({kSystemPython, (fs::path(source) / "tests" / "e2e" / "file_dialog.py").string(), title, typed},
                   session->env, log));
  const std::optional<int> rc = answer.wait_for(120s);
  ASSERT_EQ(rc, 0) << "the dialog titled " << title << " did not take " << typed << ":\n"
                   << read_text(log).substr(from);
}

}  // namespace e2e
