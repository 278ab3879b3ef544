#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/tray.h"
#include "notifications/identity.h"
#include "notifications/window.h"
#include "util/file.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using notifications::NotificationContent;

TEST(NotificationContent, JsonLeavesOutAbsentMembers) {
  auto c = notifications::processing_content(std::nullopt);
  EXPECT_EQ(notifications::to_json(c).dump(), R"({"title":"Processing Screenshot","message":"Extracting text..."})");
  EXPECT_EQ(notifications::processing_content("Firefox").message, "From Firefox");
  auto r = notifications::related_content("d1", "Report", {{"d2", "Other", 0.5}});
  EXPECT_EQ(notifications::to_json(r).dump(),
            R"({"title":"Report","message":"1 similar document found","documentId":"d1",)"
            R"("relatedDocuments":[{"id":"d2","title":"Other","similarity":0.5}]})");
  EXPECT_EQ(notifications::related_content("d", "t", {}).message, "0 similar documents found");
  EXPECT_EQ(notifications::related_content("d", "t", {{"a", "A", 1}, {"b", "B", 1}}).message,
            "2 similar documents found");
}

TEST(NotificationWindow, Position) {
  auto p = notifications::popup_position({});
  EXPECT_EQ(p.x, 1548);
  EXPECT_EQ(p.y, 884);
  auto scaled = notifications::popup_position({0, 0, 2560 / 1.5, 960});
  EXPECT_DOUBLE_EQ(scaled.x, 2560 / 1.5 - 372);
  EXPECT_EQ(scaled.y, 764);
  // A primary monitor right of another one: its origin is added.
  auto right = notifications::popup_position({1920, 0, 1280, 1024});
  EXPECT_EQ(right.x, 1920 + 1280 - 372);
  EXPECT_EQ(right.y, 1024 - 196);
}

TEST(NotificationStore, ReplacesAndHandsOutOnce) {
  notifications::store_notification_content("notification-a", {"one", "m", std::nullopt, std::nullopt});
  notifications::store_notification_content("notification-a", {"two", "m", std::nullopt, std::nullopt});
  notifications::store_notification_content("notification-b", {"b", "m", std::nullopt, std::nullopt});
  auto a = notifications::take_notification_content("notification-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "two");
  EXPECT_FALSE(notifications::take_notification_content("notification-a"));
  EXPECT_EQ(notifications::take_notification_content("notification-b")->title, "b");
  EXPECT_FALSE(notifications::take_notification_content("main"));
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessaryn-identity-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    old_ = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    fs::remove_all(dir_);
  }
  std::string entry() {
    std::ifstream in(notifications::identity_entry_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(Identity, CreatedThenUpdatedAndIconKept) {
  fs::path icon = dir_ / "32x32.png";
  std::ofstream(icon) << "png";
  EXPECT_EQ(notifications::identity_entry_path(), dir_ / "data" / "applications" / "com.tessaryn.app.desktop");
  {
    log::Capture cap;
    EXPECT_TRUE(notifications::register_notification_identity(icon.string()).ok());
    EXPECT_NE(cap.text().find("AUMID icon set to: " + icon.string()), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("Created AUMID registry entry: " + notifications::identity_entry_path().string()),
              std::string::npos)
        << cap.text();
  }
  std::string first = entry();
  EXPECT_EQ(first.rfind("[Desktop Entry]\n", 0), 0u);
  for (const char* line : {"\nName=Tessaryn\n", "\nType=Application\n", "\nX-Tessaryn-IconBackgroundColor=FF1e293b\n"})
    EXPECT_NE(first.find(line), std::string::npos) << line;
  EXPECT_NE(first.find("\nIcon=" + icon.string() + "\n"), std::string::npos);

  // Later start without the icon: the old icon stays, with a warning.
  {
    log::Capture cap;
    EXPECT_TRUE(notifications::register_notification_identity((dir_ / "gone.png").string()).ok());
    EXPECT_NE(cap.text().find("Icon file not found at: " + (dir_ / "gone.png").string()), std::string::npos);
    EXPECT_NE(cap.text().find("Updated AUMID registry entry: "), std::string::npos);
  }
  EXPECT_EQ(entry(), first);
}

TEST_F(Identity, UnwritableFolderIsAnError) {
  std::ofstream(dir_ / "data") << "a file where the folder should be";
  EXPECT_FALSE(notifications::register_notification_identity("/nope.png").ok());
}

// A FIFO at the entry's name is neither waited on nor replaced; the call
// fails at once. Should it wait, the test lets it go by opening the FIFO.
TEST_F(Identity, AFifoAtTheEntryIsRefusedWithoutWaiting) {
  const fs::path entry_path = notifications::identity_entry_path();
  fs::create_directories(entry_path.parent_path());
  ASSERT_EQ(::mkfifo(entry_path.c_str(), 0600), 0) << std::strerror(errno);
  auto call = std::async(std::launch::async, [] { return notifications::register_notification_identity("/nope.png"); });
  if (call.wait_for(60s) != std::future_status::ready) {
    const int writer = ::open(entry_path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "waited on the FIFO";
  }
  Status st = call.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Not a regular file: " + entry_path.string());
  struct stat after {};
  ASSERT_EQ(::lstat(entry_path.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
}

// Links planted at the temporary names a save once used lead nowhere: the
// files they point at stay as they were, and the entry is a file of its own.
TEST_F(Identity, LinksAtTemporaryNamesAreNotFollowed) {
  const fs::path entry_path = notifications::identity_entry_path();
  fs::create_directories(entry_path.parent_path());
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, entry_path.string() + ".tmp-" + std::to_string(::getpid()));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(notifications::register_notification_identity("/nope.png").ok());
  EXPECT_EQ(read_file(victim).value_or("<none>"), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry_path)));
  EXPECT_EQ(entry().rfind("[Desktop Entry]\n", 0), 0u);
}

TEST(MainIconPaths, Candidates) {
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-icons-XXXXXX").string();
  fs::path root = mkdtemp(tmpl.data());
  EXPECT_EQ(main_icon_path("/opt/app"), fs::path("/opt/app/icons/icon.png"));
  EXPECT_EQ(existing_path(std::nullopt), std::nullopt);
  EXPECT_EQ(existing_path(root / "none"), std::nullopt);
  EXPECT_EQ(existing_path(root), root);
  // root/<src>/build/tessaryn: three levels up is root, then the source folder.
  fs::path exe = root / TESSARYN_TEST_SOURCE_FOLDER / "build" / "tessaryn";
  EXPECT_EQ(dev_main_icon_path(std::nullopt, exe), std::nullopt);
  fs::create_directories(root / TESSARYN_TEST_SOURCE_FOLDER / "icons");
  std::ofstream(root / TESSARYN_TEST_SOURCE_FOLDER / "icons" / "icon.png") << "x";
  EXPECT_EQ(dev_main_icon_path(std::nullopt, exe), root / TESSARYN_TEST_SOURCE_FOLDER / "icons" / "icon.png");
  EXPECT_EQ(dev_main_icon_path(fs::path("/first.png"), exe), fs::path("/first.png"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessaryn
