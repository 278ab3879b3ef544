// The base of the suites that drive the program's page as a person does:
// elements waited for by XPath, clicks and typing through WebDriver, the
// program's file dialogs answered through the window system, commands called
// from the page and pictures of the window kept for a look.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/require.h"

namespace e2e {

// `text` as an XPath string literal (no apostrophes inside).
inline std::string xpath_string(const std::string& text) { return "'" + text + "'"; }

class PageTest : public ::testing::Test {
 protected:
  // The suite's session, set in its SetUpTestSuite before the tests run.
  static inline Session* session = nullptr;

  void SetUp() override {
    ASSERT_NE(session, nullptr) << "the suite made no session";
    E2E_REQUIRE_RUNNING(*session);
  }

  WebDriver& wd() { return *session->wd; }

  // The first element matching `xpath`, waited for; empty when none came.
  std::string el(const std::string& xpath, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool present(const std::string& xpath) { return !wd().find(xpath).empty(); }
  // How many elements the XPath finds now.
  std::size_t count(const std::string& xpath);
  void click(const std::string& xpath);
  // The value property of the element at `xpath` (empty when none).
  std::string value(const std::string& xpath);
  // The text a person sees in the element at `xpath`.
  std::string text(const std::string& xpath);
  // Replaces a field's text the way a person does: select all, type.
  void retype(const std::string& xpath, const std::string& text);
  // The value of a command called from the page; a rejection fails the test.
  nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object());
  // Keeps a picture of the window beside the run's files and, when
  // TESSARYN_E2E_SHOTS names a folder, there too.
  void shot(const std::string& name);
  // Keeps every "ingestion-progress" event the page receives from now on.
  void record_progress();
  // The stages the page saw for `file` since, in order, repeats dropped.
  std::vector<std::string> stages(const std::filesystem::path& file);
  // Answers the program's open dialog titled `title` with `path`, typed into
  // its location field: a folder is entered and chosen, a file opened.
  void choose_in_dialog(const std::string& title, const std::filesystem::path& path);
};

}  // namespace e2e
