#include "framework/tray_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace tessaryn::framework {
namespace {

namespace fs = std::filesystem;
const std::string kId = "com.tessaryn.app";

// The id of a process that has ended.
pid_t gone_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string own_name() { return kId + "-" + std::to_string(::getpid()); }

TEST(TrayFolder, InTheRuntimeFolderWithStaleOnesOfEndedProcessesRemoved) {
  testing::TempDir run, tmp;
  const fs::path stale = run / (kId + "-" + std::to_string(gone_pid()));
  ::mkdir(stale.c_str(), 0700);
  std::ofstream(stale / "tray-icon.png") << "png";
  const fs::path live = run / (kId + "-" + std::to_string(::getppid()));
  ::mkdir(live.c_str(), 0700);
  const fs::path other = run / "org.other.app-1";
  ::mkdir(other.c_str(), 0700);
  const fs::path file = run / (kId + "-" + std::to_string(gone_pid()));
  std::ofstream(file) << "not a folder";

  auto got = create_tray_folder(kId, run.path().c_str(), tmp.path());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got.value(), run / own_name());
  EXPECT_EQ(mode_of(got.value()), 0700u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // A second tray of the same process reuses its folder.
  EXPECT_EQ(create_tray_folder(kId, run.path().c_str(), tmp.path()).value(), run / own_name());
}

TEST(TrayFolder, PrivateFolderOfTheTempFolderWhenTheRuntimeFolderIsUnusable) {
  testing::TempDir scratch;
  std::ofstream(scratch / "a-file") << "x";
  const std::string file = (scratch / "a-file").string();
  const std::string missing = (scratch / "missing").string();
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/run", file.c_str(), missing.c_str()}) {
    testing::TempDir tmp;
    const fs::path base = tmp / (kId + "-" + std::to_string(::geteuid()));
    const fs::path stale = base / (kId + "-" + std::to_string(gone_pid()));
    fs::create_directories(stale);
    ::chmod(base.c_str(), 0700);
    ::chmod(stale.c_str(), 0700);
    auto got = create_tray_folder(kId, runtime, tmp.path());
    ASSERT_TRUE(got.ok()) << (runtime ? runtime : "unset") << ": " << got.error().to_string();
    EXPECT_EQ(got.value(), base / own_name()) << (runtime ? runtime : "unset");
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(got.value()), 0700u);
    EXPECT_FALSE(fs::exists(stale));
  }
}

TEST(TrayFolder, AFolderOfItsOwnWhenTheSharedNameIsNotPrivate) {
  testing::TempDir tmp;
  const fs::path base = tmp / (kId + "-" + std::to_string(::geteuid()));
  ::mkdir(base.c_str(), 0755);
  ::chmod(base.c_str(), 0755);
  auto got = create_tray_folder(kId, nullptr, tmp.path());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got.value().parent_path(), tmp.path());
  EXPECT_NE(got.value(), base);
  EXPECT_EQ(got.value().filename().string().rfind(kId + "-", 0), 0u);
  EXPECT_EQ(mode_of(got.value()), 0700u);
  EXPECT_TRUE(fs::is_empty(base));
}

}  // namespace
}  // namespace tessaryn::framework
