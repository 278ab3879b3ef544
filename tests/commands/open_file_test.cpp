// open_file_in_default_app against GIO's real lookup of default applications,
// in a desktop made for this program alone: one opener application (a script
// recording what it was given) as the default for text/plain and nothing
// else installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/database.h"
#include "support/socket_dir.h"
#include "support/temp_dir.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OpenFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir("tessaryn-open");
    runtime_ = new SocketDir("tessaryn-open");
    const fs::path r = root_->path();
    for (const char* d : {"share/applications", "config", "config-dirs", "home", "files/folder"})
      fs::create_directories(r / d);
    std::error_code ec;
    fs::create_directory_symlink("/usr/share/mime", r / "share" / "mime", ec);
    {
      std::ofstream s(r / "opener.sh");
      s << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (r / "opened").string() << "'\n";
    }
    fs::permissions(r / "opener.sh", fs::perms::owner_all);
    std::ofstream(r / "share/applications/tessaryn-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << (r / "opener.sh").string()
        << " %f\nMimeType=text/plain;\n";
    std::ofstream(r / "config/mimeapps.list") << "[Default Applications]\ntext/plain=tessaryn-test-opener.desktop\n";
    // Set before GIO reads any of them.
    ::setenv("XDG_DATA_HOME", (r / "share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (r / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (r / "config-dirs").c_str(), 1);
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void SetUp() override { fs::remove(root_->path() / "opened"); }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
    delete runtime_;
    runtime_ = nullptr;
  }

  static fs::path file(const std::string& name, const std::string& content = "hello\n") {
    fs::path p = root_->path() / "files" / name;
    std::ofstream(p) << content;
    return p;
  }
  // The paths the opener was started with, once it has written `count`.
  static std::vector<std::string> opened(std::size_t count) {
    const fs::path log = root_->path() / "opened";
    std::vector<std::string> lines;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      lines.clear();
      std::ifstream in(log);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }

  static TempDir* root_;
  static SocketDir* runtime_;
};

TempDir* OpenFile::root_ = nullptr;
SocketDir* OpenFile::runtime_ = nullptr;

TEST_F(OpenFile, RefusesWhatIsNoRegularFile) {
  const fs::path folder = root_->path() / "files" / "folder";
  EXPECT_EQ(commands::open_file_in_default_app(folder.string()).error().to_string(), "Path is not a file");
  const std::string missing = (root_->path() / "files" / "missing.txt").string();
  EXPECT_EQ(commands::open_file_in_default_app(missing).error().to_string(), "Not found: File not found: " + missing);
  const fs::path broken = root_->path() / "files" / "broken-link.txt";
  fs::create_symlink(root_->path() / "nowhere", broken);
  EXPECT_EQ(commands::open_file_in_default_app(broken.string()).error().to_string(),
            "Not found: File not found: " + broken.string());
  EXPECT_EQ(commands::open_file_in_default_app("").error().to_string(), "Not found: File not found: ");
  // A NUL would otherwise cut the path down to an existing file.
  const std::string cut = file("real.txt").string() + std::string("\0.exe", 5);
  EXPECT_EQ(commands::open_file_in_default_app(cut).error().to_string(), "Not found: File not found: " + cut);
  EXPECT_FALSE(fs::exists(root_->path() / "opened"));
}

TEST_F(OpenFile, OpensWithTheDefaultApplicationWithoutAShell) {
  const fs::path plain = file("notes.txt");
  const fs::path odd = file("a note #1 $(touch pwned) 'q' ü.txt");
  ASSERT_TRUE(commands::open_file_in_default_app(plain.string()).ok());
  ASSERT_TRUE(commands::open_file_in_default_app(odd.string()).ok());
  // A relative path has no URI of its own: the absolute form is tried next.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_->path() / "files");
  auto relative = commands::open_file_in_default_app("./folder/../notes.txt");
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().to_string();
  // The openers run side by side, so their lines come in any order.
  auto lines = opened(3);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {plain.string(), plain.string(), odd.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(fs::exists(root_->path() / "files" / "pwned"));
  EXPECT_FALSE(fs::exists(cwd / "pwned"));
}

TEST_F(OpenFile, ProgramsAreNeverRun) {
  // A script is a text file to the desktop: handed to the text application.
  const fs::path marker = root_->path() / "ran";
  const fs::path script = file("program.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(commands::open_file_in_default_app(script.string()).ok());
  auto lines = opened(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], script.string());
  // A compiled program and unknown bytes have no application here.
  const fs::path exe = root_->path() / "files" / "true";
  fs::copy_file("/bin/true", exe);
  const fs::path binary = file("blob.bin", std::string("\0\1\2\3binary", 10));
  for (const fs::path& p : {exe, binary}) {
    auto r = commands::open_file_in_default_app(p.string());
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().to_string(), "Failed to open file: IO error");
  }
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tessaryn::testing
