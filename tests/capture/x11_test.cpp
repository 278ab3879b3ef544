// Window queries, grabs and captures on a real X server of the test's own
// (Xvfb with openbox) with xterm windows, the real store and capture files.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "capture/file_size_limit.h"
#include "capture/manager.h"
#include "capture/x_session.h"
#include "database/database.h"
#include "ingestion/pipeline/manager.h"
#include "llm/client_slot.h"
#include "platform/screen.h"
#include "storage/store_test_util.h"
#include "support/fake_gemini.h"
#include "support/recording_app.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/log.h"
#include "util/time.h"

#ifndef PROCESS_NAME_CHILD
#error "PROCESS_NAME_CHILD names the helper program"
#endif

namespace tessaryn::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingApp;
using testing::TempDir;
using testing::XSession;

XSession* x = nullptr;

constexpr const char* kScreenText = "Quarterly revenue grew twelve percent in the northern region";

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<platform::Screen> screen() {
  auto s = platform::Screen::open();
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return s.ok() ? std::move(s.value()) : nullptr;
}

std::optional<platform::WindowEntry> find(const std::vector<platform::WindowEntry>& list, std::uint32_t id) {
  for (const auto& w : list) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

// A stored capture file as RGBA rows; empty when it cannot be read.
platform::RgbaImage read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
  image.format = PNG_FORMAT_RGBA;
  platform::RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) return {};
  return out;
}

platform::Rect overlap(const platform::Rect& a, const platform::Rect& b) {
  const std::int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const std::int32_t x1 = std::min(a.x + static_cast<std::int32_t>(a.width), b.x + static_cast<std::int32_t>(b.width));
  const std::int32_t y1 =
      std::min(a.y + static_cast<std::int32_t>(a.height), b.y + static_cast<std::int32_t>(b.height));
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

// How many pixels of `img`, a picture of the area `at`, have the colour
// `rgb`; within `part` (root coordinates) when it is given.
std::size_t pixels_of(const platform::RgbaImage& img, const platform::Rect& at, std::uint32_t rgb,
                      std::optional<platform::Rect> part = std::nullopt) {
  const platform::Rect r = part ? overlap(*part, at) : at;
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < r.height; ++y) {
    for (std::uint32_t x = 0; x < r.width; ++x) {
      const std::size_t i = ((std::size_t{static_cast<std::uint32_t>(r.y - at.y) + y} * img.width) +
                             static_cast<std::uint32_t>(r.x - at.x) + x) *
                            4;
      const std::uint32_t p =
          std::uint32_t{img.pixels[i]} << 16 | std::uint32_t{img.pixels[i + 1]} << 8 | std::uint32_t{img.pixels[i + 2]};
      n += p == rgb;
    }
  }
  return n;
}

// The source application of each processing pop-up asked for.
std::vector<std::optional<std::string>> processing_sources(const RecordingApp& app) {
  std::vector<std::optional<std::string>> out;
  for (const auto& p : app.popups()) {
    if (p.kind == testing::RecordedPopup::Kind::Processing) out.push_back(p.source_app);
  }
  return out;
}

class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x = new XSession(); }
  static void TearDownTestSuite() {
    delete x;
    x = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(x->failure().empty()) << x->failure();
    log::set_filter(log::Filter::default_filter());
    fake.set_handler("generateContent", [](const testing::RecordedRequest& req) {
      if (req.body.find("inline_data") != std::string::npos) return testing::ScriptedResponse::text(kScreenText);
      return testing::ScriptedResponse::text("Northern revenue notes");
    });
  }
  void TearDown() override {
    // Every screenshot's ingestion has ended before its files go.
    for (const auto& app : apps_) {
      EXPECT_TRUE(app->wait_for([](const std::vector<testing::RecordedEvent>& evs) {
        std::size_t started = 0, ended = 0;
        for (const auto& e : evs) {
          started += e.name == "capture-started";
          ended += e.name == "capture-complete" || e.name == "capture-error";
        }
        return ended >= started;
      }));
    }
    for (auto w : own_) x->destroy_own_window(w);
    x->close_all();
  }

  std::uint32_t own_window(const std::string& title) {
    own_.push_back(x->create_own_window(title));
    return own_.back();
  }
  XSession::Term xterm(const std::string& title, const std::vector<std::string>& extra = {}) {
    auto t = x->open_xterm(title, extra);
    EXPECT_GT(t.pid, 0) << title;
    return t;
  }

  std::shared_ptr<CaptureManager> manager(CaptureConfig config = {}) {
    if (!db) {
      db = testing::open_store(tmp / "tessaryn.db");
      pipeline = std::make_shared<ingestion::IngestionManager>(db, slot, std::make_shared<SharedSettings>());
    }
    auto m = CaptureManager::create(tmp / "data", db, slot, pipeline).value();
    m->update_config(std::move(config));
    return m;
  }
  std::shared_ptr<RecordingApp> recording_app() {
    apps_.push_back(std::make_shared<RecordingApp>());
    return apps_.back();
  }

  TempDir tmp{"tessaryn-x11"};
  // The model service reads the screenshot's text; every other request is a title.
  testing::FakeGemini fake;
  testing::ScopedBaseUrl base{fake.base_url()};
  std::shared_ptr<LlmClientSlot> slot = std::make_shared<LlmClientSlot>(llm::LlmClient("test-key"));
  std::shared_ptr<Database> db;
  std::shared_ptr<ingestion::IngestionManager> pipeline;
  std::vector<std::shared_ptr<RecordingApp>> apps_;
  std::vector<std::uint32_t> own_;
};

