// Runs the real program and reads its first log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/env_file.h"

namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-startup-XXXXXX").string();
  return fs::path(mkdtemp(tmpl.data()));
}

// First line the program prints on stdout, started in `cwd` with exactly `env`.
std::string first_line(const fs::path& cwd, std::vector<std::string> env) {
  fs::path exe = fs::path(std::getenv("TESSARYN_BINARY_DIR")) / "tessaryn";
  int out[2];
  if (pipe(out) != 0) return "<pipe failed>";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = exe.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) return "<spawn failed>";
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return text.substr(0, text.find('\n'));
}

std::vector<std::string> base_env(const fs::path& home) {
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string()};
  if (const char* d = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + d);
  return env;
}

}  // namespace

TEST(Startup, FirstLineIsStartingWithoutEscapesUnderNoColor) {
  auto dir = make_temp_dir();
  auto env = base_env(dir);
  env.push_back("NO_COLOR=1");
  auto line = first_line(dir, env);
  EXPECT_NE(line.find("tessaryn_lib: Starting Tessaryn"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  fs::remove_all(dir);
}

TEST(Startup, ColouredByDefaultAndWithEmptyNoColor) {
  auto dir = make_temp_dir();
  for (bool empty_no_color : {false, true}) {
    auto env = base_env(dir);
    if (empty_no_color) env.push_back("NO_COLOR=");
    auto line = first_line(dir, env);
    EXPECT_NE(line.find("Starting Tessaryn"), std::string::npos) << line;
    EXPECT_NE(line.find('\x1b'), std::string::npos) << line;
  }
  fs::remove_all(dir);
}

TEST(Startup, EnvFileInParentIsReadAndLosesToTheEnvironment) {
  auto dir = make_temp_dir();
  fs::create_directories(dir / "work" / "deeper");
  std::ofstream(dir / ".env") << "# settings for a test\nNO_COLOR=1\nexport SPDLOG_LEVEL='info'\n";
  auto from_file = first_line(dir / "work" / "deeper", base_env(dir));
  EXPECT_NE(from_file.find("Starting Tessaryn"), std::string::npos) << from_file;
  EXPECT_EQ(from_file.find('\x1b'), std::string::npos) << from_file;

  auto env = base_env(dir);
  env.push_back("NO_COLOR=");  // set, though empty: the file must not replace it
  auto real_wins = first_line(dir / "work" / "deeper", env);
  EXPECT_NE(real_wins.find('\x1b'), std::string::npos) << real_wins;

  env = base_env(dir);
  env.push_back("SPDLOG_LEVEL=not a filter");
  auto invalid = first_line(dir / "work", env);
  EXPECT_NE(invalid.find("Starting Tessaryn"), std::string::npos) << invalid;
  fs::remove_all(dir);
}

TEST(EnvFile, NearestFileWinsAndSetVariablesStay) {
  auto dir = make_temp_dir();
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / ".env") << "TESSARYN_T_OUTER=outer\n";
  std::ofstream(dir / "a" / ".env")
      << "TESSARYN_T_VALUE=\"quoted # kept\"\nTESSARYN_T_SET=file\nTESSARYN_T_BARE=x # note\n";
  ::setenv("TESSARYN_T_SET", "real", 1);
  EXPECT_EQ(tessaryn::find_env_file(dir / "a" / "b"), dir / "a" / ".env");
  EXPECT_TRUE(tessaryn::load_env_file(dir / "a" / "b"));
  EXPECT_STREQ(std::getenv("TESSARYN_T_VALUE"), "quoted # kept");
  EXPECT_STREQ(std::getenv("TESSARYN_T_SET"), "real");
  EXPECT_STREQ(std::getenv("TESSARYN_T_BARE"), "x");
  EXPECT_EQ(std::getenv("TESSARYN_T_OUTER"), nullptr);
  // A malformed file changes nothing.
  std::ofstream(dir / "a" / "b" / ".env") << "TESSARYN_T_BROKEN=1\nthis is not an assignment\n";
  EXPECT_FALSE(tessaryn::load_env_file(dir / "a" / "b"));
  EXPECT_EQ(std::getenv("TESSARYN_T_BROKEN"), nullptr);
  fs::remove_all(dir);
}
