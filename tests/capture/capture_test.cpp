// Capture state, configuration, the filter rules, capture files and their
// clean-up, the screenshot document and the screenshot's ingestion task,
// without a display: the real store, the fake model service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <set>

#include "capture/file_size_limit.h"
#include "capture/ingest.h"
#include "capture/manager.h"
#include "database/database.h"
#include "ingestion/pipeline/ingest.h"
#include "llm/client_slot.h"
#include "platform/screen.h"
#include "settings/settings.h"
#include "storage/store_test_util.h"
#include "support/fake_gemini.h"
#include "support/recording_app.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/id.h"
#include "util/log.h"

namespace tessaryn::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingApp;
using testing::TempDir;

DateTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

platform::RgbaImage solid_image(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  platform::RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(std::size_t{w} * h * 4, shade);
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter(log::Filter::default_filter()); }
  TempDir tmp{"tessaryn-capture"};
};

// --- configuration and state -----------------------------------------------------

TEST(CaptureConfigTest, TextFormsParseByFullLowerCasingWithoutTrimming) {
  struct ModeCase {
    const char* text;
    CaptureMode mode;
  };
  for (const auto& c : std::vector<ModeCase>{{"FullScreen", CaptureMode::FullScreen},
                                             {"FULL_SCREEN", CaptureMode::FullScreen},
                                             {"fullscreen", CaptureMode::FullScreen},
                                             {"full screen", CaptureMode::ActiveWindow},
                                             {"full-screen", CaptureMode::ActiveWindow},
                                             {" full_screen", CaptureMode::ActiveWindow},
                                             {"", CaptureMode::ActiveWindow},
                                             {"Active_Window", CaptureMode::ActiveWindow},
                                             {"\xff", CaptureMode::ActiveWindow}}) {
    EXPECT_EQ(parse_capture_mode(c.text), c.mode) << c.text;
  }
  struct FilterCase {
    const char* text;
    AppFilterMode mode;
  };
  for (const auto& c : std::vector<FilterCase>{{"WhiteList", AppFilterMode::Whitelist},
                                               {"BLACKLIST", AppFilterMode::Blacklist},
                                               {" whitelist", AppFilterMode::None},
                                               {"allow", AppFilterMode::None},
                                               {"", AppFilterMode::None},
                                               // The Kelvin sign lower-cases to k: Unicode, not ASCII.
                                               {"blac\u212Alist", AppFilterMode::Blacklist}}) {
    EXPECT_EQ(parse_app_filter_mode(c.text), c.mode) << c.text;
  }
  EXPECT_STREQ(to_string(CaptureMode::FullScreen), "full_screen");
  EXPECT_STREQ(to_string(CaptureMode::ActiveWindow), "active_window");
}

TEST(CaptureConfigTest, FromSettingsCopiesTheNumbersUnbounded) {
  Settings s;
  s.screen_capture_enabled = true;
  s.capture_interval_secs = 5;
  s.capture_retention_days = 500;
  s.capture_mode = "FULLSCREEN";
  s.capture_app_filter = "Blacklist";
  s.capture_app_list = {"firefox", "", "firefox"};
  s.capture_hotkey = "Ctrl+Alt+P";
  SharedSettings shared(s);
  CaptureConfig c = capture_config_from_settings(shared);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.interval_secs, 5u);
  EXPECT_EQ(c.retention_days, 500u);
  EXPECT_EQ(c.mode, CaptureMode::FullScreen);
  EXPECT_EQ(c.filter_mode, AppFilterMode::Blacklist);
  EXPECT_EQ(c.app_list, (std::vector<std::string>{"firefox", "", "firefox"}));
  EXPECT_EQ(c.hotkey, "Ctrl+Alt+P");
}