// --- the platform layer -------------------------------------------------------------

TEST_F(X11Test, WindowsAreListedTopFirstWithTheirProcessAndState) {
  auto alpha = xterm("Alpha");
  auto beta = xterm("Beta");
  x->activate(alpha.window);
  auto s = screen();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->active_window(), alpha.window);
  auto list = s->list_windows().value();
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].id, alpha.window);
  EXPECT_EQ(list[1].id, beta.window);
  EXPECT_EQ(list[0].title, "Alpha");
  EXPECT_EQ(list[0].pid, static_cast<std::uint32_t>(alpha.pid));
  EXPECT_EQ(list[0].app_name, "XTerm");
  EXPECT_FALSE(list[0].own);
  EXPECT_FALSE(list[0].minimized);
  // With the window manager's frame: the title bar is above the client area.
  EXPECT_GT(list[0].rect.width, 0u);
  EXPECT_EQ(platform::process_name(static_cast<std::uint32_t>(alpha.pid)), "xterm");

  // Minimised: unmapped, still a managed window.
  x->minimize(beta.window);
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        auto w = find(s->list_windows().value(), beta.window);
        return w && w->minimized;
      },
      10s));
  EXPECT_TRUE(find(s->list_windows().value(), beta.window).has_value());

  auto own = own_window("Tessaryn");
  auto entry = s->window(own);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->own);
  EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(::getpid()));
  // The server knows which process is its client: a _NET_WM_PID naming
  // another one does not make the window someone else's.
  x->set_cardinal(own, "_NET_WM_PID", 1);
  EXPECT_EQ(s->window(own)->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(s->window(own)->own);
}

TEST_F(X11Test, TitlesComeFromEitherNamePropertyAndBadBytesAreReplaced) {
  auto w = own_window("start");
  auto s = screen();
  struct Case {
    const char* net_wm_name;  // nullptr: property removed
    const char* wm_name_type;
    std::string wm_name;
    std::string title;
    const char* net_wm_type = "UTF8_STRING";
  };
  const std::vector<Case> cases = {
      {"Plain \xc3\xa9t\xc3\xa9", "", "", "Plain \xc3\xa9t\xc3\xa9"},
      {"bad \xff\xfe end", "", "", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {nullptr, "STRING", "caf\xe9", "caf\xc3\xa9"},  // WM_NAME is Latin-1
      {nullptr, "UTF8_STRING", "na\xc3\xafve", "na\xc3\xafve"},
      {nullptr, "", "", ""},
      // A _NET_WM_NAME of the wrong type does not hide WM_NAME.
      {"odd", "STRING", "Classic", "Classic", "STRING"},
  };
  for (const auto& c : cases) {
    x->set_text_property(w, "_NET_WM_NAME", c.net_wm_name ? c.net_wm_type : "", c.net_wm_name ? c.net_wm_name : "");
    x->set_text_property(w, "WM_NAME", c.wm_name_type, c.wm_name);
    auto e = s->window(w);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->title, c.title) << c.title;
  }
}

