// The real program in a real web view: Xvfb with openbox, a D-Bus session,
// tessaryn --automation with fresh HOME and XDG folders, driven through
// WebKitWebDriver. Everything started here is stopped at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "e2e/require.h"
#include "support/fake_gemini.h"
#include "support/locale.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The program runs under a German locale (decimal comma), as on such a
// desktop, and talks to a fake model service.
struct World {
  tessaryn::testing::GermanLocale german;
  tessaryn::testing::FakeGemini model;
  e2e::Session session;
};
World* world = nullptr;
e2e::Session* w = nullptr;

// The id of a process that has ended.
pid_t gone_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

// A tray folder a run that ended without cleaning up left behind.
fs::path stale_tray_folder;

// Web processes the program runs (its descendants named so).
int web_processes(pid_t root) {
  std::vector<pid_t> tree = {root};
  int n = 0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::ifstream in("/proc/" + std::to_string(tree[i]) + "/task/" + std::to_string(tree[i]) + "/children");
    for (pid_t c; in >> c;) tree.push_back(c);
    std::ifstream comm("/proc/" + std::to_string(tree[i]) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("WebKitWebProces", 0) == 0) ++n;
  }
  return n;
}

std::vector<fs::path> tray_folders(const fs::path& base) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec))
    if (e.path().filename().string().rfind("com.tessaryn.app-", 0) == 0) out.push_back(e.path());
  return out;
}

// "black 12% drawn 40%; " for a picture's shares.
std::string fmt_frame(double black, double drawn) {
  return "black " + std::to_string(static_cast<int>(black * 100)) + "% drawn " +
         std::to_string(static_cast<int>(drawn * 100)) + "%; ";
}

class E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    w = &world->session;
    if (!world->german.ok()) return;
    e2e::SessionOptions options;
    options.secret_service = true;  // so settings that hold a key can be saved
    // The window layer's debug lines tell when a refused navigation was handled.
    options.extra_env = {"LOCPATH=" + world->german.path().string(), std::string("LANG=") + world->german.name(),
                         "TESSARYN_API_BASE_URL=" + world->model.base_url(),
                         std::string("SPDLOG_LEVEL=tessaryn=debug,framework=debug")};
    options.before_start = [](const fs::path&) {
      stale_tray_folder = w->run / ("com.tessaryn.app-" + std::to_string(gone_pid()));
      fs::create_directories(stale_tray_folder);
      std::ofstream(stale_tray_folder / "tray-icon.png") << "old";
    };
    w->start(options);
  }
  static void TearDownTestSuite() {
    // Kept for a look when something failed.
    w->stop(::testing::UnitTest::GetInstance()->failed_test_count() != 0);
    delete world;
    world = nullptr;
    w = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world->german.ok()) << world->german.error();
    E2E_REQUIRE_RUNNING(*w);
  }
  e2e::WebDriver& wd() { return *w->wd; }

  json windows() { return wd().invoke("automation_windows")["value"]; }
  // The main window's X id, waited for while it is being mapped again (after
  // a restore, or a reload on a loaded machine); empty when it never shows.
  std::string main_window_id() {
    std::string id;
    e2e::wait_until(
        [&] {
          id = e2e::capture(w->xenv() + "xdotool search --onlyvisible --name '^Tessaryn$' 2>/dev/null | head -1");
          id.erase(id.find_last_not_of('\n') + 1);
          return !id.empty();
        },
        5s);
    return id;
  }
  json window(const std::string& label) {
    for (const auto& x : windows())
      if (x["label"] == label) return x;
    return nullptr;
  }
};

TEST_F(E2E, StartupLogAndNotificationIdentity) {
  std::string log = e2e::read_text(w->app_log);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.substr(0, log.find('\n')).find("INFO tessaryn_lib: Starting Tessaryn"), std::string::npos) << log;
  std::vector<std::string> order = {"Starting Tessaryn", "Created AUMID registry entry", "System tray initialized",
                                    "Set high-resolution window icon (256x256)", "Tessaryn initialized successfully"};
  std::size_t at = 0;
  for (const auto& line : order) {
    auto p = log.find(line, at);
    EXPECT_NE(p, std::string::npos) << line << "\n" << log;
    if (p != std::string::npos) at = p;
  }
  fs::path entry = w->dir / "data" / "applications" / "com.tessaryn.app.desktop";
  EXPECT_NE(log.find("Created AUMID registry entry: " + entry.string()), std::string::npos);
  std::string text = e2e::read_text(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Tessaryn\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=" + (fs::weakly_canonical(w->bin) / "icons" / "32x32.png").string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nX-Tessaryn-IconBackgroundColor=FF1e293b\n"), std::string::npos);
  // The tray icon was written as a PNG for the indicator.
  bool png = false;
  for (const auto& e : fs::recursive_directory_iterator(w->run))
    if (e.path().extension() == ".png") png = true;
  EXPECT_TRUE(png);
  // The folder of a run that is gone was removed; this run's own is there.
  EXPECT_FALSE(fs::exists(stale_tray_folder));
  EXPECT_EQ(tray_folders(w->run), std::vector<fs::path>{w->run / ("com.tessaryn.app-" + std::to_string(w->app.pid()))});
}

TEST_F(E2E, StartsWithAPrivateTrayFolderWhenTheRuntimeFolderIsUnusable) {
  fs::path not_a_folder = w->dir / "work" / "runtime-file";
  std::ofstream(not_a_folder) << "x";
  e2e::Session other;
  e2e::SessionOptions options;
  options.extra_env = {"XDG_RUNTIME_DIR=" + not_a_folder.string()};
  ASSERT_TRUE(other.start(options)) << other.failure();
  fs::path base = other.dir / "tmp" / ("com.tessaryn.app-" + std::to_string(::geteuid()));
  fs::path own = base / ("com.tessaryn.app-" + std::to_string(other.app.pid()));
  struct stat st {};
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(own / "tray-icon.png"));
  // Exit removes it.
  other.wd->execute("window.__TESSARYN__.invoke('automation_tray_menu', { id: 'quit' }); return true;");
  auto code = other.app.wait_for(15s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(base));
  other.stop();
}

TEST_F(E2E, MainWindowCarriesTheIconTheLogNames) {
  // icons/icon.png is 512 x 512, more than an X icon property holds; the
  // window gets it at 256 x 256 with smaller sizes, as the log says.
  // The main window is the one of that name with icons of its own.
  std::string sizes =
      e2e::capture(w->xenv() +
                   "for id in $(xdotool search --name '^Tessaryn$'); do"
                   "  xprop -len 100000000 -id $id _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'; done");
  EXPECT_EQ(sizes,
            "Icon (256 x 256)\nIcon (128 x 128)\nIcon (64 x 64)\nIcon (48 x 48)\nIcon (32 x 32)\nIcon (16 x 16)\n");
}

// GTK gives the program the user's locale; numbers to and from the model
// service still use a decimal point.
TEST_F(E2E, ModelServiceNumbersUnderAGermanLocale) {
  world->model.set_handler("batchEmbedContents", [](const tessaryn::testing::RecordedRequest&) {
    return tessaryn::testing::ScriptedResponse::json(R"({"embeddings":[{"values":[0.0123,-0.5,2.5e-3,1e-7]}]})");
  });
  json r = wd().invoke("automation_model_numbers");
  ASSERT_EQ(r["ok"], true) << r;
  // The program really is in the German locale, numbers apart.
  std::string locale = r["value"]["locale"].get<std::string>();
  EXPECT_NE(locale.find("LC_CTYPE=de_DE.UTF-8"), std::string::npos) << locale;
  EXPECT_NE(locale.find("LC_NUMERIC=C"), std::string::npos) << locale;

  auto asked = world->model.requests("generateContent");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("\"temperature\":0.7"), std::string::npos) << asked[0].body;
  EXPECT_EQ(json::parse(asked[0].body)["generation_config"]["temperature"], 0.7) << asked[0].body;
  EXPECT_NE(asked[0].body.find("timestamp=\\\"12.5\\\""), std::string::npos) << asked[0].body;

  json values = r["value"]["embedding"];
  ASSERT_EQ(values.size(), 4u) << values;
  const float want[] = {0.0123f, -0.5f, 2.5e-3f, 1e-7f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(values[i].get<float>(), want[i]) << values;
}

TEST_F(E2E, MainWindowTitleMaximisedAndRestoredSize) {
  EXPECT_EQ(wd().get("title"), "Tessaryn");
  json main = window("main");
  ASSERT_TRUE(main.is_object()) << windows();
  EXPECT_EQ(main["title"], "Tessaryn");
  EXPECT_TRUE(main["maximized"].get<bool>());
  EXPECT_TRUE(main["visible"].get<bool>());
  ASSERT_TRUE(wd().invoke("automation_unmaximize", {{"label", "main"}})["ok"].get<bool>());
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        json m = window("main");
        return m.is_object() && !m["maximized"].get<bool>() && m["width"] == 1400 && m["height"] == 900;
      },
      10s))
      << windows();
  json m = window("main");
  // Centred on the 1920 x 1080 screen (the frame moves it a little).
  EXPECT_NEAR(m["x"].get<double>() + 700, 960, 30) << m;
  EXPECT_NEAR(m["y"].get<double>() + 450, 540, 40) << m;
  // The minimum size holds against a request to shrink it.
  const std::string id = main_window_id();
  ASSERT_FALSE(id.empty());
  e2e::capture(w->xenv() + "xdotool windowsize " + id + " 1000 700");
  EXPECT_TRUE(e2e::wait_until([&] { return window("main")["width"] == 1000; }, 5s)) << window("main");
  // Asked for less, the window stops at its minimum: the size it lands on
  // shows the request was handled, and that it went no smaller.
  e2e::capture(w->xenv() + "xdotool windowsize " + id + " 300 200");
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        json s = window("main");
        return s["width"] == 800 && s["height"] == 600;
      },
      5s))
      << window("main");
  ASSERT_EQ(wd().invoke("automation_windows")["ok"], true);
}

TEST_F(E2E, PageFromAppOriginUnderItsPolicy) {
  EXPECT_EQ(wd().execute("return location.href;"), "tessaryn://localhost/index.html");
  // An inline script does not run.
  EXPECT_EQ(wd().execute("var s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
                         "document.head.appendChild(s); return window.__inlineRan === true;"),
            false);
  // The policy header of the page, with the script hashes.
  json csp = wd().execute_async(
      "var cb = arguments[0]; fetch('/index.html').then(function (r) {"
      "  cb([r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')]); },"
      "  function (e) { cb(String(e)); });");
  ASSERT_TRUE(csp.is_array()) << csp;
  EXPECT_EQ(csp[0], 200);
  EXPECT_NE(csp[1].is_string() ? csp[1].get<std::string>().find("text/html") : std::string::npos, std::string::npos)
      << csp;
  std::string policy = csp[2].is_string() ? csp[2].get<std::string>() : "";
  EXPECT_NE(policy.find("script-src 'self' blob: 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
  // An unknown asset is a 404, not a crash.
  EXPECT_EQ(wd().execute_async("var cb = arguments[0]; fetch('/assets/missing.js').then(function (r) { cb(r.status); },"
                               " function (e) { cb(String(e)); });"),
            404);

  // A fetch to another origin is refused and never reaches it.
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("hello", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  e2e::wait_until([&] { return server.is_running(); }, 5s);
  json r = wd().execute_async(
      "var cb = arguments[1]; fetch(arguments[0]).then(function () { cb('fetched'); },"
      " function () { cb('refused'); });",
      json::array({"http://127.0.0.1:" + std::to_string(port) + "/"}));
  // Nor can the window be navigated away to that origin, where it would reach the bridge.
  const std::size_t from = e2e::read_text(w->app_log).size();
  wd().execute("var u = arguments[0]; setTimeout(function () { location.href = u; }, 0); return true;",
               json::array({"http://127.0.0.1:" + std::to_string(port) + "/"}));
  // Once the program has refused it, the page is the one it was.
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        return e2e::read_text(w->app_log)
                   .find("Blocked navigation to http://127.0.0.1:" + std::to_string(port) + "/", from) !=
               std::string::npos;
      },
      10s));
  EXPECT_EQ(wd().execute("return location.href;"), "tessaryn://localhost/index.html");
  server.stop();
  t.join();
  EXPECT_EQ(r, "refused");
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(E2E, LinksAndFormsDoNotReplaceThePage) {
  const std::string page = "tessaryn://localhost/index.html";
  const char* add_controls =
      "var d = document.createElement('div'); d.id = 'e2e-controls';"
      "d.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;background:#fff;padding:8px';"
      "d.innerHTML = '<p><a id=\"e2e-link\" href=\"notes.md\">notes</a></p>'"
      "  + '<form action=\"search.html\"><button id=\"e2e-submit\">go</button></form>'"
      "  + '<p><a id=\"e2e-jump\" href=\"#e2e-anchor\">jump</a></p>';"
      "document.body.appendChild(d); window.__e2eStayed = true; return true;";
  ASSERT_EQ(wd().execute(add_controls), true);
  for (const char* css : {"#e2e-link", "#e2e-submit"}) {
    ASSERT_TRUE(wd().click(css)) << css;
    bool left = e2e::wait_until([&] { return wd().execute("return location.href;") != page; }, 2s);
    EXPECT_FALSE(left) << css << " led to " << wd().execute("return location.href;");
    if (left) {
      // Back to the interface for the cases after this one.
      wd().post("url", {{"url", page}});
      e2e::wait_until([&] { return wd().execute("return !!window.__TESSARYN__;") == true; }, 20s);
      wd().execute(add_controls);
    }
  }
  EXPECT_EQ(wd().execute("return window.__e2eStayed === true;"), true);
  // A jump to an anchor of the page stays allowed.
  ASSERT_TRUE(wd().click("#e2e-jump"));
  EXPECT_TRUE(e2e::wait_until([&] { return wd().execute("return location.hash;") == "#e2e-anchor"; }, 5s));
  EXPECT_EQ(wd().execute("history.replaceState(null, '', '/index.html');"
                         "document.getElementById('e2e-controls').remove(); return location.href;"),
            page);
}

TEST_F(E2E, AssetProtocolServesFilesAndRanges) {
  fs::path file = w->dir / "work" / "a sample é.txt";
  std::ofstream(file) << "0123456789abcdef";
  const char* fetch_js =
      "var cb = arguments[2]; var url = window.__TESSARYN__.convertFileSrc(arguments[0]);"
      "var init = arguments[1] ? { headers: { Range: arguments[1] } } : {};"
      "fetch(url, init).then(function (r) { return r.text().then(function (t) {"
      "  cb([r.status, t, r.headers.get('content-type'), r.headers.get('content-range')]); }); },"
      "  function (e) { cb(['error', String(e)]); });";
  json whole = wd().execute_async(fetch_js, json::array({file.string(), nullptr}));
  ASSERT_TRUE(whole.is_array()) << whole;
  EXPECT_EQ(whole[0], 200) << whole;
  EXPECT_EQ(whole[1], "0123456789abcdef");
  EXPECT_NE(whole[2].is_string() ? whole[2].get<std::string>().find("text/plain") : std::string::npos,
            std::string::npos)
      << whole;

  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  for (const Case& c :
       {Case{"bytes=2-5", 206, "2345", "bytes 2-5/16"}, Case{"bytes=-3", 206, "def", "bytes 13-15/16"},
        Case{"bytes=10-", 206, "abcdef", "bytes 10-15/16"}, Case{"bytes=40-50", 416, nullptr, "bytes */16"},
        Case{"lines=1-2", 416, nullptr, "bytes */16"}}) {
    json r = wd().execute_async(fetch_js, json::array({file.string(), c.range}));
    ASSERT_TRUE(r.is_array()) << c.range << " " << r;
    EXPECT_EQ(r[0], c.status) << c.range << " " << r;
    if (c.body) {
      EXPECT_EQ(r[1], c.body) << c.range;
    }
    EXPECT_EQ(r[3], c.content_range) << c.range << " " << r;
  }
  json missing = wd().execute_async(fetch_js, json::array({(w->dir / "nope.pdf").string(), nullptr}));
  EXPECT_EQ(missing[0], 404) << missing;

  // A file of many reads arrives whole and in order, and a long range is
  // cut at 8 MiB; every byte is checked against the pattern it was written with.
  fs::path big = w->dir / "work" / "big.bin";
  const std::uint64_t big_size = 9 * 1048576 + 7;
  {
    std::string bytes(big_size, '\0');
    for (std::uint64_t i = 0; i < big_size; ++i) bytes[i] = static_cast<char>((i ^ (i >> 13)) & 0xff);
    std::ofstream(big, std::ios::binary) << bytes;
  }
  const char* check_js =
      "var cb = arguments[3], from = arguments[2], url = window.__TESSARYN__.convertFileSrc(arguments[0]);"
      "var init = arguments[1] ? { headers: { Range: arguments[1] } } : {};"
      "fetch(url, init).then(function (r) { return r.arrayBuffer().then(function (b) {"
      "  var a = new Uint8Array(b), bad = 0;"
      "  for (var i = 0; i < a.length; i++) { var n = from + i; if (a[i] !== ((n ^ Math.floor(n / 8192)) & 255)) "
      "bad++; }"
      "  cb([r.status, a.length, bad, r.headers.get('content-range')]); }); },"
      "  function (e) { cb(['error', String(e)]); });";
  EXPECT_EQ(wd().execute_async(check_js, json::array({big.string(), nullptr, 0})),
            json::array({200, big_size, 0, nullptr}));
  EXPECT_EQ(wd().execute_async(check_js, json::array({big.string(), "bytes=1000-", 1000})),
            json::array({206, 8 * 1048576, 0, "bytes 1000-8389607/" + std::to_string(big_size)}));

  // Only regular files are served: a named pipe must not even be opened
  // (the open would wait for a writer and freeze the program), nor a device
  // or a folder. A writer here looks for a reader of the pipe all along and,
  // should it find one, writes to it so the program goes on.
  fs::path fifo = w->dir / "work" / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> finished{false}, opened{false};
  std::thread writer([&] {
    while (!finished) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        opened = true;
        (void)!::write(fd, "unblocked", 9);
        ::close(fd);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  for (const fs::path& p : {fifo, fs::path("/dev/zero"), w->dir / "work"}) {
    json r = wd().execute_async(fetch_js, json::array({p.string(), nullptr}));
    ASSERT_TRUE(r.is_array()) << p << " " << r;
    EXPECT_EQ(r[0], 404) << p << " " << r;
    EXPECT_EQ(r[1], "Not found: " + p.string()) << p;
  }
  finished = true;
  writer.join();
  EXPECT_FALSE(opened.load()) << "the program opened the named pipe";
  EXPECT_EQ(wd().invoke("plugin:app|name")["value"], "Tessaryn");
  // A picture through the protocol loads in an <img> (img-src admits it).
  fs::path png = w->bin / "icons" / "32x32.png";
  json img = wd().execute_async(
      "var cb = arguments[1]; var i = new Image(); i.onload = function () { cb([i.naturalWidth, i.naturalHeight]); };"
      "i.onerror = function () { cb('error'); }; i.src = window.__TESSARYN__.convertFileSrc(arguments[0]);",
      json::array({png.string()}));
  EXPECT_EQ(img, json::array({32, 32}));
}

// One second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
void write_tone_wav(const fs::path& p) {
  const std::uint32_t rate = 8000, samples = rate;
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i) {
    auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
    data.push_back(static_cast<char>(v & 0xff));
    data.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::ofstream out(p, std::ios::binary);
  out << "RIFF" << u32(36 + static_cast<std::uint32_t>(data.size())) << "WAVE"
      << "fmt " << u32(16) << u16(1) << u16(1) << u32(rate) << u32(rate * 2) << u16(2) << u16(16) << "data"
      << u32(static_cast<std::uint32_t>(data.size())) << data;
}

// The page's module script, a module worker of the app origin as a PDF
// renderer starts one, a blob worker and audio from a file: URL, all in the
// one page, while a fetch of a file: URL stays refused.
TEST_F(E2E, PageWorkersAndFileAudioTogether) {
  fs::path wav = w->dir / "work" / "tone é #1?.wav";
  write_tone_wav(wav);
  EXPECT_EQ(wd().execute("return document.getElementById('root').dataset.view;"), "main");
  json r = wd().execute_async(
      "var path = arguments[0], cb = arguments[1], out = {}, left = 4;"
      "function done(k, v) { out[k] = v; if (--left === 0) cb(out); }"
      // A module worker from the app origin: the interface's own script, which
      // needs a document and so fails inside the worker once it has loaded.
      "var src = document.querySelector('script[type=module]').src;"
      "try { var mw = new Worker(src, { type: 'module' });"
      "  mw.onerror = function (e) { done('module_worker', e.message || 'load failed'); };"
      "  mw.onmessage = function (e) { done('module_worker', 'message ' + e.data); };"
      "} catch (e) { done('module_worker', 'threw ' + e); }"
      "try { var bw = new Worker(URL.createObjectURL(new Blob(['postMessage(\"pong\")'],"
      "  { type: 'text/javascript' })), { type: 'module' });"
      "  bw.onmessage = function (e) { done('blob_worker', e.data); };"
      "  bw.onerror = function (e) { done('blob_worker', 'error ' + e.message); };"
      "} catch (e) { done('blob_worker', 'threw ' + e); }"
      "var a = new Audio(); a.muted = true;"
      "a.onerror = function () { done('audio', 'error ' + (a.error && a.error.code)); };"
      "a.onloadedmetadata = function () { var d = a.duration;"
      "  a.play().then(function () {"
      "    (function wait() { if (a.currentTime > 0) return done('audio', { duration: d, played: true });"
      "      setTimeout(wait, 50); })(); }, function (e) { done('audio', { duration: d, played: String(e) }); }); };"
      "a.src = window.__TESSARYN__.convertFileSrc(path, 'file');"
      "fetch('file:///etc/hostname').then(function () { done('fetch', 'fetched'); },"
      "  function () { done('fetch', 'refused'); });",
      json::array({wav.string()}));
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r["blob_worker"], "pong") << r;
  EXPECT_NE(r["module_worker"].dump().find("ReferenceError"), std::string::npos) << r;
  ASSERT_TRUE(r["audio"].is_object()) << r;
  EXPECT_NEAR(r["audio"]["duration"].get<double>(), 1.0, 0.01) << r;
  EXPECT_EQ(r["audio"]["played"], true) << r;
  EXPECT_EQ(r["fetch"], "refused") << r;
}

TEST_F(E2E, CommandTextsAndBadInput) {
  json r = wd().invoke("plugin:window|set_size", {{"value", {{"width", 10}, {"height", 10}}}});
  EXPECT_EQ(r, json({{"ok", false}, {"error", "Command plugin:window|set_size not allowed by ACL"}}));
  r = wd().invoke("plugin:fs|read_text_file", {{"path", "/etc/passwd"}});
  EXPECT_EQ(r["error"], "Command plugin:fs|read_text_file not allowed by ACL");
  r = wd().invoke("no_such_command");
  EXPECT_EQ(r, json({{"ok", false}, {"error", "Command no_such_command not found"}}));
  // Answers carry text beyond ASCII whole, also outside the 16-bit range.
  r = wd().invoke("no_such_command_é🦉");
  EXPECT_EQ(r, json({{"ok", false}, {"error", "Command no_such_command_é🦉 not found"}}));
  // A granted window command on a window that does not exist.
  r = wd().invoke("plugin:window|hide", {{"label", "nope"}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["error"], "Framework error: window not found: nope");
  // Granted but with arguments of the wrong shape.
  r = wd().invoke("plugin:event|listen", {{"event", 5}});
  EXPECT_EQ(
      r, json({{"ok", false},
               {"error", "invalid args `event` for command `listen`: invalid type: integer `5`, expected a string"}}));
  // Malformed messages straight at the message handler, whose answers come
  // as the text of a refused reply.
  json bad = wd().execute_async(
      "var cb = arguments[0]; var port = window.webkit.messageHandlers.tessaryn; var out = [];"
      "var deep = '['.repeat(60000) + ']'.repeat(60000);"
      "var msgs = ['{', 42, JSON.stringify({ args: {} }), JSON.stringify({ cmd: 'x', args: [1] }), "
      "JSON.stringify([1]),"
      // Nested so deep that copying it would overflow the stack, and too big.
      "  '{\"cmd\":\"plugin:event|emit\",\"args\":{\"event\":\"deep\",\"payload\":' + deep + '}}',"
      "  '{\"cmd\":\"plugin:event|listen\",\"args\":{\"event\":\"deep\",\"handler\":' + deep + '}}',"
      "  '{\"cmd\":\"plugin:app|name\",\"args\":{\"pad\":\"' + 'a'.repeat(17 * 1048576) + '\"}}'];"
      "(function next(i) { if (i === msgs.length) return cb(out);"
      "  port.postMessage(msgs[i]).then(function (a) { out.push('resolved: ' + a); next(i + 1); },"
      "    function (e) { try { out.push(JSON.parse(e.message)); } catch (x) { out.push('rejected: ' + e); }"
      "      next(i + 1); }); })(0);");
  ASSERT_TRUE(bad.is_array()) << bad;
  ASSERT_EQ(bad.size(), 8u);
  for (const auto& a : bad) {
    ASSERT_TRUE(a.is_object()) << a;
    EXPECT_FALSE(a["ok"].get<bool>()) << a;
    EXPECT_NE(a["error"].get<std::string>().find("malformed IPC message"), std::string::npos) << a;
  }
  EXPECT_EQ(bad[5]["error"], "Framework error: malformed IPC message: nested deeper than 512 levels");
  EXPECT_EQ(bad[6]["error"], "Framework error: malformed IPC message: nested deeper than 512 levels");
  EXPECT_EQ(bad[7]["error"], "Framework error: malformed IPC message: larger than 16 MiB");
  // The page's own bridge refuses an oversized call with the same text.
  json big = wd().execute_async(
      "var cb = arguments[0]; window.__TESSARYN__.invoke('plugin:app|name', { pad: 'a'.repeat(17 * 1048576) })"
      "  .then(function (v) { cb({ ok: true, value: v }); }, function (e) { cb({ ok: false, error: e }); });");
  EXPECT_EQ(big, json({{"ok", false}, {"error", "Framework error: malformed IPC message: larger than 16 MiB"}}));
  // A call big enough to be parsed off the main thread arrives whole.
  json echoed = wd().execute_async(
      "var cb = arguments[0], big = '\u00e9\"'.repeat(300000), ev = window.__TESSARYN__.event;"
      "ev.listen('e2e-big', function (e) { cb(e.payload === big || 'changed: ' + String(e.payload).length); })"
      "  .then(function () { return ev.emit('e2e-big', big); }).catch(function (e) { cb(String(e)); });");
  EXPECT_EQ(echoed, true);
  // A key given twice is refused, whatever it is and however deep: the last
  // one would otherwise win and run another command than the one named first.
  json twice = wd().execute_async(
      "var cb = arguments[0], port = window.webkit.messageHandlers.tessaryn, out = [];"
      "var msgs = ['{\"cmd\":\"plugin:app|name\",\"args\":{},\"cmd\":\"reset_database\"}',"
      "  '{\"cmd\":\"plugin:event|emit\",\"args\":{\"event\":\"e\",\"payload\":{\"a\":[{\"k\":1,\"k\":2}]}}}'];"
      "(function next(i) { if (i === msgs.length) return cb(out);"
      "  port.postMessage(msgs[i]).then(function (a) { out.push('resolved: ' + a); next(i + 1); },"
      "    function (e) { try { out.push(JSON.parse(e.message)); } catch (x) { out.push('rejected: ' + e); }"
      "      next(i + 1); }); })(0);");
  EXPECT_EQ(twice,
            json::array({{{"ok", false}, {"error", "Framework error: malformed IPC message: duplicate key `cmd`"}},
                         {{"ok", false}, {"error", "Framework error: malformed IPC message: duplicate key `k`"}}}));
  // Still serving.
  EXPECT_EQ(wd().invoke("plugin:app|name")["value"], "Tessaryn");
  // No notification service on this bus: an error answer, not a hang.
  EXPECT_EQ(wd().invoke("plugin:notification|is_permission_granted")["value"], true);
  json n = wd().invoke("plugin:notification|notify", {{"options", {{"title", "Hi"}, {"body", "there"}}}});
  EXPECT_FALSE(n["ok"].get<bool>()) << n;
  EXPECT_EQ(n["error"].get<std::string>().rfind("Framework error: notification not shown: ", 0), 0u) << n;
  // The shell opens web links only.
  json sh = wd().invoke("plugin:shell|open", {{"path", "file:///etc/passwd"}});
  EXPECT_FALSE(sh["ok"].get<bool>()) << sh;
}

TEST_F(E2E, NativeEventReachesPage) {
  json r = wd().execute_async(
      "var cb = arguments[0]; window.__got = [];"
      "window.__TESSARYN__.event.listen('e2e-ping', function (e) { window.__got.push(e); })"
      "  .then(function () { cb(true); }, function (e) { cb(String(e)); });");
  ASSERT_EQ(r, true);
  ASSERT_TRUE(
      wd().invoke("automation_emit", {{"event", "e2e-ping"}, {"payload", {{"n", 42}, {"s", "é"}}}})["ok"].get<bool>());
  EXPECT_TRUE(e2e::wait_until([&] { return wd().execute("return window.__got.length;") == 1; }, 5s));
  json got = wd().execute("return window.__got[0];");
  EXPECT_EQ(got["event"], "e2e-ping");
  EXPECT_EQ(got["payload"], json({{"n", 42}, {"s", "é"}}));
}

// Events emitted together reach the page whole and in order, a few script
// runs for the lot rather than one run each, and all before the answer of
// the call that emitted them.
TEST_F(E2E, BurstOfEventsArrivesInOrderInFewRuns) {
  constexpr int kBurst = 500;
  json r = wd().execute_async(
      "var n = arguments[0], cb = arguments[1], t = window.__TESSARYN__, got = [], runs = 0, inRun = false;"
      "t.event.listen('e2e-burst', function (e) {"
      "  got.push(e.payload.i);"
      // A script run ends with its microtasks: one mark per run.
      "  if (!inRun) { inRun = true; runs++; Promise.resolve().then(function () { inRun = false; }); }"
      "}).then(function () {"
      "  return t.invoke('automation_emit', { event: 'e2e-burst', payload: 'x', count: n });"
      "}).then(function () { cb({ got: got, runs: runs }); },"
      "  function (e) { cb(String(e)); });",
      json::array({kBurst}));
  ASSERT_TRUE(r.is_object()) << r;
  ASSERT_EQ(r["got"].size(), static_cast<std::size_t>(kBurst)) << r["got"].size();
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(r["got"][i], i) << "at " << i;
  EXPECT_LE(r["runs"].get<int>(), kBurst / 50) << r["runs"];
}

TEST_F(E2E, NotificationPopupOpensAtTheCorner) {
  ASSERT_TRUE(wd().invoke("automation_open_popup", {{"title", "Hello"}, {"message", "World"}})["ok"].get<bool>());
  json popup;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        for (const auto& x : windows())
          if (x["label"].get<std::string>().rfind("notification-", 0) == 0) popup = x;
        return popup.is_object() && popup["visible"].get<bool>();
      },
      10s))
      << windows();
  std::string label = popup["label"];
  EXPECT_TRUE(std::regex_match(
      label, std::regex("notification-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << label;
  EXPECT_EQ(popup["title"], "Tessaryn Notification");
  EXPECT_EQ(popup["width"], 356);
  // This display cannot blend it: the window is first shown once its page
  // drew the card and fitted it, so its bottom edge is where it was placed
  // (884 + 120) and its height the card's.
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        json p = window(label);
        return p.is_object() && p["x"] == 1548 && p["y"].get<double>() + p["height"].get<double>() == 884 + 120;
      },
      5s))
      << window(label);
  EXPECT_NE(e2e::read_text(w->app_log).find("Created notification window '" + label + "' at (1548, 884)"),
            std::string::npos);
  // On top, out of the taskbar, undecorated, and the focus stayed where it was.
  std::string id = e2e::capture(w->xenv() + "xdotool search --name '^Tessaryn Notification$' | head -1");
  ASSERT_FALSE(id.empty());
  id.erase(id.find_last_not_of("\n") + 1);
  std::string state = e2e::capture(w->xenv() + "xprop -id " + id + " _NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  std::string active = e2e::capture(w->xenv() + "xdotool getactivewindow getwindowname");
  EXPECT_EQ(active.find("Tessaryn Notification"), std::string::npos) << active;
  // The pop-up's page runs in the main window's web process.
  EXPECT_EQ(web_processes(w->app.pid()), 1);
  // The content waits in the store under the label and is handed out once:
  // to the pop-up's own page if it asked first (its card is checked by the
  // viewer suite), else here.
  json c = wd().invoke("automation_take_notification", {{"label", label}});
  if (!c["value"].is_null()) {
    EXPECT_EQ(c["value"], json({{"title", "Hello"}, {"message", "World"}}));
  }
  EXPECT_EQ(wd().invoke("automation_take_notification", {{"label", label}})["value"], nullptr);
}

// This display has no compositor, so it cannot blend a transparent window:
// from the moment the pop-up maps until its card shows, no picture of it is
// a black box (a window asking for a transparent visual there shows its clear
// pixels black until its page paints).
TEST_F(E2E, PopupIsNeverDrawnAsABlackBox) {
  if (e2e::capture("command -v import").empty()) GTEST_SKIP() << "import (package imagemagick) is not installed";
  const std::string search = w->xenv() + "xdotool search --name '^Tessaryn Notification$' 2>/dev/null";
  std::set<std::string> before;
  {
    std::istringstream ids(e2e::capture(search));
    for (std::string id; ids >> id;) before.insert(id);
  }
  ASSERT_TRUE(wd().invoke("automation_open_popup", {{"title", "Drawn"}, {"message", "At once"}})["ok"].get<bool>());
  // The new pop-up's X window, once mapped.
  std::string id;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        std::istringstream ids(e2e::capture(w->xenv() + "xdotool search --onlyvisible --name "
                                                        "'^Tessaryn Notification$' 2>/dev/null"));
        for (std::string x; ids >> x;)
          if (!before.count(x)) id = x;
        return !id.empty();
      },
      20s))
      << windows();
  // Pictures of the screen where it is, one after another from the map until
  // the card shows (however long each picture takes; the card closes itself
  // a few seconds later): the share of black pixels in each, and whether
  // anything is drawn (a share of pixels unlike the most common colour).
  const fs::path shot = w->dir / "tmp" / "popup.rgb";
  struct Frame {
    double black, drawn;
  };
  std::vector<Frame> frames;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while ((frames.empty() || frames.back().drawn <= 0.1) && std::chrono::steady_clock::now() < give_up) {
    std::string geo = e2e::capture(w->xenv() + "xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(geo, m, std::regex("X=(-?\\d+)\\s+Y=(-?\\d+)\\s+WIDTH=(\\d+)\\s+HEIGHT=(\\d+)"))) break;
    fs::remove(shot);
    e2e::capture(w->xenv() + "timeout 10 import -window root -crop " + m[3].str() + "x" + m[4].str() + "+" +
                 m[1].str() + "+" + m[2].str() + " -depth 8 rgb:" + shot.string() + " 2>/dev/null");
    const std::string px = e2e::read_text(shot);
    if (px.size() < 3) continue;
    std::size_t black = 0, n = px.size() / 3;
    std::map<std::uint32_t, std::size_t> colours;
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<unsigned char>(px[3 * i]), g = static_cast<unsigned char>(px[3 * i + 1]),
                 b = static_cast<unsigned char>(px[3 * i + 2]);
      if (r < 8 && g < 8 && b < 8) ++black;
      ++colours[(r << 16) | (g << 8) | b];
    }
    std::size_t common = 0;
    for (const auto& [c, k] : colours) common = std::max(common, k);
    frames.push_back({static_cast<double>(black) / n, 1.0 - static_cast<double>(common) / n});
  }
  std::string seen;
  for (const auto& f : frames) seen += fmt_frame(f.black, f.drawn);
  ASSERT_FALSE(frames.empty());
  EXPECT_GT(frames.back().drawn, 0.1) << "the card never showed: " << seen;
  for (const auto& f : frames) EXPECT_LT(f.black, 0.5) << "a black box was drawn: " << seen;
}

// Pop-ups opened faster than they close never pile up: a few at most are
// open at once, and one whose page never gets its content (it would show
// "Loading..." for ever) is closed by the program itself.
TEST_F(E2E, PopupsStayFewAndCloseEvenWhenTheirPageNeverLoads) {
  auto popups = [&] {
    std::vector<std::string> out;
    for (const auto& x : windows())
      if (x["label"].get<std::string>().rfind("notification-", 0) == 0) out.push_back(x["label"]);
    return out;
  };
  ASSERT_TRUE(e2e::wait_until([&] { return popups().empty(); }, 30s)) << windows();
  json opened = wd().execute_async(
      "var cb = arguments[0], ps = []; for (var i = 0; i < 8; i++)"
      " ps.push(window.__TESSARYN__.invoke('automation_open_popup', { title: 'Pile ' + i, message: 'm' }));"
      "Promise.all(ps).then(function () { cb(true); }, function (e) { cb(String(e)); });");
  ASSERT_EQ(opened, true);
  EXPECT_LE(popups().size(), 3u) << windows();
  ASSERT_TRUE(e2e::wait_until([&] { return popups().empty(); }, 30s)) << windows();

  // A pop-up whose page is gone (here: sent to a blank page, as if it never
  // loaded) has nothing left that would close it: the program does.
  const std::string main_handle = wd().get("window").get<std::string>();
  std::set<std::string> handles_before;
  for (const auto& h : wd().get("window/handles")) handles_before.insert(h.get<std::string>());
  std::set<std::string> labels_before;
  for (const auto& l : popups()) labels_before.insert(l);
  ASSERT_EQ(wd().invoke("automation_open_popup", {{"title", "Blank"}})["ok"], true);
  std::string blank;
  for (const auto& l : popups())
    if (!labels_before.count(l)) blank = l;
  ASSERT_FALSE(blank.empty()) << windows();
  std::string handle;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        for (const auto& h : wd().get("window/handles"))
          if (!handles_before.count(h.get<std::string>())) handle = h.get<std::string>();
        return !handle.empty();
      },
      20s));
  wd().post("window", {{"handle", handle}});
  wd().post("url", {{"url", "about:blank"}});
  const json blanked = wd().execute("return location.href;");
  wd().post("window", {{"handle", main_handle}});
  ASSERT_EQ(blanked, "about:blank");
  EXPECT_TRUE(e2e::wait_until([&] { return window(blank).is_null(); }, 40s)) << windows();
}