TEST_F(CaptureTest, ANewManagerHasTheDefaultsAndAPrivateCapturesFolder) {
  auto made = CaptureManager::create(tmp / "data", nullptr, nullptr, nullptr);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto& m = *made.value();
  EXPECT_EQ(m.captures_dir(), tmp / "data" / "captures");
  struct stat st {};
  ASSERT_EQ(::stat(m.captures_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(m.config(), CaptureConfig{});
  EXPECT_EQ(nlohmann::ordered_json(m.status()).dump(),
            R"({"enabled":false,"scheduler_running":false,"paused":false,"mode":"active_window",)"
            R"("interval_secs":60,"capture_count":0,"last_capture":null,"hotkey":"Ctrl+Shift+S"})");
  // An existing folder is fine.
  EXPECT_TRUE(CaptureManager::create(tmp / "data", nullptr, nullptr, nullptr).ok());
}

TEST_F(CaptureTest, AFolderThatCannotBeMadeIsAnIoError) {
  std::ofstream(tmp / "file") << "x";
  for (const fs::path& dir : {tmp / "file", tmp / "file" / "deeper"}) {
    auto made = CaptureManager::create(dir, nullptr, nullptr, nullptr);
    ASSERT_FALSE(made.ok()) << dir;
    EXPECT_EQ(made.error().kind(), ErrorKind::Io);
    EXPECT_EQ(made.error().to_string().rfind("IO error: ", 0), 0u) << made.error().to_string();
  }
}

TEST_F(CaptureTest, StartWhileDisabledOnlyLogsAndPauseBeforeStartIsClearedByStart) {
  auto m = CaptureManager::create(tmp / "data", nullptr, nullptr, nullptr).value();
  auto app = std::make_shared<RecordingApp>();
  log::Capture cap;
  CaptureManager::start(m, app);
  EXPECT_NE(cap.text().find("INFO tessaryn_lib::capture: Screen capture is disabled, not starting scheduler"),
            std::string::npos)
      << cap.text();
  EXPECT_FALSE(m->status().scheduler_running);

  m->pause();
  EXPECT_TRUE(m->status().paused);
  EXPECT_NE(cap.text().find("INFO tessaryn_lib::capture::scheduler: Capture scheduler paused"), std::string::npos);
  CaptureConfig c;
  c.enabled = true;
  c.interval_secs = 3600;
  m->update_config(c);
  CaptureManager::start(m, app);
  auto s = m->status();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.scheduler_running);
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.interval_secs, 3600u);
  EXPECT_NE(cap.text().find("Capture scheduler started with 3600s interval"), std::string::npos);
  m->resume();
  EXPECT_NE(cap.text().find("Capture scheduler resumed"), std::string::npos);

  // A changed interval reaches the running loop; the same one does not.
  c.interval_secs = 7200;
  m->update_config(c);
  m->update_config(c);
  for (int i = 0; i < 500 && cap.text().find("Updating capture interval to 7200s") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto text = cap.text();
  auto first = text.find("Updating capture interval to 7200s");
  ASSERT_NE(first, std::string::npos) << text;
  m->stop_scheduler();
  for (int i = 0; i < 500 && cap.text().find("Capture scheduler loop ended") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  text = cap.text();
  EXPECT_EQ(text.find("Updating capture interval", first + 1), std::string::npos) << text;
  EXPECT_FALSE(m->status().scheduler_running);
  // Stopping again is silent.
  log::Capture later;
  m->stop_scheduler();
  EXPECT_EQ(later.text(), "");
}

// Settings updates racing each other hand their intervals to the loop in
// the order they were applied, so the loop ends on the configured one.
TEST_F(CaptureTest, RacingIntervalChangesLeaveTheLoopOnTheConfiguredInterval) {
  auto m = CaptureManager::create(tmp / "data", nullptr, nullptr, nullptr).value();
  CaptureConfig c;
  c.enabled = true;
  c.interval_secs = 3600;
  m->update_config(c);
  log::Capture cap;
  CaptureManager::start(m, std::make_shared<RecordingApp>());
  constexpr std::string_view kLine = "Updating capture interval to ";
  auto lines = [&] {
    std::vector<std::uint64_t> out;
    std::string text = cap.text();
    for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) {
      out.push_back(std::stoull(text.substr(at + kLine.size())));
    }
    return out;
  };
  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::future<void>> writers;
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    for (int i = 0; i < kWriters; ++i) {
      writers.push_back(std::async(std::launch::async, [&, i] {
        ready.wait();
        CaptureConfig mine = c;
        mine.interval_secs = 4000 + static_cast<std::uint64_t>(round * kWriters + i);
        m->update_config(mine);
      }));
    }
    go.set_value();
    for (auto& w : writers) w.get();
    // Every change differs from the one before it, so each is handed over.
    const std::size_t want = static_cast<std::size_t>((round + 1) * kWriters);
    for (int i = 0; i < 2000 && lines().size() < want; ++i) std::this_thread::sleep_for(5ms);
    auto got = lines();
    ASSERT_EQ(got.size(), want) << cap.text();
    ASSERT_EQ(got.back(), m->status().interval_secs) << "round " << round;
  }
  m->stop_scheduler();
}

// --- the filter --------------------------------------------------------------------

TEST(CaptureFilterTest, PrivacyKeywordsMatchInsideWordsInAnyCase) {
  CaptureFilter f;
  struct Case {
    const char* title;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"Sign In - Mail", false},
                                         {"SIGN IN", false},
                                         {"hotpot recipes", false},
                                         {"Bankside walk", false},
                                         {"My 1Password", false},
                                         {"Incognito tab", false},
                                         {"2FA codes", false},
                                         {"signin", false},
                                         {"Sign-in", true},
                                         {"", true},
                                         {"Notes - editor", true},
                                         // Invalid UTF-8 is judged with its bad bytes replaced.
                                         {"pass\xffword", true},
                                         {"\xffvault", false},
                                         {"PASSWORD\u0130", false}}) {
    EXPECT_EQ(f.should_capture("editor", c.title), c.allowed) << c.title;
  }
}

TEST(CaptureFilterTest, TheApplicationListByMode) {
  struct Case {
    AppFilterMode mode;
    std::vector<std::string> list;
    const char* process;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {AppFilterMode::None, {"browser"}, "browser", true},
      {AppFilterMode::Whitelist, {}, "browser", false},
      {AppFilterMode::Blacklist, {}, "browser", true},
      {AppFilterMode::Whitelist, {"Browser"}, "browser", true},
      {AppFilterMode::Blacklist, {"Browser"}, "browser", false},
      {AppFilterMode::Whitelist, {"edit"}, "texteditor", true},
      {AppFilterMode::Whitelist, {""}, "anything", true},
      {AppFilterMode::Blacklist, {""}, "anything", false},
      {AppFilterMode::Blacklist, {"", "xterm"}, "", false},
      // An unreadable process name: refused by an allow-list, let through by a deny-list.
      {AppFilterMode::Whitelist, {"xterm"}, "", false},
      {AppFilterMode::Blacklist, {"xterm"}, "", true},
      {AppFilterMode::Whitelist, {"xterm", "xterm"}, "xterm", true},
      {AppFilterMode::Blacklist, {"xterm", "xterm"}, "XTerm", false},
  };
  for (const auto& c : cases) {
    CaptureFilter f{c.list, c.mode};
    EXPECT_EQ(f.should_capture(c.process, "Notes"), c.allowed)
        << to_string(c.mode) << " " << nlohmann::json(c.list).dump() << " " << c.process;
  }
  // The privacy keywords come first, whatever the list says.
  CaptureFilter all{{"xterm"}, AppFilterMode::Whitelist};
  EXPECT_FALSE(all.should_capture("xterm", "my vault"));
}

TEST(CaptureFilterTest, ARefusalIsLoggedWithTheTitleAsItWas) {
  log::set_filter(log::Filter::default_filter());
  log::Capture cap;
  CaptureFilter f;
  EXPECT_FALSE(f.should_capture("x", "My BANK"));
  EXPECT_NE(cap.text().find("DEBUG tessaryn_lib::capture::filter: Skipping capture: window title matches privacy "
                            "blacklist: My BANK"),
            std::string::npos)
      << cap.text();
}

TEST(WindowInfoTest, JsonKeysInOrder) {
  EXPECT_EQ(nlohmann::ordered_json(WindowInfo{"xterm", "Notes", true}).dump(),
            R"({"process_name":"xterm","window_title":"Notes","is_foreground":true})");
}

// --- capture files -------------------------------------------------------------------

TEST_F(CaptureTest, FileNamesCarryTheUtcTimeWhateverTheTimeZone) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  EXPECT_EQ(capture_file_path("/data/captures", utc(2025, 3, 4, 9, 15, 2)),
            fs::path("/data/captures/capture_2025-03-04_09-15-02.png"));
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(CaptureTest, CapturesInOneSecondGetNamesOfTheirOwnAndNothingIsReplaced) {
  DateTime at = utc(2025, 3, 4, 9, 15, 2) + 250ms;
  std::vector<fs::path> paths;
  for (std::uint8_t shade : {10, 20, 30}) {
    auto p = write_capture_file(tmp.path(), at, solid_image(8, 4, shade));
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    paths.push_back(p.value());
  }
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"capture_2025-03-04_09-15-02.png", "capture_2025-03-04_09-15-02_1.png",
                                      "capture_2025-03-04_09-15-02_2.png"}));
  // Each file holds its own picture; the first was not overwritten.
  std::set<std::string> hashes;
  for (const auto& p : paths) hashes.insert(sha256_file(p).value());
  EXPECT_EQ(hashes.size(), 3u);
  // Private to the user, like the folder.
  struct stat st {};
  ASSERT_EQ(::stat(paths[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Names of later seconds sort after every name of this one.
  auto later = write_capture_file(tmp.path(), at + 1s, solid_image(8, 4, 40));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(names_in(tmp.path()).back(), "capture_2025-03-04_09-15-03.png");
}

TEST_F(CaptureTest, TheFileIsARealRgbaPng) {
  auto p = write_capture_file(tmp.path(), utc(2025, 1, 1, 0, 0, 0), solid_image(7, 3, 200));
  ASSERT_TRUE(p.ok());
  std::string bytes = read_file(p.value()).value();
  ASSERT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR: width 7, height 3, depth 8, colour type 6 (RGBA).
  EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\0\x07\0\0\0\x03", 8));
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 6);
}

// A write that fails half way (the file size limit standing in for a full
// disk) leaves neither the file nor its temporary.
TEST_F(CaptureTest, AFailedWriteLeavesNothingBehind) {
  // Noise compresses badly, so the PNG is far above the limit.
  platform::RgbaImage img = solid_image(200, 200, 0);
  std::uint32_t x = 12345;
  for (auto& b : img.pixels) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  auto p = [&] {
    testing::FileSizeLimit full(2000);
    return write_capture_file(tmp.path(), utc(2025, 1, 1, 0, 0, 0), img);
  }();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("File too large"), std::string::npos) << p.error().to_string();
  EXPECT_TRUE(names_in(tmp.path()).empty());

  // A file where the folder should be: an error, nothing written anywhere.
  std::ofstream(tmp / "blocked") << "x";
  auto blocked = write_capture_file(tmp / "blocked", utc(2025, 1, 1, 0, 0, 0), solid_image(2, 2, 1));
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().message().find("Not a directory"), std::string::npos) << blocked.error().to_string();
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"blocked"});
}

// The captures folder removed while the program runs is made again, private
// to the user, with the folders above it.
TEST_F(CaptureTest, AFolderRemovedSinceIsMadeAgainPrivate) {
  const fs::path dir = tmp / "data" / "captures";
  auto p = write_capture_file(dir, utc(2025, 1, 1, 0, 0, 0), solid_image(2, 2, 1));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p.value().parent_path(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// --- clean-up ------------------------------------------------------------------------

void set_mtime(const fs::path& p, DateTime t, bool link = false) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << p;
}

TEST_F(CaptureTest, CleanUpDeletesWhatIsOlderThanTheRetentionAndNothingElse) {
  fs::path dir = tmp / "captures";
  fs::create_directories(dir);
  DateTime now = utc(2025, 6, 1, 12, 0, 0);
  auto file = [&](const char* name, DateTime t) {
    std::ofstream(dir / name) << "png";
    set_mtime(dir / name, t);
  };
  file("capture_old.png", now - 24h * 7 - 1s);
  file("capture_recent.png", now - 24h * 6 - 23h);
  file("notes.txt", now - 24h * 30);  // any name counts
  file("capture_exactly.png", now - 24h * 7);
  // An old folder cannot be deleted as a file.
  fs::create_directories(dir / "old-folder");
  set_mtime(dir / "old-folder", now - 24h * 100);
  // A fresh link to an old file outside: judged as the link, and the file is not touched.
  std::ofstream(tmp / "outside.png") << "keep";
  set_mtime(tmp / "outside.png", now - 24h * 100);
  fs::create_symlink(tmp / "outside.png", dir / "link.png");
  set_mtime(dir / "link.png", now - 1h, true);

  log::Capture cap;
  EXPECT_EQ(delete_old_capture_files(dir, 7, now), 2u);
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"capture_exactly.png", "capture_recent.png", "link.png", "old-folder"}));
  EXPECT_TRUE(fs::exists(tmp / "outside.png"));
  auto text = cap.text();
  EXPECT_NE(
      text.find("DEBUG tessaryn_lib::capture: Deleted old capture: \"" + (dir / "capture_old.png").string() + "\""),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("WARN tessaryn_lib::capture: Failed to delete old capture \"" + (dir / "old-folder").string() +
                      "\": Is a directory"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO tessaryn_lib::capture: Cleaned up 2 old captures"), std::string::npos) << text;

  // An old link is deleted as a link; its target stays.
  set_mtime(dir / "link.png", now - 24h * 8, true);
  EXPECT_EQ(delete_old_capture_files(dir, 7, now), 1u);
  EXPECT_TRUE(fs::exists(tmp / "outside.png"));
}

TEST_F(CaptureTest, RetentionsReachingBeforeAnyDateDeleteNothing) {
  fs::path dir = tmp / "captures";
  fs::create_directories(dir);
  std::ofstream(dir / "capture_1971.png") << "png";
  set_mtime(dir / "capture_1971.png", utc(1971, 1, 1, 0, 0, 0));
  for (std::uint32_t days : {200'000u, std::numeric_limits<std::uint32_t>::max()}) {
    EXPECT_EQ(delete_old_capture_files(dir, days, utc(2025, 6, 1, 0, 0, 0)), 0u) << days;
  }
  EXPECT_TRUE(fs::exists(dir / "capture_1971.png"));
  EXPECT_EQ(delete_old_capture_files(dir, 0, utc(2025, 6, 1, 0, 0, 0)), 1u);
}

TEST_F(CaptureTest, AnEmptyOrMissingFolderGivesZeroAndNoLine) {
  log::Capture cap;
  fs::create_directories(tmp / "empty");
  EXPECT_EQ(delete_old_capture_files(tmp / "empty", 7, utc_now()), 0u);
  EXPECT_EQ(delete_old_capture_files(tmp / "missing", 7, utc_now()), 0u);
  EXPECT_EQ(cap.text(), "");

  // Through the manager: its folder and its applied retention.
  auto m = CaptureManager::create(tmp / "data", nullptr, nullptr, nullptr).value();
  std::ofstream(m->captures_dir() / "a.png") << "x";
  set_mtime(m->captures_dir() / "a.png", utc_now() - 24h * 3);
  EXPECT_EQ(delete_old_capture_files(*m), 0u);
  CaptureConfig c;
  c.retention_days = 2;
  m->update_config(c);
  EXPECT_EQ(delete_old_capture_files(*m), 1u);
}

// --- the screenshot document ------------------------------------------------------------

TEST_F(CaptureTest, TheScreenshotDocumentByMode) {
  auto m = CaptureManager::create(tmp / "data", nullptr, nullptr, nullptr).value();
  DateTime at = utc(2025, 3, 4, 9, 15, 2);
  auto path = write_capture_file(m->captures_dir(), at, solid_image(4, 4, 9)).value();
  CaptureResult full;
  full.path = path;
  full.width = 2560;
  full.height = 1440;
  full.file_size = fs::file_size(path);
  full.captured_at = at;
  full.mode = CaptureMode::FullScreen;
  auto doc = m->build_screenshot_document(full);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  const Document& d = doc.value();
  EXPECT_EQ(d.id.size(), 36u);
  EXPECT_EQ(d.title, "Screenshot - 2025-03-04 09:15:02");
  EXPECT_EQ(d.file_path, path.string());
  EXPECT_EQ(d.file_type, DocumentType::Screenshot);
  EXPECT_EQ(d.file_size, static_cast<std::int64_t>(full.file_size));
  EXPECT_EQ(d.file_hash, sha256_file(path).value());
  EXPECT_EQ(d.mime_type, "image/png");
  EXPECT_EQ(d.status, DocumentStatus::Pending);
  EXPECT_EQ(d.created_at, at);
  EXPECT_EQ(d.metadata.dump(),
            R"({"capture_mode":"full_screen","capture_type":"screenshot","captured_at":"2025-03-04T09:15:02Z",)"
            R"("resolution":"2560x1440","source_app":null,"window_title":null})");

  CaptureResult active = full;
  active.mode = CaptureMode::ActiveWindow;
  active.source_app = "XTerm";
  active.window_title = "Password vault";
  auto d2 = m->build_screenshot_document(active).value();
  EXPECT_EQ(d2.title, "Screenshot - XTerm");
  EXPECT_NE(d2.id, d.id);
  EXPECT_EQ(d2.metadata["source_app"], "XTerm");
  EXPECT_EQ(d2.metadata["window_title"], "Password vault");
  EXPECT_EQ(d2.metadata["capture_mode"], "active_window");

  fs::remove(path);
  auto gone = m->build_screenshot_document(full);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), ErrorKind::Io);
}

TEST(CapturePayloadTest, AbsentValuesAreNullAndKeysInOrder) {
  EXPECT_EQ(
      nlohmann::ordered_json(CaptureEventPayload{"id", "/p.png", std::nullopt, std::nullopt, std::nullopt}).dump(),
      R"({"document_id":"id","file_path":"/p.png","source_app":null,"window_title":null,"generated_title":null})");
  EXPECT_EQ(nlohmann::ordered_json(CaptureErrorPayload{"IO error: x", "XTerm"}).dump(),
            R"({"error":"IO error: x","source_app":"XTerm"})");
}

// --- the screenshot's ingestion task --------------------------------------------------------

class IngestCaptureTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    db = testing::open_store(tmp / "tessaryn.db");
    ASSERT_TRUE(db);
    fake.set_handler("generateContent", [](const testing::RecordedRequest&) {
      return testing::ScriptedResponse::text("Quarterly report draft");
    });
  }

  Document stored_screenshot(bool full_screen = false) {
    Document d;
    d.id = uuid_v4();
    d.title = "Screenshot - XTerm";
    d.file_path = (tmp / ("capture_" + d.id + ".png")).string();
    d.file_type = DocumentType::Screenshot;
    d.file_hash = sha256_hex(d.id);
    d.mime_type = "image/png";
    d.metadata = {{"capture_type", "screenshot"},
                  {"source_app", full_screen ? nlohmann::json(nullptr) : nlohmann::json("XTerm")},
                  {"window_title", full_screen ? nlohmann::json(nullptr) : nlohmann::json("Notes")}};
    EXPECT_TRUE(db->insert_document(d).ok());
    return d;
  }

  // Stands in for the pipeline: stores the chunks and completes the document.
  IngestExistingFn pipeline(std::vector<std::string> chunk_texts) {
    return [this, chunk_texts](const Document& d) -> Result<Document> {
      std::vector<Chunk> chunks;
      for (std::size_t i = 0; i < chunk_texts.size(); ++i) {
        chunks.push_back(testing::make_chunk(d.id, static_cast<int>(i), chunk_texts[i]));
      }
      if (!chunks.empty()) TRY_STATUS(db->insert_chunks(chunks));
      TRY_STATUS(db->update_document_status(d.id, DocumentStatus::Completed));
      TRY_ASSIGN(back, db->get_document(d.id));
      return *back;
    };
  }

  std::shared_ptr<Database> db;
  testing::FakeGemini fake;
  testing::ScopedBaseUrl base{fake.base_url()};
  LlmClientSlot slot{llm::LlmClient("test-key")};
  LlmClientSlot empty_slot;
  RecordingApp app;
};

TEST_F(IngestCaptureTest, SuccessTitlesTheScreenshotFromItsTextAndSaysSo) {
  auto d = stored_screenshot();
  log::Capture cap;
  // 30 bytes of text over two chunks, joined by one space.
  ingest_capture(app, pipeline({"Revenue grew in", "the third term"}), d, *db, slot);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "capture-complete");
  EXPECT_EQ(events[0].payload.dump(),
            nlohmann::json::parse(
                R"({"document_id":")" + d.id + R"(","file_path":")" + d.file_path +
                R"(","source_app":"XTerm","window_title":"Notes","generated_title":"Quarterly report draft"})")
                .dump());
  EXPECT_EQ(db->get_document(d.id).value()->title, "Quarterly report draft");
  auto reqs = fake.requests("generateContent");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("Revenue grew in the third term"), std::string::npos);
  auto text = cap.text();
  EXPECT_NE(text.find("INFO tessaryn_lib::capture: Screenshot ingested successfully: " + d.id), std::string::npos);
  EXPECT_NE(text.find("INFO tessaryn_lib::capture: Generated content-aware title: Quarterly report draft"),
            std::string::npos);
  EXPECT_NE(text.find("INFO tessaryn_lib::capture: Updated screenshot title to: Quarterly report draft"),
            std::string::npos);
}

TEST_F(IngestCaptureTest, TheTitleNeedsTwentyBytesOfTrimmedTextAndAClient) {
  struct Case {
    std::vector<std::string> chunks;
    bool with_client;
    bool asked;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{"  nineteen bytes ok \n"}, true, false, "Extracted text too short for title generation"},
      {{" twenty bytes exactly "}, true, true, "Generated content-aware title"},
      {{}, true, false, "No chunks found for document"},
      {{"plenty of text for a title here"}, false, false, "No LLM client available for title generation"},
      // Only the first three chunks count.
      {{"a", "b", "c", "the fourth chunk is long enough"}, true, false, "Extracted text too short"},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.set_handler("generateContent",
                     [](const testing::RecordedRequest&) { return testing::ScriptedResponse::text("A title"); });
    RecordingApp rec;
    auto d = stored_screenshot();
    log::Capture cap;
    ingest_capture(rec, pipeline(c.chunks), d, *db, c.with_client ? slot : empty_slot);
    EXPECT_EQ(fake.requests("generateContent").size(), c.asked ? 1u : 0u) << c.line;
    EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
    auto done = rec.events("capture-complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["generated_title"], c.asked ? nlohmann::json("A title") : nlohmann::json(nullptr));
    EXPECT_EQ(db->get_document(d.id).value()->title, c.asked ? "A title" : "Screenshot - XTerm");
  }
}

TEST_F(IngestCaptureTest, AModelErrorLeavesTheTitleAndStillCompletes) {
  fake.set_handler("generateContent",
                   [](const testing::RecordedRequest&) { return testing::ScriptedResponse::error(500, "boom"); });
  auto d = stored_screenshot(true);
  log::Capture cap;
  ingest_capture(app, pipeline({"enough text for the model to title"}), d, *db, slot);
  auto done = app.events("capture-complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].payload["generated_title"].is_null());
  EXPECT_TRUE(done[0].payload["source_app"].is_null());
  EXPECT_TRUE(done[0].payload["window_title"].is_null());
  EXPECT_NE(cap.text().find("WARN tessaryn_lib::capture: Failed to generate title: LLM API error: "), std::string::npos)
      << cap.text();
}

TEST_F(IngestCaptureTest, AFailedIngestionSendsCaptureErrorAndNoTitle) {
  auto d = stored_screenshot();
  log::Capture cap;
  ingest_capture(
      app, [](const Document&) -> Result<Document> { return AppError::ocr("model refused"); }, d, *db, slot);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "capture-error");
  EXPECT_EQ(events[0].payload.dump(), R"({"error":"OCR error: model refused","source_app":"XTerm"})");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_NE(cap.text().find("ERROR tessaryn_lib::capture: Failed to ingest screenshot " + d.id +
                            ": OCR error: model refused"),
            std::string::npos)
      << cap.text();
}

// An exception out of the pipeline ends like a failure: the document is
// marked failed with the text and the page hears "capture-error".
TEST_F(IngestCaptureTest, AnExceptionTakesTheFailurePath) {
  auto d = stored_screenshot(true);
  ASSERT_TRUE(db->update_document_status(d.id, DocumentStatus::Processing).ok());
  ingest_capture(
      app, [](const Document&) -> Result<Document> { throw std::runtime_error("bad_alloc in chunker"); }, d, *db, slot);
  auto stored = db->get_document(d.id).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, DocumentStatus::Failed);
  EXPECT_EQ(stored->error_message,
            "Ingestion error: Screenshot ingestion stopped by an exception: bad_alloc in chunker");
  auto errors = app.events("capture-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["error"], *stored->error_message);
  EXPECT_TRUE(errors[0].payload["source_app"].is_null());
  EXPECT_TRUE(app.events("capture-complete").empty());
}

// The pipeline's side of a screenshot: it waits for the slot as queued,
// then is processed, completed and read back, with no pause afterwards
// even while others wait.
TEST_F(IngestCaptureTest, AStoredScreenshotWaitsItsTurnAndNeverPausesAfter) {
  std::vector<std::chrono::milliseconds> sleeps;
  ingestion::ManagerOptions options;
  options.sleep = [&](std::stop_token, std::chrono::milliseconds d) {
    sleeps.push_back(d);
    return true;
  };
  auto slot_ptr = std::make_shared<LlmClientSlot>(llm::LlmClient("test-key"));
  ingestion::IngestionManager pipeline(db, slot_ptr, std::make_shared<SharedSettings>(), options);
  auto path = write_capture_file(tmp.path(), utc_now(), solid_image(16, 16, 90)).value();
  Document d = stored_screenshot();
  ASSERT_TRUE(db->delete_document(d.id).ok());
  d.file_path = path.string();
  ASSERT_TRUE(db->insert_document(d).ok());

  auto busy = pipeline.semaphore().acquire();  // another file is being processed
  auto done = std::async(std::launch::async, [&] { return ingestion::ingest_existing_document(pipeline, d, app); });
  ASSERT_TRUE(app.wait_for_event("ingestion-progress", "stage", "queued"));
  auto queued = pipeline.get_progress(d.id).value();
  EXPECT_EQ(queued.message, "Queued for processing");
  EXPECT_EQ(queued.progress, 0.0);
  ASSERT_EQ(pipeline.queue_items().size(), 1u);
  EXPECT_EQ(pipeline.queue_items()[0].path, d.file_path);
  pipeline.enqueue("/somewhere/else.txt");  // someone waits behind it
  busy.release();
  auto r = done.get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().status, DocumentStatus::Completed);
  EXPECT_EQ(pipeline.get_progress(d.id)->stage, IngestionStage::Completed);
  EXPECT_EQ(pipeline.queue_items().size(), 1u);  // only the other one
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(pipeline.semaphore().available(), 1u);
  EXPECT_EQ(db->get_chunks_for_document(d.id).value().at(0).content, "Quarterly report draft");
}

TEST_F(IngestCaptureTest, AFailedProcessingIsRecordedAndReturned) {
  auto slot_ptr = std::make_shared<LlmClientSlot>();  // no client: the image cannot be read
  ingestion::IngestionManager pipeline(db, slot_ptr, std::make_shared<SharedSettings>());
  auto path = write_capture_file(tmp.path(), utc_now(), solid_image(16, 16, 90)).value();
  Document d = stored_screenshot();
  ASSERT_TRUE(db->delete_document(d.id).ok());
  d.file_path = path.string();
  ASSERT_TRUE(db->insert_document(d).ok());
  log::Capture cap;
  auto r = ingestion::ingest_existing_document(pipeline, d, app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Configuration error: LLM client not configured");
  auto stored = db->get_document(d.id).value();
  EXPECT_EQ(stored->status, DocumentStatus::Failed);
  EXPECT_EQ(stored->error_message, "Configuration error: LLM client not configured");
  auto progress = pipeline.get_progress(d.id).value();
  EXPECT_EQ(progress.stage, IngestionStage::Failed);
  EXPECT_EQ(progress.message, "Configuration error: LLM client not configured");
  EXPECT_NE(cap.text().find("ERROR tessaryn_lib::ingestion: Existing document ingestion failed: " + d.id +
                            " - Configuration error: LLM client not configured"),
            std::string::npos)
      << cap.text();
  EXPECT_EQ(pipeline.semaphore().available(), 1u);
}

// The store refuses the failed status for a while: the screenshot's
// ingestion still answers with its own error, its progress ends failed at
// once and the slot is free; the status is written once the store takes it.
TEST_F(IngestCaptureTest, AFailedStatusTheStoreRefusesIsWrittenOnceItTakesIt) {
  ingestion::ManagerOptions options;
  options.status_retry_pause = 10ms;
  ingestion::IngestionManager pipeline(db, std::make_shared<LlmClientSlot>(), std::make_shared<SharedSettings>(),
                                       options);
  auto path = write_capture_file(tmp.path(), utc_now(), solid_image(16, 16, 90)).value();
  Document d = stored_screenshot();
  ASSERT_TRUE(db->delete_document(d.id).ok());
  d.file_path = path.string();
  ASSERT_TRUE(db->insert_document(d).ok());
  testing::RawDb raw(tmp / "tessaryn.db");
  ASSERT_EQ(raw.exec("CREATE TRIGGER refuse_failed BEFORE UPDATE OF status ON documents WHEN NEW.status = 'failed' "
                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"),
            "");

  const std::string text = "Configuration error: LLM client not configured";
  auto r = ingestion::ingest_existing_document(pipeline, d, app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), text);
  EXPECT_EQ(db->get_document(d.id).value()->status, DocumentStatus::Processing);
  auto progress = pipeline.get_progress(d.id).value();
  EXPECT_EQ(progress.stage, IngestionStage::Failed);
  EXPECT_EQ(progress.message, text);
  EXPECT_EQ(pipeline.semaphore().available(), 1u);
  EXPECT_EQ(pipeline.status_writes().waiting(), 1u);

  ASSERT_EQ(raw.exec("DROP TRIGGER refuse_failed"), "");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto failed = [&] {
    auto stored = db->get_document(d.id).value();
    return stored->status == DocumentStatus::Failed && stored->error_message == text;
  };
  while (!failed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(failed());
}

}  // namespace
}  // namespace tessaryn::capture