TEST_F(X11Test, TheApplicationNameIsTheDesktopEntryOrTheClass) {
  auto w = own_window("Named");
  fs::path apps = tmp / "share" / "applications";
  fs::create_directories(apps);
  std::ofstream(apps / "org.example.Notes.desktop") << "[Desktop Entry]\nType=Application\nName=Example Notes\n"
                                                       "Exec=true\n";
  const char* old = std::getenv("XDG_DATA_DIRS");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_DIRS", (tmp / "share").c_str(), 1);
  auto s = screen();
  x->set_text_property(w, "WM_CLASS", "STRING", std::string("notes\0Notes\0", 12));
  EXPECT_EQ(s->window(w)->app_name, "Notes");
  x->set_text_property(w, "_GTK_APPLICATION_ID", "UTF8_STRING", "org.example.Notes");
  EXPECT_EQ(s->window(w)->app_name, "Example Notes");
  // No class and no desktop entry: the process name.
  x->set_text_property(w, "_GTK_APPLICATION_ID", "", "");
  x->set_text_property(w, "WM_CLASS", "", "");
  EXPECT_EQ(s->window(w)->app_name, platform::process_name(static_cast<std::uint32_t>(::getpid())));
  if (old) {
    ::setenv("XDG_DATA_DIRS", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_DIRS");
  }
}

TEST_F(X11Test, ProcessNamesFromTheExecutableElseComm) {
  // A program whose file was deleted while it runs.
  fs::copy_file("/bin/sleep", tmp / "napper");
  e2e::Process nap;
  ASSERT_TRUE(nap.start({(tmp / "napper").string(), "30"}, {}));
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        return platform::process_name(static_cast<std::uint32_t>(nap.pid())) == std::optional<std::string>("napper");
      },
      10s));
  fs::remove(tmp / "napper");
  EXPECT_EQ(platform::process_name(static_cast<std::uint32_t>(nap.pid())), "napper");
  nap.stop();

  // Another user may not follow our exe link; comm still names us.
  std::string out = e2e::capture("setpriv --reuid=65534 --regid=65534 --clear-groups " PROCESS_NAME_CHILD " " +
                                 std::to_string(::getpid()));
  std::ifstream comm("/proc/self/comm");
  std::string own_comm;
  std::getline(comm, own_comm);
  EXPECT_EQ(out, own_comm + "\n");
  EXPECT_EQ(platform::process_name(4'000'000'000u), std::nullopt);
}

TEST_F(X11Test, GrabsAreRgbaClippedToTheScreenAndRefusedForGoneOrHiddenWindows) {
  auto red = xterm("Red", {"-bg", "#ff0000", "-geometry", "60x20+200+200"});
  auto s = screen();
  auto entry = s->window(red.window).value();
  auto img = s->capture_window(red.window);
  ASSERT_TRUE(img.ok()) << img.error().to_string();
  EXPECT_EQ(img.value().width, entry.rect.width);
  EXPECT_EQ(img.value().height, entry.rect.height);
  // The middle of the client area: red and opaque, not BGRX.
  std::size_t mid = (std::size_t{img.value().height} / 2 * img.value().width + img.value().width / 2) * 4;
  EXPECT_EQ(img.value().pixels[mid + 0], 255);
  EXPECT_EQ(img.value().pixels[mid + 1], 0);
  EXPECT_EQ(img.value().pixels[mid + 2], 0);
  EXPECT_EQ(img.value().pixels[mid + 3], 255);

  // Partly off the right edge: clipped, not refused.
  x->move(red.window, 1800, 100);
  ASSERT_TRUE(e2e::wait_until([&] { return s->window(red.window)->rect.x + 0 >= 1790; }, 10s));
  auto moved = s->window(red.window).value();
  auto clipped = s->capture_window(red.window);
  ASSERT_TRUE(clipped.ok()) << clipped.error().to_string();
  EXPECT_EQ(clipped.value().width, static_cast<std::uint32_t>(1920 - moved.rect.x));
  EXPECT_EQ(clipped.value().height, moved.rect.height);

  x->minimize(red.window);
  ASSERT_TRUE(e2e::wait_until([&] { return s->window(red.window)->minimized; }, 10s));
  auto hidden = s->capture_window(red.window);
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error().message(), "The window is minimized or not on the screen");

  x->close(red);
  auto gone = s->capture_window(red.window);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "The window no longer exists");
}

TEST_F(X11Test, TheWholeScreenIsOneMonitor) {
  auto s = screen();
  auto monitors = s->list_monitors().value();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].rect, (platform::Rect{0, 0, 1920, 1080}));
  auto img = s->capture_monitor(monitors[0]).value();
  EXPECT_EQ(img.width, 1920u);
  EXPECT_EQ(img.height, 1080u);
  EXPECT_EQ(img.pixels[3], 255);
}

// --- window queries of the capture ---------------------------------------------------

TEST_F(X11Test, TheForegroundWindowWithItsProcessName) {
  xterm("Alpha");
  EXPECT_EQ(get_foreground_window_info(), (WindowInfo{"xterm", "Alpha", true}));
  own_window("Tessaryn");
  auto own = get_foreground_window_info();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->window_title, "Tessaryn");
  EXPECT_EQ(own->process_name, platform::process_name(static_cast<std::uint32_t>(::getpid())));
}

TEST_F(X11Test, RunningApplicationsOnePerProcessForegroundFirstThenByteOrder) {
  // Programs named as the edge case has them: copies of xterm.
  for (const char* name : {"Zeta", "alpha", "Beta"}) fs::copy_file("/usr/bin/xterm", tmp / name);
  auto z = x->open_xterm("Zeta window", {}, (tmp / "Zeta").string());
  auto a = x->open_xterm("alpha window", {}, (tmp / "alpha").string());
  auto b = x->open_xterm("Beta window", {}, (tmp / "Beta").string());
  xterm("First xterm");
  xterm("Second xterm");
  ASSERT_GT(z.pid, 0);
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  auto by_name = [](const std::vector<WindowInfo>& l, const std::string& n) {
    for (const auto& w : l) {
      if (w.process_name == n) return std::optional<WindowInfo>(w);
    }
    return std::optional<WindowInfo>();
  };

  x->activate(a.window);
  auto apps = list_running_applications();
  std::vector<std::string> names;
  for (const auto& w : apps) names.push_back(w.process_name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "Zeta", "xterm"}));
  EXPECT_TRUE(apps[0].is_foreground);
  EXPECT_EQ(apps[0].window_title, "alpha window");
  for (std::size_t i = 1; i < apps.size(); ++i) EXPECT_FALSE(apps[i].is_foreground);
  // Two windows of one program: one entry, with the topmost window's title.
  EXPECT_EQ(by_name(apps, "xterm")->window_title, "Second xterm");

  // A foreground window whose process owns no titled window marks nothing.
  own_window("");
  apps = list_running_applications();
  for (const auto& w : apps) EXPECT_FALSE(w.is_foreground) << w.process_name;
  EXPECT_EQ(apps.front().process_name, "Beta");
}

// --- captures ----------------------------------------------------------------------

TEST_F(X11Test, TheFilterAgainstRealWindows) {
  struct Case {
    AppFilterMode mode;
    std::vector<std::string> list;
    const char* title;
    bool captured;
  };
  const std::vector<Case> cases = {
      {AppFilterMode::None, {}, "Notes", true},
      {AppFilterMode::None, {}, "Online Banking", false},
      {AppFilterMode::Whitelist, {"xterm"}, "Notes", true},
      {AppFilterMode::Whitelist, {"XTERM"}, "Notes", true},
      {AppFilterMode::Whitelist, {"firefox"}, "Notes", false},
      {AppFilterMode::Whitelist, {"firefox", ""}, "Notes", true},
      {AppFilterMode::Blacklist, {"term"}, "Notes", false},
      {AppFilterMode::Blacklist, {"firefox", "firefox"}, "Notes", true},
      {AppFilterMode::Blacklist, {"firefox"}, "Password manager", false},
  };
  for (const auto& c : cases) {
    auto t = xterm(c.title);
    CaptureConfig config;
    config.filter_mode = c.mode;
    config.app_list = c.list;
    auto m = manager(config);
    auto before = files_in(m->captures_dir());
    auto r = capture_screen(*m, CaptureMode::ActiveWindow);
    EXPECT_EQ(r.ok(), c.captured) << c.title << " " << to_string(c.mode) << " "
                                  << (r.ok() ? "" : r.error().to_string());
    if (r.ok()) {
      EXPECT_EQ(r.value().window_title, c.title);
      EXPECT_EQ(r.value().source_app, "XTerm");
      EXPECT_TRUE(fs::exists(r.value().path));
      EXPECT_EQ(r.value().file_size, fs::file_size(r.value().path));
    } else {
      EXPECT_EQ(r.error().to_string(),
                std::string("Screen capture error: Window '") + c.title + "' matches filter rules, skipping capture");
      EXPECT_EQ(files_in(m->captures_dir()), before);
    }
    x->close(t);
  }
}

TEST_F(X11Test, WithTheProgramInFrontTheTopmostOtherWindowIsTakenAndStillFiltered) {
  auto below = xterm("Below");
  auto top = xterm("Top window");
  own_window("Tessaryn");
  auto m = manager();
  log::Capture cap;
  auto r = capture_screen(*m, CaptureMode::ActiveWindow);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().window_title, "Top window");
  EXPECT_NE(cap.text().find("INFO tessaryn_lib::capture::capturer: Captured active window: XTerm - Top window ("),
            std::string::npos)
      << cap.text();

  // The fallback window is filtered like any other.
  x->close(top);
  auto secret = xterm("Secret plans");
  x->activate(own_.back());
  auto refused = capture_screen(*m, CaptureMode::ActiveWindow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Window 'Secret plans' matches filter rules, skipping capture");

  // Only minimised windows besides ours: nothing to take.
  x->minimize(secret.window);
  x->minimize(below.window);
  x->activate(own_.back());
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        auto s = screen();
        auto l = s->list_windows().value();
        auto a = find(l, secret.window), b = find(l, below.window);
        return a && b && a->minimized && b->minimized;
      },
      10s));
  auto none = capture_screen(*m, CaptureMode::ActiveWindow);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Could not find capturable foreground window");
}