TEST_F(E2E, PopupWindowCommandsActOnThePopupAlone) {
  std::string main_handle = wd().get("window").get<std::string>();
  json main_before = window("main");
  // Every call is made in one script from the pop-up. The pop-up closes
  // itself after a few seconds, so on a slow machine that may lose the
  // window before the script runs: then a new one is opened.
  const char* calls_js =
      "var cb = arguments[arguments.length - 1], t = window.__TESSARYN__, calls = arguments[0], out = [];"
      "function next(i) {"
      "  if (i === calls.length) { cb({ results: out }); return; }"
      "  var a = calls[i][1]; if (a.label === 'self') a.label = t.window.label;"
      "  t.invoke('plugin:window|' + calls[i][0], a).then("
      "    function (v) { out.push({ ok: true }); next(i + 1); },"
      "    function (e) { out.push({ ok: false, error: e }); next(i + 1); }); }"
      "next(0);";
  const json calls =
      json::array({json::array({"set_size", {{"label", "main"}, {"value", {{"width", 300}, {"height", 200}}}}}),
                   json::array({"set_position", {{"label", "main"}, {"value", {{"x", 5}, {"y", 5}}}}}),
                   json::array({"hide", {{"label", "main"}}}), json::array({"close", {{"label", "main"}}}),
                   json::array({"outer_size", {{"label", "main"}}}),
                   // Its own window, named or not, it may change.
                   json::array({"set_size", {{"value", {{"width", 356}, {"height", 110}}}}}),
                   json::array({"outer_size", {{"label", "self"}}}),
                   // A wrong argument is named in the command layer's words.
                   json::array({"set_size", {{"value", {{"width", 356}}}}}),
                   json::array({"set_position", {{"value", {{"x", "left"}, {"y", 5}}}}})});
  json r;
  std::set<std::string> seen = {main_handle};
  for (int attempt = 0; attempt < 3 && !r.contains("results"); ++attempt) {
    ASSERT_TRUE(wd().invoke("automation_open_popup", {{"title", "Own"}})["ok"].get<bool>());
    std::string popup_handle;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          for (const auto& h : wd().get("window/handles")) {
            if (seen.count(h.get<std::string>())) continue;
            wd().post("window", {{"handle", h}});
            bool ours =
                wd().execute("return location.search === '?notification=true' && !!window.__TESSARYN__;") == true;
            if (ours) {
              popup_handle = h;
              return true;
            }
            wd().post("window", {{"handle", main_handle}});
          }
          return false;
        },
        20s));
    seen.insert(popup_handle);
    r = wd().execute_async(calls_js, json::array({calls}));
    wd().post("window", {{"handle", main_handle}});
  }
  ASSERT_TRUE(r.is_object()) << r;
  const json& results = r["results"];
  ASSERT_EQ(results.size(), 9u) << r;
  int i = 0;
  for (const char* cmd : {"set_size", "set_position", "hide", "close", "outer_size"}) {
    EXPECT_EQ(results[i++],
              json({{"ok", false}, {"error", std::string("Command plugin:window|") + cmd + " not allowed by ACL"}}))
        << cmd;
  }
  EXPECT_EQ(results[5]["ok"], true) << results[5];
  EXPECT_EQ(results[6]["ok"], true) << results[6];
  EXPECT_EQ(results[7],
            json({{"ok", false}, {"error", "invalid args `value` for command `set_size`: missing field `height`"}}));
  EXPECT_EQ(results[8], json({{"ok", false},
                              {"error",
                               "invalid args `value` for command `set_position`: field `x`: invalid type: "
                               "string \"left\", expected f64"}}));
  json main_after = window("main");
  ASSERT_TRUE(main_after.is_object());
  EXPECT_EQ(main_after["visible"], true);
  EXPECT_EQ(main_after["width"], main_before["width"]);
  EXPECT_EQ(main_after["x"], main_before["x"]);
}