// The focused window under an always-on-top one the filter refuses: the
// stored picture holds the focused window only, the other's part is black.
TEST_F(X11Test, AWindowLyingOverTheTakenOneIsNotInItsPicture) {
  auto ledger = xterm("Ledger of herons", {"-bg", "#00ff00", "-geometry", "60x20+100+100"});
  auto bank = xterm("Bank statement - account 1234", {"-bg", "#ff0000", "-geometry", "40x10+200+150"});
  x->keep_above(bank.window);
  x->activate(ledger.window);
  auto s = screen();
  const platform::Rect at = s->window(ledger.window).value().rect;
  const platform::Rect covered = overlap(at, s->window(bank.window).value().rect);
  ASSERT_GT(covered.width * covered.height, 0u);

  auto m = manager();
  auto r = m->capture_once(recording_app());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().window_title, "Ledger of herons");
  auto img = read_png(r.value().path);
  ASSERT_EQ(img.width, at.width);
  ASSERT_EQ(img.height, at.height);
  EXPECT_EQ(pixels_of(img, at, 0xff0000), 0u);
  EXPECT_EQ(pixels_of(img, at, 0x000000, covered), std::size_t{covered.width} * covered.height);
  EXPECT_GT(pixels_of(img, at, 0x00ff00), 0u);
}

// The program's own window in front of the topmost other one: that one is
// taken, without the program's page where it lies over it.
TEST_F(X11Test, TheProgramsOwnWindowOverTheTakenOneIsNotInItsPicture) {
  auto other = xterm("Other term", {"-bg", "#0000ff", "-geometry", "60x20+100+100"});
  auto own = own_window("Tessaryn");
  x->move(own, 250, 200);
  auto s = screen();
  ASSERT_TRUE(e2e::wait_until([&] { return s->window(own)->rect.x >= 240; }, 10s));
  x->activate(own);
  const platform::Rect at = s->window(other.window).value().rect;
  const platform::Rect covered = overlap(at, s->window(own).value().rect);
  ASSERT_GT(covered.width * covered.height, 0u);

  auto r = capture_screen(*manager(), CaptureMode::ActiveWindow);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().window_title, "Other term");
  auto img = read_png(r.value().path);
  ASSERT_EQ(img.width, at.width);
  EXPECT_EQ(pixels_of(img, at, 0x000000, covered), std::size_t{covered.width} * covered.height);
  EXPECT_GT(pixels_of(img, at, 0x0000ff), 0u);
}

// Entirely under the program's own window, the window has nothing to show:
// no black picture is stored or sent to the model.
TEST_F(X11Test, AWindowEntirelyUnderTheProgramsOwnIsNotTaken) {
  auto other = xterm("Hidden term", {"-geometry", "10x3+150+150"});
  auto own = own_window("Tessaryn");
  x->move(own, 100, 100);
  auto s = screen();
  const platform::Rect at = s->window(other.window).value().rect;
  ASSERT_TRUE(e2e::wait_until([&] { return overlap(at, s->window(own)->rect) == at; }, 10s));
  x->activate(own);

  auto m = manager();
  auto app = recording_app();
  auto r = m->capture_once(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Screen capture error: Failed to capture window: The window is entirely covered by other windows");
  EXPECT_TRUE(files_in(m->captures_dir()).empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(X11Test, WithNoWindowInFrontTheGrabSaysSo) {
  auto t = xterm("Going away");
  // The window manager keeps naming the closed window as the active one.
  x->close(t);
  auto m = manager();
  auto app = recording_app();
  auto r = m->capture_once(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Screen capture error: No foreground window found");
  EXPECT_TRUE(files_in(m->captures_dir()).empty());
}

TEST_F(X11Test, ARefusedWindowWritesNothingAndCountsNothing) {
  xterm("Password - Vault");
  auto m = manager();
  auto app = recording_app();
  auto r = m->capture_once(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Screen capture error: Window 'Password - Vault' matches filter rules, skipping capture");
  EXPECT_TRUE(files_in(m->captures_dir()).empty());
  EXPECT_EQ(m->status().capture_count, 0u);
  EXPECT_FALSE(m->status().last_capture);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(db->list_documents().value().empty());
}

TEST_F(X11Test, OneCaptureStoresAPendingScreenshotAndAnnouncesIt) {
  xterm("Notes", {"-geometry", "80x24+100+100"});
  auto m = manager();
  auto app = recording_app();
  auto r = m->capture_once(app);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const CaptureResult& c = r.value();
  EXPECT_EQ(c.mode, CaptureMode::ActiveWindow);
  EXPECT_EQ(c.source_app, "XTerm");
  EXPECT_EQ(c.window_title, "Notes");
  EXPECT_EQ(c.path.parent_path(), m->captures_dir());
  EXPECT_EQ(c.path.filename().string(), capture_file_path("", c.captured_at).filename().string());

  auto status = m->status();
  EXPECT_EQ(status.capture_count, 1u);
  EXPECT_EQ(status.last_capture, c.captured_at);

  auto docs = db->list_documents().value();
  ASSERT_EQ(docs.size(), 1u);
  const Document& d = docs[0];
  EXPECT_EQ(d.title, "Screenshot - XTerm");
  EXPECT_EQ(d.file_path, c.path.string());
  EXPECT_EQ(d.file_type, DocumentType::Screenshot);
  EXPECT_EQ(d.file_size, static_cast<std::int64_t>(c.file_size));
  EXPECT_EQ(d.file_hash, sha256_file(c.path).value());
  EXPECT_EQ(d.metadata["resolution"], std::to_string(c.width) + "x" + std::to_string(c.height));
  EXPECT_EQ(d.metadata["window_title"], "Notes");

  auto started = app->events("capture-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, nlohmann::json({{"document_id", d.id},
                                                {"file_path", d.file_path},
                                                {"source_app", "XTerm"},
                                                {"window_title", "Notes"},
                                                {"generated_title", nullptr}}));
  EXPECT_EQ(processing_sources(*app), (std::vector<std::optional<std::string>>{"XTerm"}));
}

bool ingestion_ended(const RecordingApp& app) {
  return app.wait_for([](const std::vector<testing::RecordedEvent>& evs) {
    for (const auto& e : evs) {
      if (e.name == "capture-complete" || e.name == "capture-error") return true;
    }
    return false;
  });
}

// The whole road: an allowed window becomes a completed, searchable
// screenshot document holding the text the model read from the picture.
TEST_F(X11Test, AnAllowedWindowEndsAsACompletedSearchableScreenshot) {
  xterm("Quarterly notes");
  CaptureConfig config;
  config.filter_mode = AppFilterMode::Whitelist;
  config.app_list = {"xterm"};
  auto m = manager(config);
  auto app = recording_app();
  auto r = m->capture_once(app);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(ingestion_ended(*app));
  auto errors = app->events("capture-error");
  ASSERT_TRUE(errors.empty()) << errors[0].payload.dump();
  auto started = app->events("capture-started").at(0).payload;
  auto complete = app->events("capture-complete").at(0).payload;
  const std::string id = started["document_id"];
  EXPECT_EQ(complete, nlohmann::json({{"document_id", id},
                                      {"file_path", r.value().path.string()},
                                      {"source_app", "XTerm"},
                                      {"window_title", "Quarterly notes"},
                                      {"generated_title", "Northern revenue notes"}}));

  auto doc = db->get_document(id).value();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, DocumentStatus::Completed);
  EXPECT_TRUE(doc->ingested_at);
  EXPECT_EQ(doc->title, "Northern revenue notes");
  EXPECT_EQ(doc->file_type, DocumentType::Screenshot);
  auto chunks = db->get_chunks_for_document(id).value();
  ASSERT_FALSE(chunks.empty());
  EXPECT_NE(chunks[0].content.find(kScreenText), std::string::npos) << chunks[0].content;
  auto hits = db->search_fts("northern", 10).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, chunks[0].id);

  // The model was shown the capture file itself.
  bool sent_png = false;
  for (const auto& req : fake.requests("generateContent")) {
    const auto body = nlohmann::json::parse(req.body);
    for (const auto& content : body["contents"]) {
      for (const auto& part : content["parts"]) {
        if (!part.contains("inline_data")) continue;
        EXPECT_EQ(part["inline_data"]["mimeType"], "image/png");
        auto bytes = base64_decode(part["inline_data"]["data"].get<std::string>());
        sent_png |= bytes && sha256_hex(*bytes) == doc->file_hash;
      }
    }
  }
  EXPECT_TRUE(sent_png);
  std::vector<std::string> stages;
  for (const auto& e : app->events("ingestion-progress")) {
    if (e.payload["document_id"] == id) stages.push_back(e.payload["stage"]);
  }
  EXPECT_EQ(stages,
            (std::vector<std::string>{"queued", "extracting", "chunking", "embedding", "indexing", "completed"}));
  EXPECT_EQ(pipeline->semaphore().available(), 1u);
}

// An exception while the screenshot is processed: failed, reported, and
// the processing slot free again.
TEST_F(X11Test, AnExceptionInTheScreenshotsIngestionEndsItAsFailed) {
  xterm("Notes");
  auto m = manager();
  auto app = recording_app();
  app->on_emit([](std::string_view event, const nlohmann::json& payload) {
    if (event == "ingestion-progress" && payload["stage"] == "extracting") throw std::runtime_error("window gone");
  });
  auto r = m->capture_once(app);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(ingestion_ended(*app));
  auto errors = app->events("capture-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload,
            nlohmann::json({{"error", "Ingestion error: Unexpected failure: window gone"}, {"source_app", "XTerm"}}));
  EXPECT_TRUE(app->events("capture-complete").empty());
  auto doc = db->get_document(app->events("capture-started").at(0).payload["document_id"].get<std::string>()).value();
  EXPECT_EQ(doc->status, DocumentStatus::Failed);
  EXPECT_EQ(doc->error_message, "Ingestion error: Unexpected failure: window gone");
  EXPECT_EQ(pipeline->semaphore().available(), 1u);
  EXPECT_EQ(pipeline->get_progress(doc->id)->stage, IngestionStage::Failed);
}

TEST_F(X11Test, AFailingPopUpDoesNotFailTheCapture) {
  xterm("Notes");
  auto m = manager();
  auto app = recording_app();
  app->fail_popups(AppError::framework("no window"));
  log::Capture cap;
  auto r = m->capture_once(app);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(cap.text().find("WARN tessaryn_lib::capture: Failed to show processing notification: Framework error: "
                            "no window"),
            std::string::npos)
      << cap.text();
  EXPECT_EQ(app->events("capture-started").size(), 1u);
}

TEST_F(X11Test, FullScreenIgnoresTheFilterAndIsTitledByTime) {
  xterm("My password list");
  CaptureConfig config;
  config.mode = CaptureMode::FullScreen;
  config.filter_mode = AppFilterMode::Whitelist;  // empty: would refuse every window
  auto m = manager(config);
  auto app = recording_app();
  auto r = m->capture_once(app);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().width, 1920u);
  EXPECT_EQ(r.value().height, 1080u);
  EXPECT_FALSE(r.value().source_app);
  EXPECT_FALSE(r.value().window_title);
  auto d = db->list_documents().value().at(0);
  EXPECT_EQ(d.title, "Screenshot - " + format_utc(r.value().captured_at, "%Y-%m-%d %H:%M:%S"));
  EXPECT_EQ(d.metadata["capture_mode"], "full_screen");
  EXPECT_TRUE(d.metadata["source_app"].is_null());
  EXPECT_TRUE(d.metadata["window_title"].is_null());
  auto started = app->events("capture-started").at(0).payload;
  EXPECT_TRUE(started["source_app"].is_null());
  EXPECT_TRUE(started["window_title"].is_null());
  EXPECT_EQ(processing_sources(*app), (std::vector<std::optional<std::string>>{std::nullopt}));
}

// Two captures within one second: two files, two documents, and the first
// document's file still holds the first picture.
TEST_F(X11Test, TwoCapturesInOneSecondKeepTwoFilesAndTwoDocuments) {
  // A small window keeps each capture short, so two fall in one second soon.
  xterm("Notes", {"-geometry", "20x5+50+50"});
  auto m = manager();
  auto app = recording_app();
  std::optional<std::pair<CaptureResult, CaptureResult>> pair;
  for (int attempt = 0; attempt < 60 && !pair; ++attempt) {
    auto a = m->capture_once(app);
    auto b = m->capture_once(app);
    ASSERT_TRUE(a.ok() && b.ok());
    if (std::chrono::floor<std::chrono::seconds>(a.value().captured_at) ==
        std::chrono::floor<std::chrono::seconds>(b.value().captured_at)) {
      pair.emplace(a.value(), b.value());
    }
  }
  ASSERT_TRUE(pair) << "no two captures fell in one second";
  auto [a, b] = *pair;
  EXPECT_NE(a.path, b.path);
  // Both carry the second in their names, the later one with a suffix.
  std::string second = capture_file_path("", a.captured_at).stem().string();
  EXPECT_EQ(a.path.filename().string().rfind(second, 0), 0u) << a.path;
  EXPECT_EQ(b.path.filename().string().rfind(second + "_", 0), 0u) << b.path;
  auto da = db->get_document_by_path(a.path.string()).value();
  auto dbb = db->get_document_by_path(b.path.string()).value();
  ASSERT_TRUE(da && dbb);
  EXPECT_NE(da->id, dbb->id);
  EXPECT_EQ(da->file_hash, sha256_file(a.path).value());
  EXPECT_EQ(dbb->file_hash, sha256_file(b.path).value());
}