TEST_F(E2E, GlobalShortcutFiresOnKeyPress) {
  // Ctrl+Shift+S is the program's own capture shortcut, taken at start.
  json r = wd().execute_async(
      "var cb = arguments[0]; var gs = window.__TESSARYN__.globalShortcut; window.__keys = [];"
      "function h(e) { window.__keys.push(e.shortcut + ':' + e.state); }"
      "gs.register('Ctrl+Shift+Y', h).then(function () { return gs.register('Shift+F9', h); })"
      "  .then(function () { return gs.isRegistered('ctrl+shift+y'); })"
      "  .then(function (v) { cb(v); }, function (e) { cb('error: ' + e); });");
  ASSERT_EQ(r, true);
  e2e::capture(w->xenv() + "xdotool key ctrl+shift+y");
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        json k = wd().execute("return window.__keys;");
        return std::find(k.begin(), k.end(), "Ctrl+Shift+Y:Pressed") != k.end();
      },
      5s))
      << wd().execute("return window.__keys;");
  e2e::capture(w->xenv() + "xdotool key shift+F9");
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        json k = wd().execute("return window.__keys;");
        return std::find(k.begin(), k.end(), "Shift+F9:Pressed") != k.end();
      },
      5s))
      << wd().execute("return window.__keys;");
  // With Caps Lock on the grab still fires.
  e2e::capture(w->xenv() + "xdotool key Caps_Lock key ctrl+shift+y key Caps_Lock");
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        json k = wd().execute("return window.__keys;");
        return std::count(k.begin(), k.end(), "Ctrl+Shift+Y:Pressed") >= 2;
      },
      5s))
      << wd().execute("return window.__keys;");

  json again = wd().invoke("plugin:global-shortcut|register", {{"shortcut", "Ctrl+Shift+Y"}});
  EXPECT_EQ(again["error"], "Framework error: shortcut Ctrl+Shift+Y is already registered");
  json bad = wd().invoke("plugin:global-shortcut|register", {{"shortcut", "Ctrl+Foo"}});
  EXPECT_EQ(bad["error"], "Framework error: unknown key \"Foo\" in shortcut \"Ctrl+Foo\"");
  EXPECT_EQ(wd().invoke("plugin:global-shortcut|unregister", {{"shortcut", "Ctrl+Shift+Y"}})["ok"], true);
  EXPECT_EQ(wd().invoke("plugin:global-shortcut|is_registered", {{"shortcut", "Ctrl+Shift+Y"}})["value"], false);
}

TEST_F(E2E, TrayShowKeepsAMinimisedWindowMinimised) {
  const std::string id = main_window_id();
  ASSERT_FALSE(id.empty());
  auto minimised = [&] { return wd().invoke("plugin:window|is_minimized")["value"] == true; };
  e2e::capture(w->xenv() + "xdotool windowminimize --sync " + id);
  ASSERT_TRUE(e2e::wait_until(minimised, 5s));
  auto maximised = [&] { return wd().invoke("plugin:window|is_maximized")["value"] == true; };
  const bool was_maximised = maximised();
  ASSERT_EQ(wd().invoke("automation_tray_menu", {{"id", "show"}})["ok"], true);
  // A restore would be asked of the window manager by the program itself.
  // A change of the maximised state asked after it goes the same way, so
  // once that change is seen, a restore would have been too.
  const char* flip = was_maximised ? "automation_unmaximize" : "automation_maximize";
  const char* back = was_maximised ? "automation_maximize" : "automation_unmaximize";
  ASSERT_EQ(wd().invoke(flip)["ok"], true);
  ASSERT_TRUE(e2e::wait_until([&] { return maximised() != was_maximised; }, 5s)) << windows();
  EXPECT_TRUE(minimised());
  ASSERT_EQ(wd().invoke(back)["ok"], true);
  ASSERT_TRUE(e2e::wait_until([&] { return maximised() == was_maximised; }, 5s)) << windows();
  EXPECT_EQ(window("main")["visible"], true);
  e2e::capture(w->xenv() + "xdotool windowactivate --sync " + id);
  EXPECT_TRUE(e2e::wait_until([&] { return !minimised(); }, 5s));
}

TEST_F(E2E, ClosingTheMainWindowHidesItWhenThePageDoesNot) {
  auto alt_f4 = [&] {
    const std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    e2e::capture(w->xenv() + "xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
  };
  auto hidden = [&] {
    json m = window("main");
    return m.is_object() && m["visible"] == false;
  };
  auto show = [&] {
    ASSERT_EQ(wd().invoke("automation_tray_menu", {{"id", "show"}})["ok"], true);
    ASSERT_TRUE(e2e::wait_until([&] { return window("main")["visible"] == true; }, 5s)) << windows();
  };
  auto reload = [&] {
    wd().execute("window.__e2eOld = true; location.reload(); return true;");
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          return wd().execute(
                     "return document.readyState === 'complete' && !!window.__TESSARYN__ && !window.__e2eOld;") == true;
        },
        20s));
  };
  // No listener in the page: the window is hidden, not destroyed, and the
  // tray brings it back.
  reload();
  alt_f4();
  EXPECT_TRUE(e2e::wait_until(hidden, 5s)) << windows();
  show();
  // A listener of the page before a reload does not outlive it.
  ASSERT_EQ(wd().execute_async("var cb = arguments[0]; window.__TESSARYN__.window.getCurrent()"
                               "  .onCloseRequested(function (e) { e.preventDefault(); })"
                               "  .then(function () { cb(true); }, function (e) { cb(String(e)); });"),
            true);
  reload();
  alt_f4();
  EXPECT_TRUE(e2e::wait_until(hidden, 5s)) << windows();
  show();
  // The page's own close of the main window hides it as well: only Exit
  // ends the program, so the tray always has a window to show.
  EXPECT_EQ(wd().execute_async("var cb = arguments[0]; window.__TESSARYN__.window.getCurrent().close()"
                               "  .then(function () { cb(true); }, function (e) { cb(String(e)); });"),
            true);
  EXPECT_TRUE(e2e::wait_until(hidden, 5s)) << windows();
  show();
  EXPECT_EQ(window("main")["visible"], true);
}

// Hidden by the page and shown again by the tray, the focus command or the
// page while the window manager is still taking it down (stopped here, as
// on a busy machine), the main window comes back in the state it was
// hidden in: maximised, or at its restored size.
TEST_F(E2E, MainWindowShownAgainAsItWasHidden) {
  const std::string hide_then_show =
      "var c = arguments[0], cb = arguments[1], t = window.__TESSARYN__;"
      "t.window.getCurrent()[c[0]]().then(function () { return t.invoke(c[1], c[2]); })"
      "  .then(function () { cb(true); }, function (e) { cb(String(e)); });";
  struct Case {
    const char* hide;
    const char* show;
    json args;
    bool maximised;
  };
  const std::vector<Case> cases = {
      {"close", "automation_tray_menu", {{"id", "show"}}, true},
      {"hide", "focus_main_window", json::object(), true},
      {"hide", "plugin:window|show", {{"label", "main"}}, true},
      {"close", "automation_tray_menu", {{"id", "show"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hide) + ", then " + c.show + (c.maximised ? "" : ", restored"));
    ASSERT_EQ(wd().invoke(c.maximised ? "automation_maximize" : "automation_unmaximize")["ok"], true);
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          json m = window("main");
          return m["maximized"] == c.maximised && m["visible"] == true;
        },
        5s))
        << windows();
    const json before = window("main");
    ASSERT_EQ(::kill(w->openbox.pid(), SIGSTOP), 0);
    json done = wd().execute_async(hide_then_show, json::array({json::array({c.hide, c.show, c.args})}));
    ::kill(w->openbox.pid(), SIGCONT);
    ASSERT_EQ(done, true);
    EXPECT_TRUE(e2e::wait_until(
        [&] {
          json m = window("main");
          return m["visible"] == true && m["maximized"] == c.maximised && m["width"] == before["width"] &&
                 m["height"] == before["height"];
        },
        5s))
        << before << windows();
  }
}

TEST_F(E2E, NotificationAndWindowCommands) {
  // Names match exactly; arguments are read before anything happens.
  EXPECT_EQ(wd().invoke("Get_Settings"), json({{"ok", false}, {"error", "Command Get_Settings not found"}}));
  json r = wd().invoke("focus_main_window_with_highlights");
  EXPECT_EQ(r, json({{"ok", false},
                     {"error",
                      "invalid args `documentIds` for command `focus_main_window_with_highlights`: command "
                      "focus_main_window_with_highlights missing required key documentIds"}}));
  r = wd().invoke("focus_main_window_with_highlights", {{"documentIds", {"a", 1}}});
  EXPECT_EQ(r["error"],
            "invalid args `documentIds` for command `focus_main_window_with_highlights`: invalid type: integer `1`, "
            "expected a string");
  // A lone surrogate is no text: refused with a clear answer, the program goes on.
  json lone = wd().execute_async(
      "var cb = arguments[0]; window.__TESSARYN__.invoke('create_conversation', { title: '\\ud800' })"
      "  .then(function (v) { cb({ ok: true, value: v }); }, function (e) { cb({ ok: false, error: String(e) }); });");
  EXPECT_EQ(lone["ok"], false) << lone;
  EXPECT_EQ(lone["error"].get<std::string>().rfind("Framework error: malformed IPC message", 0), 0u) << lone;
  // The main window has no pop-up content.
  EXPECT_EQ(wd().invoke("notification_window_ready"),
            json({{"ok", false}, {"error", "No notification data available"}}));

  // Hidden in the tray, then brought back.
  ASSERT_EQ(wd().invoke("plugin:window|hide", {{"label", "main"}})["ok"], true);
  ASSERT_TRUE(e2e::wait_until([&] { return window("main")["visible"] == false; }, 5s)) << windows();
  EXPECT_EQ(wd().invoke("focus_main_window"), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(e2e::wait_until([&] { return window("main")["visible"] == true; }, 5s)) << windows();
  // Minimised, then restored.
  const std::string id = main_window_id();
  ASSERT_FALSE(id.empty());
  auto hidden = [&] {
    return e2e::capture(w->xenv() + "xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") !=
           std::string::npos;
  };
  e2e::capture(w->xenv() + "xdotool windowminimize " + id);
  ASSERT_TRUE(e2e::wait_until(hidden, 5s));
  EXPECT_EQ(wd().invoke("focus_main_window")["ok"], true);
  EXPECT_TRUE(e2e::wait_until([&] { return !hidden(); }, 5s));

  // The page hears which documents to highlight, exactly as sent.
  r = wd().execute_async(
      "var cb = arguments[0]; window.__highlights = [];"
      "window.__TESSARYN__.event.listen('highlight-documents', function (e) { window.__highlights.push(e.payload); })"
      "  .then(function () { cb(true); }, function (e) { cb(String(e)); });");
  ASSERT_EQ(r, true);
  EXPECT_EQ(wd().invoke("focus_main_window_with_highlights", {{"documentIds", {"b", "a", "b"}}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(wd().invoke("focus_main_window_with_highlights", {{"documentIds", json::array()}})["ok"], true);
  ASSERT_TRUE(e2e::wait_until([&] { return wd().execute("return window.__highlights.length;") == 2; }, 5s));
  EXPECT_EQ(wd().execute("return window.__highlights;"), json::array({{"b", "a", "b"}, json::array()}));

  // A test pop-up opens in a window of its own.
  std::set<std::string> before;
  for (const auto& x : windows()) before.insert(x["label"].get<std::string>());
  EXPECT_EQ(wd().invoke("test_notification"), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        for (const auto& x : windows()) {
          const std::string label = x["label"];
          if (label.rfind("notification-", 0) == 0 && !before.count(label)) return true;
        }
        return false;
      },
      10s))
      << windows();
  EXPECT_NE(e2e::read_text(w->app_log).find("INFO tessaryn_lib::commands::notification: Test notification sent"),
            std::string::npos);
}

TEST_F(E2E, TrayShowThenExitEndsTheProcessWithZero) {
  // A close request from the window manager reaches the page, which keeps
  // the window and hides it.
  json r = wd().execute_async(
      "var cb = arguments[0]; var win = window.__TESSARYN__.window.getCurrent(); window.__closeAsked = 0;"
      "win.onCloseRequested(function (e) { window.__closeAsked++; e.preventDefault(); return win.hide(); })"
      "  .then(function () { return win.setFocus(); }).then(function () { cb(true); }, function (e) { cb(String(e)); "
      "});");
  ASSERT_EQ(r, true);
  const std::string id = main_window_id();
  ASSERT_FALSE(id.empty());
  // Alt+F4 goes to the active window: ours, once the window manager says so.
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        e2e::capture(w->xenv() + "xdotool windowactivate " + id + " 2>/dev/null");
        std::string active = e2e::capture(w->xenv() + "xdotool getactivewindow 2>/dev/null");
        active.erase(active.find_last_not_of('\n') + 1);
        return active == id;
      },
      10s))
      << "the main window did not become active";
  std::string out = e2e::capture(w->xenv() + "xdotool key --clearmodifiers alt+F4 2>&1");
  EXPECT_TRUE(e2e::wait_until([&] { return window("main")["visible"] == false; }, 5s)) << windows() << out;
  EXPECT_GE(wd().execute("return window.__closeAsked;").get<int>(), 1);
  ASSERT_EQ(wd().invoke("automation_tray_menu", {{"id", "show"}})["ok"], true);
  EXPECT_TRUE(e2e::wait_until([&] { return window("main")["visible"] == true; }, 5s));
  ASSERT_EQ(wd().invoke("automation_busy")["ok"], true);
  // The answer may not make it back before the process is gone.
  wd().execute("window.__TESSARYN__.invoke('automation_tray_menu', { id: 'quit' }); return true;");
  auto code = w->app.wait_for(15s);
  ASSERT_TRUE(code.has_value()) << "tessaryn did not exit";
  EXPECT_EQ(*code, 0);
  // Its tray folder went with it.
  EXPECT_EQ(tray_folders(w->run), std::vector<fs::path>{});
}

}  // namespace