TEST_F(X11Test, ARefusedInsertKeepsTheFileCountsTheGrabAndAnnouncesNothing) {
  xterm("Notes");
  auto m = manager();
  {
    testing::RawDb raw(tmp / "tessaryn.db");
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'full'); END;"), "");
  }
  auto app = recording_app();
  auto r = m->capture_once(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_NE(r.error().to_string().find("full"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(files_in(m->captures_dir()).size(), 1u);
  EXPECT_EQ(m->status().capture_count, 1u);
  EXPECT_TRUE(m->status().last_capture);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(processing_sources(*app).empty());
}

// A capture waiting on a stalled X server holds no capture lock: settings
// can still be applied.
TEST_F(X11Test, AStalledServerDoesNotHoldUpAConfigurationChange) {
  xterm("Notes");
  auto m = manager();
  auto app = recording_app();
  ASSERT_EQ(::kill(x->server_pid(), SIGSTOP), 0);
  auto capture = std::async(std::launch::async, [&] { return m->capture_once(app); });
  // Time for the capture to reach the server; the check below holds either way.
  std::this_thread::sleep_for(300ms);
  auto update = std::async(std::launch::async, [&] {
    CaptureConfig c;
    c.filter_mode = AppFilterMode::Blacklist;
    c.app_list = {"firefox"};
    m->update_config(c);
    return m->status().interval_secs;
  });
  bool applied = update.wait_for(10s) == std::future_status::ready;
  ::kill(x->server_pid(), SIGCONT);
  EXPECT_TRUE(applied);
  EXPECT_EQ(capture.wait_for(30s), std::future_status::ready);
}

TEST_F(X11Test, AFailedWriteLeavesNoFileAndNoDocument) {
  CaptureConfig config;
  config.mode = CaptureMode::FullScreen;
  auto m = manager(config);
  auto app = recording_app();
  auto r = [&] {
    testing::FileSizeLimit full(1000);
    return m->capture_once(app);
  }();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("Screen capture error: Failed to save screenshot: File too large", 0), 0u)
      << r.error().to_string();
  EXPECT_TRUE(files_in(m->captures_dir()).empty());
  EXPECT_TRUE(db->list_documents().value().empty());
  EXPECT_EQ(m->status().capture_count, 0u);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(X11Test, TheCapturesFolderRemovedWhileRunningIsMadeAgain) {
  xterm("Notes");
  auto m = manager();
  fs::remove_all(m->captures_dir());
  auto r = m->capture_once(recording_app());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(fs::exists(r.value().path));
  EXPECT_EQ(fs::status(m->captures_dir()).permissions(), fs::perms::owner_all);
}

TEST_F(X11Test, WithoutADisplayEachCaptureFailsClearly) {
  std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  auto m = manager();
  auto app = recording_app();
  auto active = m->capture_once(app);
  CaptureConfig full;
  full.mode = CaptureMode::FullScreen;
  m->update_config(full);
  auto whole = m->capture_once(app);
  auto info = get_foreground_window_info();
  auto apps = list_running_applications();
  // The scheduler logs each failed tick and goes on.
  log::Capture cap;
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : cap.lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  full.enabled = true;
  full.interval_secs = 1;
  m->update_config(full);
  CaptureManager::start(m, app);
  bool ticked = e2e::wait_until(
      [&] {
        return count(
                   "WARN tessaryn_lib::capture::scheduler: Scheduled capture failed: "
                   "Screen capture error: Failed to enumerate monitors: No X display: "
                   "DISPLAY is not set") >= 2;
      },
      30s);
  bool running = m->status().scheduler_running;
  m->stop_scheduler();
  // The loop reads DISPLAY until it has ended.
  bool ended = e2e::wait_until([&] { return count("Capture scheduler loop ended") == 1; }, 30s);
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(ticked) << cap.text();
  EXPECT_TRUE(running);
  EXPECT_TRUE(ended) << cap.text();
  EXPECT_EQ(m->status().capture_count, 0u);
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error().to_string(),
            "Screen capture error: Failed to enumerate windows: No X display: DISPLAY is not set");
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().to_string(),
            "Screen capture error: Failed to enumerate monitors: No X display: DISPLAY is not set");
  EXPECT_FALSE(info);
  EXPECT_TRUE(apps.empty());
}

TEST_F(X11Test, TheSchedulerCapturesOnItsInterval) {
  CaptureConfig config;
  config.enabled = true;
  config.interval_secs = 1;
  config.mode = CaptureMode::FullScreen;
  auto m = manager(config);
  auto app = recording_app();
  CaptureManager::start(m, app);
  EXPECT_TRUE(e2e::wait_until([&] { return m->status().capture_count >= 2; }, 30s));
  m->stop_scheduler();
  EXPECT_FALSE(m->status().scheduler_running);
  // A capture counts once its file is written; its document follows a moment
  // later, and one under way when the stop came still ends.
  EXPECT_TRUE(e2e::wait_until([&] { return db->list_documents().value().size() >= 2u; }, 30s));
}

}  // namespace
}  // namespace tessaryn::capture
