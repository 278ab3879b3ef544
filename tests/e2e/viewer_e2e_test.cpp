// The viewers in the real program: files dropped into a watched folder are
// ingested against the fake model service, a cited answer opens its source
// at the cited place, and a near-duplicate file opens the related-content
// pop-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/pdf.h"
#include "e2e/require.h"
#include "support/fake_gemini.h"
#include "support/locale.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tessaryn::testing::RecordedRequest;
using tessaryn::testing::ScriptedResponse;

namespace {

// Window steps beyond the harness's own.

std::vector<std::string> window_handles(e2e::WebDriver& wd) {
  std::vector<std::string> out;
  json v = wd.get("window/handles");
  if (v.is_array())
    for (const auto& h : v)
      if (h.is_string()) out.push_back(h.get<std::string>());
  return out;
}

std::string window_handle(e2e::WebDriver& wd) {
  json v = wd.get("window");
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool switch_to_window(e2e::WebDriver& wd, const std::string& handle) {
  return wd.post("window", {{"handle", handle}}).is_null();
}

// Pixels of a screenshot in the marks' translucent cyan over a white page
// (about 168, 229, 240), read through ffmpeg as raw RGB.
long marked_pixels(const fs::path& png) {
  std::string rgb = e2e::capture("ffmpeg -nostdin -loglevel error -i '" + png.string() +
                                 "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  auto near = [](unsigned char v, int want) { return std::abs(static_cast<int>(v) - want) <= 14; };
  long n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    auto* px = reinterpret_cast<const unsigned char*>(rgb.data() + i);
    if (near(px[0], 168) && near(px[1], 229) && near(px[2], 240)) ++n;
  }
  return n;
}

// What the fake model answers: a short title per kind of content, a timed
// transcript for audio, and an answer that cites the chunk a test names.
std::atomic<std::int64_t> g_cite{0};
// Set by a video's frame analysis: the transcription that follows it (files
// are processed one at a time) is of that video's sound.
std::atomic<bool> g_video_sound{false};

// What the scanned log's pages say, read back by the model from their images.
const std::vector<std::vector<std::string>> kLogPages = {
    {"Keeper's log, first volume", "Weather fair, wind from the west", "Nothing to report on the shore"},
    {"Lamp oil delivered by the supply boat", "Forty gallons stored in the cellar", "Wick trimmed twice before dusk",
     "Lens polished and the clockwork wound", "Storm warning hoisted at nine"},
    {"Visitors from the mainland school", "They climbed the spiral stairs", "Signed the guest book in blue ink"}};
// A ledger of four text pages whose third holds the quarry's sales.
const std::vector<std::vector<std::string>> kLedgerPages = {
    {"Quarry ledger for the spring season", "Opening balance carried over"},
    {"Wages paid to the cutters", "Tools sharpened at the smithy", "New rope for the crane"},
    {"Granite blocks sold to the cathedral builders", "Eighty tonnes shipped down the canal",
     "Payment received in silver coins", "Marble offcuts sold for garden paths", "Slate tiles ordered by the mill"},
    {"Closing remarks", "Accounts checked by the foreman"}};

std::string lines_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

ScriptedResponse model_answer(const RecordedRequest& req) {
  const std::string& b = req.body;
  if (b.find("Extract ALL text from these") != std::string::npos) {
    std::string pages;
    for (std::size_t i = 0; i < kLogPages.size(); ++i)
      pages += "[PAGE " + std::to_string(i + 1) + "]\n" + lines_of(kLogPages[i]) + "\n";
    return ScriptedResponse::text(pages);
  }
  if (b.find("Analyze these video frames") != std::string::npos) {
    g_video_sound = true;
    return ScriptedResponse::text(
        R"({"segments": [{"start_time": 0.0, "end_time": 4.0, "description": "A test card with colour bars and a )"
        R"(running counter.", "topics": ["test card"]}]})");
  }
  if (b.find("Transcribe the following audio") != std::string::npos && g_video_sound.exchange(false))
    return ScriptedResponse::text("[00:00] A steady tone plays under the test card.\n");
  if (b.find("Transcribe the following audio") != std::string::npos)
    return ScriptedResponse::text(
        "Welcome aboard the harbour tour of the old port.\n"
        "[00:08] The lighthouse keeper explains the foghorn schedule and the tides.\n"
        "[00:14] Closing remarks about the evening ferry timetable.\n");
  if (b.find("Write a very short title") != std::string::npos) {
    if (b.find("Glacier") != std::string::npos) return ScriptedResponse::text("Glacier Retreat Survey");
    if (b.find("harbour") != std::string::npos) return ScriptedResponse::text("Harbour Tour Talk");
    if (b.find("test card") != std::string::npos) return ScriptedResponse::text("Test Card Clip");
    if (b.find("sourdough") != std::string::npos) return ScriptedResponse::text("Sourdough Starter Notes");
    if (b.find("Lamp oil") != std::string::npos) return ScriptedResponse::text("Lighthouse Log Scan");
    if (b.find("Quarry ledger") != std::string::npos) return ScriptedResponse::text("Quarry Ledger");
    if (b.find("tide gauge") != std::string::npos) return ScriptedResponse::text("Tide Gauge Report");
    return ScriptedResponse::text("Untitled Notes");
  }
  return ScriptedResponse::text("Here is what your files say [" + std::to_string(g_cite.load()) + "].");
}

// The program under a German locale, as on such a desktop, with a watched
// folder and auto-ingest as a user would have set them up.
struct World {
  tessaryn::testing::GermanLocale german;
  tessaryn::testing::FakeGemini model;
  e2e::Session session;
};
World* world = nullptr;
e2e::Session* w = nullptr;

class Viewers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    w = &world->session;
    if (!world->german.ok()) return;
    world->model.set_handler("generateContent", model_answer);
    e2e::SessionOptions options;
    options.extra_env = {"LOCPATH=" + world->german.path().string(), std::string("LANG=") + world->german.name(),
                         "TESSARYN_API_BASE_URL=" + world->model.base_url(), "GEMINI_API_KEY=e2e-key"};
    options.before_start = [](const fs::path& dir) {
      fs::create_directories(dir / "watched");
      fs::path data = dir / "data" / "com.tessaryn.app";
      fs::create_directories(data);
      // Small chunks, so that a page holds several.
      std::ofstream(data / "settings.json") << json({{"embedding_model", "gemini-embedding-001"},
                                                     {"ingestion_model", "gemini-2.0-flash"},
                                                     {"reasoning_model", "gemini-2.0-flash"},
                                                     {"chunk_size", 60},
                                                     {"chunk_overlap", 10},
                                                     {"max_context_chunks", 20},
                                                     {"video_segment_duration", 300},
                                                     {"keyframe_interval", 0.2},
                                                     {"watched_folders", {(dir / "watched").string()}},
                                                     {"auto_ingest_enabled", true}})
                                                   .dump();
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

  json window(const std::string& label) {
    json all = wd().invoke("automation_windows")["value"];
    for (const auto& x : all)
      if (x["label"] == label) return x;
    return nullptr;
  }

  // The stored document of a file once it is ingested (null on a timeout;
  // a failed ingestion shows in its status).
  json ingested(const fs::path& file) {
    json doc;
    e2e::wait_until(
        [&] {
          json docs = wd().invoke("get_documents")["value"];
          if (!docs.is_array()) return false;
          for (const auto& d : docs)
            if (d["file_path"] == file.string()) doc = d;
          return doc.is_object() && (doc["status"] == "completed" || doc["status"] == "failed");
        },
        120s);
    return doc;
  }
  // Into the watched folder whole, as a finished download lands.
  fs::path drop(const std::string& name, const std::string& bytes) {
    fs::path staged = w->dir / ("staged-" + name);
    std::ofstream(staged, std::ios::binary) << bytes;
    return move_in(staged, name);
  }
  fs::path move_in(const fs::path& staged, const std::string& name) {
    fs::path file = w->dir / "watched" / name;
    fs::rename(staged, file);
    return file;
  }
  // The player's controls fit its bar, and its time reads on one line.
  void expect_media_controls_fit() {
    EXPECT_EQ(e2e::spilled(wd(), "[data-testid=media-controls]", "button, input, span"), json::array());
    EXPECT_EQ(e2e::text_lines(wd(), "[data-testid=media-time]"), 1);
    // The bar itself stays inside the source panel, the main area's right column.
    EXPECT_EQ(e2e::spilled(wd(), "main > div:last-child", "[data-testid=media-controls]"), json::array());
  }
  // Four seconds of a test card with a tone, dropped once into the watched
  // folder (empty when ffmpeg made none).
  fs::path drop_clip() {
    fs::path file = w->dir / "watched" / "test card.webm";
    if (fs::exists(file)) return file;
    fs::path staged = w->dir / "clip.webm";
    std::string out = e2e::capture(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10:duration=4 -f lavfi -i "
        "sine=frequency=330:duration=4 -c:v libvpx -b:v 200k -c:a libopus -shortest '" +
        staged.string() + "' 2>&1");
    EXPECT_TRUE(fs::exists(staged)) << out;
    return fs::exists(staged) ? move_in(staged, file.filename().string()) : fs::path();
  }
  json chunks_of(const json& doc) {
    return wd().invoke("get_chunks_for_document", {{"documentId", doc["id"]}})["value"];
  }

  // Asks in the chat as a user would and opens the citation whose chip
  // shows `label` in the source panel; false when the answer or its chip did
  // not come.
  bool ask_and_open_citation(const std::string& question, const std::string& label) {
    const std::string box = wd().find("//textarea");
    if (box.empty() || !wd().type(box, question) || !wd().click("button[title='Send']")) return false;
    const char* mark_chip =
        "var t = arguments[0];"
        "var b = Array.prototype.slice.call(document.querySelectorAll('[data-testid=messages] button'))"
        "  .filter(function (x) { return x.textContent.indexOf(t) >= 0; });"
        "document.querySelectorAll('[data-e2e=chip]').forEach(function (x) { x.removeAttribute('data-e2e'); });"
        "if (!b.length) return false; b[b.length - 1].setAttribute('data-e2e', 'chip'); return true;";
    if (!e2e::wait_until([&] { return wd().execute(mark_chip, json::array({label})) == true; }, 60s)) return false;
    return wd().click("[data-e2e=chip]");
  }

  // Clicks the last chip showing `label` and from that moment on records
  // what the PDF viewer shows at every change of the page, until
  // seen_since_click() reads it.
  bool open_citation_recording(const std::string& label) {
    const char* open_js =
        "var t = arguments[0];"
        "var b = Array.prototype.slice.call(document.querySelectorAll('[data-testid=messages] button'))"
        "  .filter(function (x) { return x.textContent.indexOf(t) >= 0; });"
        "if (!b.length) return false;"
        "window.__seen = [];"
        "var snap = function () {"
        "  var page = document.querySelector('.react-pdf__Page'), text = document.body.innerText;"
        "  var field = document.querySelector('input[aria-label=Page]');"
        "  var count = field && field.nextElementSibling && field.nextElementSibling.textContent.replace('/ ', '');"
        "  window.__seen.push({ page: page && page.getAttribute('data-page-number'),"
        "    loading: text.indexOf('Loading PDF...') >= 0, status: text.indexOf('Similarity: ') >= 0,"
        "    marked: document.querySelectorAll('.react-pdf__Page__textContent span.highlight').length,"
        "    spans: document.querySelectorAll('.react-pdf__Page__textContent span').length,"
        "    count: count || null });"
        "};"
        "window.__seenObserver = new MutationObserver(snap);"
        "window.__seenObserver.observe(document.body,"
        "  { subtree: true, childList: true, attributes: true, characterData: true });"
        "b[b.length - 1].click(); return true;";
    return e2e::wait_until([&] { return wd().execute(open_js, json::array({label})) == true; }, 60s);
  }
  bool ask_and_open_citation_recording(const std::string& question, const std::string& label) {
    const std::string box = wd().find("//textarea");
    if (box.empty() || !wd().type(box, question) || !wd().click("button[title='Send']")) return false;
    return open_citation_recording(label);
  }
  json seen_since_click() {
    return wd().execute("if (window.__seenObserver) window.__seenObserver.disconnect(); return window.__seen;");
  }

  // Into the build folder, to be looked at.
  fs::path save_screenshot(const std::string& name) {
    fs::path dir = w->bin / "e2e-screenshots";
    fs::create_directories(dir);
    std::string png = wd().screenshot_png();
    EXPECT_EQ(png.substr(0, 4), "\x89PNG") << name;
    std::ofstream(dir / name, std::ios::binary) << png;
    return dir / name;
  }
  // The marks show on the drawn page, once their colour has faded in: their
  // colour covers at least half of the marked spans' area in view (the
  // glyphs take the rest).
  void expect_marks_on_screen(const std::string& name) {
    const char* area_js =
        "var area = document.querySelector('.react-pdf__Page').closest('.overflow-auto').getBoundingClientRect();"
        "var sum = 0;"
        "document.querySelectorAll('.react-pdf__Page__textContent span.highlight').forEach(function (s) {"
        "  var r = s.getBoundingClientRect();"
        "  var w = Math.min(r.right, area.right) - Math.max(r.left, area.left);"
        "  var h = Math.min(r.bottom, area.bottom) - Math.max(r.top, area.top);"
        "  if (w > 0 && h > 0) sum += w * h * window.devicePixelRatio * window.devicePixelRatio;"
        "});"
        "return Math.round(sum);";
    long pixels = 0;
    long area = 0;
    EXPECT_TRUE(e2e::wait_until(
        [&] {
          json a = wd().execute(area_js);
          area = a.is_number() ? a.get<long>() : 0;
          pixels = marked_pixels(save_screenshot(name));
          return area > 1000 && pixels > area / 2;
        },
        20s))
        << name << ": " << pixels << " marked pixels over " << area << " marked";
  }
};

// Page 2 of the report holds the cited paragraph; pages 1 and 3 share none of
// its longer words.
const std::vector<std::string> kBakery = {"Kitchen notes for a small bakery",
                                          "Mix two cups of flour with a pinch of salt",
                                          "Knead the dough for ten minutes by hand",
                                          "Let it rest in a bowl for an hour",
                                          "Shape small loaves and bake them hot",
                                          "Serve warm with butter and jam",
                                          "Keep bread in a cloth bag",
                                          "Rye flour gives a darker crumb"};
const std::vector<std::string> kGlacier = {
    "Glacier retreat across the northern valleys",  "accelerated sharply during the last decade,",
    "according to repeated satellite measurements", "collected by the survey team every summer.",
    "Meltwater channels widened and several",       "proglacial lakes doubled their surface area,",
    "while the debris cover on lower tongues",      "thickened enough to slow ablation locally.",
    "Field stations recorded warmer nights,",       "longer thaw seasons and earlier runoff peaks,",
    "which together explain most of the observed",  "volume loss between the two inventories.",
    "Ground penetrating radar confirmed thinning",  "of the accumulation zone near the divide,",
    "suggesting that recovery within the coming",   "century is unlikely under current forcing.",
    "The authors recommend continuous monitoring",  "of the largest outlet glaciers in the range."};
const std::vector<std::string> kThanks = {"Acknowledgements", "We thank the cooks of the bakery", "Photos by a friend",
                                          "Printed on recycled paper", "Index of recipes"};

std::string collapse(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

TEST_F(Viewers, CitationOpensThePdfAtItsPageWithTheCitedWordsMarked) {
  // A name with a space, '#', '?', '%' and a letter outside ASCII.
  fs::path pdf = drop("Field report #2 100% é?.pdf", e2e::text_pdf({kBakery, kGlacier, kThanks}));
  json doc = ingested(pdf);
  ASSERT_EQ(doc["status"], "completed") << doc << "\n" << e2e::read_text(w->app_log);
  // A chunk of page 2 alone: glacier words and none of the other pages'.
  json cited;
  for (const auto& c : chunks_of(doc)) {
    std::string text = c["content"];
    bool others = false;
    for (const char* word : {"bakery", "flour", "dough", "bread", "crumb", "recipes", "thank", "Printed"})
      others = others || text.find(word) != std::string::npos;
    if (!others && text.find("proglacial") != std::string::npos) cited = c;
  }
  ASSERT_TRUE(cited.is_object()) << chunks_of(doc);
  // The chunk names the page its text begins on, and so do its chip and the panel.
  EXPECT_EQ(cited["page_number"], 2) << cited;
  g_cite = cited["id"].get<std::int64_t>();
  ASSERT_TRUE(ask_and_open_citation("How fast are the glaciers retreating?", "Glacier Retreat Survey—Page 2"))
      << wd().execute("return document.body.innerText;");
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        json t = wd().execute("var p = document.querySelector('main > div:last-child'); return p ? p.innerText : '';");
        return t.is_string() && t.get<std::string>().find("Page 2") != std::string::npos;
      },
      20s))
      << wd().execute("return document.body.innerText;");

  const char* marks_js =
      "var page = document.querySelector('.react-pdf__Page');"
      "var marked = Array.prototype.slice.call(document.querySelectorAll("
      "  '.react-pdf__Page__textContent span.highlight')).map(function (s) { return s.textContent; });"
      "return { page: page && page.getAttribute('data-page-number'), marked: marked,"
      "  scale: page && page.getAttribute('data-scale') };";
  auto marked_on_page_2 = [&] {
    json m = wd().execute(marks_js);
    return m.is_object() && m["page"] == "2" && !m["marked"].empty();
  };
  ASSERT_TRUE(e2e::wait_until(marked_on_page_2, 60s)) << wd().execute(marks_js) << "\n"
                                                      << wd().execute("return document.body.innerText;");
  json m = wd().execute(marks_js);
  std::string marked;
  for (const auto& t : m["marked"]) marked += t.get<std::string>() + " ";
  marked = collapse(marked);
  // Every line of the page that the chunk holds whole is marked, and only
  // glacier lines are.
  std::string chunk = collapse(cited["content"].get<std::string>());
  int held = 0;
  for (const auto& line : kGlacier) {
    if (chunk.find(line) == std::string::npos) continue;
    ++held;
    EXPECT_NE(marked.find(line), std::string::npos) << line << "\n" << marked;
  }
  EXPECT_GE(held, 2) << chunk;
  for (const auto& line : kBakery) EXPECT_EQ(marked.find(line), std::string::npos) << marked;
  std::string text;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        text = wd().execute("return document.body.innerText;");
        return text.find("Similarity: ") != std::string::npos;
      },
      20s))
      << text;
  EXPECT_NE(text.find("/ 3"), std::string::npos) << text;
  expect_marks_on_screen("pdf-citation.png");

  // Zooming redraws the text layer: the marks come back on the new one.
  wd().execute("document.querySelector('.react-pdf__Page__textContent span.highlight').setAttribute('data-old', '1');");
  ASSERT_TRUE(wd().click("button[title='Zoom in']"));
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        json z = wd().execute(
            "var s = document.querySelector('.react-pdf__Page__textContent span.highlight');"
            "return !!s && !s.hasAttribute('data-old') && document.body.innerText.indexOf('120%') >= 0;");
        return z == true;
      },
      30s))
      << wd().execute(marks_js);
  expect_marks_on_screen("pdf-citation-zoomed.png");

  // Zoomed wider than the panel, the page scrolls to both of its edges: at
  // scrollLeft 0 its left edge shows, at the end its right edge.
  while (wd().execute("return !document.querySelector(\"button[title='Zoom in']\").disabled;") == true)
    ASSERT_TRUE(wd().click("button[title='Zoom in']"));
  const char* edges_js =
      "var page = document.querySelector('.react-pdf__Page'), area = page.closest('.overflow-auto');"
      "var canvas = page.querySelector('canvas');"
      "area.scrollLeft = arguments[0] ? area.scrollWidth : 0;"
      "var a = area.getBoundingClientRect(), p = page.getBoundingClientRect();"
      "return { zoom: document.body.innerText.indexOf('250%') >= 0, drawn: !!canvas && "
      "  canvas.getBoundingClientRect().width >= p.width - 1, page: p.width, area: a.width, left: p.left - a.left,"
      "  right: a.right - p.right, scrollLeft: area.scrollLeft };";
  json left;
  // A letter page is 612 points wide: at 250 % over 1,500 px.
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        left = wd().execute(edges_js, json::array({false}));
        return left.is_object() && left["zoom"] == true && left["drawn"] == true && left["page"].get<double>() > 1500;
      },
      30s))
      << left;
  EXPECT_GT(left["page"].get<double>(), left["area"].get<double>()) << left;
  EXPECT_EQ(left["scrollLeft"], 0) << left;
  EXPECT_GE(left["left"].get<double>(), 0) << left;
  json right = wd().execute(edges_js, json::array({true}));
  EXPECT_GT(right["scrollLeft"].get<double>(), 0) << right;
  EXPECT_GE(right["right"].get<double>(), 0) << right;
}

// A summary quoting the tide gauge report, an orchard's notes, then the
// report itself, which begins at the foot of page 1 and runs on over page 2.
const std::vector<std::string> kOrchard = {"Orchard diary for the apple harvest", "Pruning done before the frost",
                                           "Ladders mended in the barn", "Cider press cleaned and oiled",
                                           "Pears picked on the south wall"};
const std::vector<std::string> kTide = {
    "The town tide gauge was moved in spring",     "to the end of the new pier where the water",
    "stays deep at the lowest ebb and the float",  "no longer touches the silt on the bottom",
    "Readings every ten minutes now reach the",    "office by radio and the old paper drum",
    "recorder is kept only as a spare in case",    "the transmitter fails during a winter storm",
    "Spring tides this year rose higher than",     "any seen since the breakwater was built",
    "and the keepers expect the sea wall repairs", "to start before the autumn equinox arrives"};

// Whether every line that `chunk` holds whole is among the marked text, and
// no line that shares none of its longer words with it is.
void expect_marked_lines(const std::vector<std::string>& lines, const std::string& chunk, const std::string& marked,
                         int& held) {
  for (const auto& line : lines) {
    if (chunk.find(line) != std::string::npos) {
      ++held;
      EXPECT_NE(marked.find(line), std::string::npos) << line << "\nmarked: " << marked;
      continue;
    }
    bool shares = false;
    std::istringstream words(line);
    for (std::string word; words >> word;)
      shares = shares || (word.size() > 4 && chunk.find(word) != std::string::npos);
    if (!shares) {
      EXPECT_EQ(marked.find(line), std::string::npos) << line << "\nmarked: " << marked;
    }
  }
}

// A chunk that begins at the foot of page 1 and runs mostly into page 2 is
// cited on page 2, where it opens with its lines there marked; turning back
// to page 1 shows the passage's head marked there, and not the summary at
// the top of the page that quotes the chunk's lines on page 2 at greater
// length.
TEST_F(Viewers, PassageOverTwoPagesOpensWhereMostOfItStandsWithBothPartsMarked) {
  const std::vector<std::string> summary(kTide.begin() + 2, kTide.begin() + 8);
  std::vector<std::string> own = kOrchard;
  own.insert(own.end(), kTide.begin(), kTide.begin() + 2);
  std::vector<std::string> first = {"Summary"};
  first.insert(first.end(), summary.begin(), summary.end());
  first.insert(first.end(), own.begin(), own.end());
  const std::vector<std::string> second(kTide.begin() + 2, kTide.end());
  fs::path pdf = drop("tide report.pdf", e2e::text_pdf({first, second}));
  json doc = ingested(pdf);
  ASSERT_EQ(doc["status"], "completed") << doc << "\n" << e2e::read_text(w->app_log);
  json cited;
  std::string chunk;
  for (const auto& c : chunks_of(doc)) {
    const std::string text = collapse(c["content"].get<std::string>());
    bool head = false;
    for (const auto& line : own) head = head || text.find(line) != std::string::npos;
    if (head && c["page_number"] == 2 && !cited.is_object()) {
      cited = c;
      chunk = text;
    }
  }
  ASSERT_TRUE(cited.is_object()) << "no chunk from page 1 named page 2: " << chunks_of(doc);

  g_cite = cited["id"].get<std::int64_t>();
  ASSERT_TRUE(ask_and_open_citation("Where is the tide gauge now?", "Tide Gauge Report—Page 2"))
      << wd().execute("return document.body.innerText;");
  const char* marks_js =
      "var page = document.querySelector('.react-pdf__Page');"
      "var marked = Array.prototype.slice.call(document.querySelectorAll("
      "  '.react-pdf__Page__textContent span.highlight')).map(function (s) { return s.textContent; });"
      "return { page: page && page.getAttribute('data-page-number'), marked: marked.join(' ') };";
  auto marked_on = [&](const std::string& page, std::string& marked) {
    json m;
    bool ok = e2e::wait_until(
        [&] {
          m = wd().execute(marks_js);
          return m.is_object() && m["page"] == page && !m["marked"].get<std::string>().empty();
        },
        60s);
    marked = m.is_object() && m["marked"].is_string() ? collapse(m["marked"].get<std::string>()) : "";
    return ok;
  };
  std::string marked;
  ASSERT_TRUE(marked_on("2", marked)) << wd().execute(marks_js);
  int held = 0;
  expect_marked_lines(second, chunk, marked, held);
  EXPECT_GT(held, 0) << chunk;
  expect_marks_on_screen("pdf-passage-page-2.png");

  ASSERT_TRUE(wd().click("button[title='Previous page']"));
  ASSERT_TRUE(marked_on("1", marked)) << wd().execute(marks_js);
  held = 0;
  expect_marked_lines(own, chunk, marked, held);
  EXPECT_GT(held, 0) << chunk;
  for (const auto& line : summary) EXPECT_EQ(marked.find(line), std::string::npos) << line << "\nmarked: " << marked;
  expect_marks_on_screen("pdf-passage-page-1.png");
  // Its chunks would crowd the later tests' chunks out of the question's context.
  EXPECT_EQ(wd().invoke("delete_document", {{"id", doc["id"]}})["ok"], true);
}

// What the viewer showed since a citation was clicked: nothing but the
// panel's loading views until the cited page of the cited document, then that
// page alone; marks and a match status only on it, and only for a page that
// has text.
void expect_only_the_cited_page(const json& seen, const std::string& page, const std::string& count, bool text) {
  ASSERT_TRUE(seen.is_array() && !seen.empty()) << seen;
  bool reached = false;
  for (const auto& s : seen) {
    reached = reached || s["page"] == page;
    EXPECT_TRUE(s["page"].is_null() || s["page"] == page) << s;
    EXPECT_TRUE(s["count"].is_null() || s["count"] == "..." || s["count"] == count) << s;
    if (!reached) {
      EXPECT_TRUE(s["loading"] == true || s["count"].is_null()) << s;
      EXPECT_EQ(s["spans"], 0) << s;
    }
    if (!reached || !text) {
      EXPECT_EQ(s["marked"], 0) << s;
      EXPECT_EQ(s["status"], false) << s;
    }
  }
  EXPECT_TRUE(reached) << seen;
}

// A scan has no text layer to search: its citation opens the cited page
// itself, marks nothing, and shows nothing of the document open before it.
TEST_F(Viewers, ScannedPdfCitationOpensItsPageAfterAnotherPdfsCitation) {
  for (const char* tool : {"pdftoppm", "img2pdf"})
    if (e2e::capture(std::string("command -v ") + tool).empty()) GTEST_SKIP() << "this machine lacks a tool: " << tool;
  fs::path ledger = drop("quarry ledger.pdf", e2e::text_pdf(kLedgerPages));
  fs::path source = w->dir / "log-source.pdf";
  std::ofstream(source, std::ios::binary) << e2e::text_pdf(kLogPages);
  fs::path staged = w->dir / "log-scan.pdf";
  std::string out =
      e2e::capture("pdftoppm -r 60 -gray -png '" + source.string() + "' '" + (w->dir / "log").string() +
                   "' && img2pdf '" + (w->dir / "log").string() + "'-*.png -o '" + staged.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(staged)) << out;
  fs::path scan = move_in(staged, "lighthouse log (scan).pdf");

  // A chunk that begins on `page`, holding one of the page's lines' first words.
  auto chunk_on = [&](const json& doc, int page, const std::vector<std::string>& lines) {
    for (const auto& c : chunks_of(doc)) {
      if (c["page_number"] != page) continue;
      std::string text = collapse(c["content"].get<std::string>());
      for (const auto& line : lines)
        if (text.find(line.substr(0, line.find(' '))) != std::string::npos) return c;
    }
    return json();
  };
  json ledger_doc = ingested(ledger);
  ASSERT_EQ(ledger_doc["status"], "completed") << ledger_doc << "\n" << e2e::read_text(w->app_log);
  json sales = chunk_on(ledger_doc, 3, kLedgerPages[2]);
  ASSERT_TRUE(sales.is_object()) << chunks_of(ledger_doc);
  json scan_doc = ingested(scan);
  ASSERT_EQ(scan_doc["status"], "completed") << scan_doc << "\n" << e2e::read_text(w->app_log);
  json oil = chunk_on(scan_doc, 2, kLogPages[1]);
  ASSERT_TRUE(oil.is_object()) << chunks_of(scan_doc);

  // First the ledger's page 3, marked.
  g_cite = sales["id"].get<std::int64_t>();
  ASSERT_TRUE(ask_and_open_citation("Who bought the granite?", "Quarry Ledger—Page 3"))
      << wd().execute("return document.body.innerText;");
  const char* shown_js =
      "var page = document.querySelector('.react-pdf__Page'), text = document.body.innerText;"
      "var footer = Array.prototype.slice.call(document.querySelectorAll('span'))"
      "  .filter(function (s) { return s.textContent === 'Source:'; })[0];"
      "var field = document.querySelector('input[aria-label=Page]');"
      "return { page: page && page.getAttribute('data-page-number'),"
      "  count: field && field.nextElementSibling && field.nextElementSibling.textContent.replace('/ ', ''),"
      "  marked: document.querySelectorAll('.react-pdf__Page__textContent span.highlight').length,"
      "  canvas: !!(page && page.querySelector('canvas')),"
      "  matching: !!(footer && footer.querySelector('.animate-spin')), status: text.indexOf('Similarity: ') >= 0 };";
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        json m = wd().execute(shown_js);
        return m["page"] == "3" && m["count"] == "4" && m["marked"].get<int>() > 0 && m["status"] == true;
      },
      60s))
      << wd().execute(shown_js);

  // Then the scan's page 2.
  g_cite = oil["id"].get<std::int64_t>();
  ASSERT_TRUE(ask_and_open_citation_recording("When was the lamp oil delivered?", "Lighthouse Log Scan—Page 2"))
      << wd().execute("return document.body.innerText;");
  json m;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        m = wd().execute(shown_js);
        return m["page"] == "2" && m["count"] == "3" && m["canvas"] == true && m["matching"] == false;
      },
      60s))
      << m << "\n"
      << wd().execute("return document.body.innerText;");
  expect_only_the_cited_page(seen_since_click(), "2", "3", false);
  m = wd().execute(shown_js);
  EXPECT_EQ(m["marked"], 0) << m;
  EXPECT_EQ(m["status"], false) << m;
  json panel = wd().execute("var p = document.querySelector('main > div:last-child'); return p ? p.innerText : '';");
  EXPECT_NE(panel.get<std::string>().find("Page 2"), std::string::npos) << panel;
  save_screenshot("scan-citation.png");

  // Back and forth between the two, both known to the panel by now.
  ASSERT_TRUE(open_citation_recording("Quarry Ledger—Page 3"));
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        m = wd().execute(shown_js);
        return m["page"] == "3" && m["count"] == "4" && m["marked"].get<int>() > 0 && m["status"] == true;
      },
      60s))
      << m;
  expect_only_the_cited_page(seen_since_click(), "3", "4", true);
  ASSERT_TRUE(open_citation_recording("Lighthouse Log Scan—Page 2"));
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        m = wd().execute(shown_js);
        return m["page"] == "2" && m["count"] == "3" && m["canvas"] == true && m["matching"] == false;
      },
      60s))
      << m;
  expect_only_the_cited_page(seen_since_click(), "2", "3", false);
}

TEST_F(Viewers, CitationOpensTheAudioAtItsTime) {
  // Twenty seconds of a tone: the words come from the fake transcript.
  fs::path tone = w->dir / "tone.wav";
  std::string out =
      e2e::capture("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=20 -ac 1 -ar 16000 '" +
                   tone.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(tone)) << out;
  fs::path audio = move_in(tone, "harbour tour #1 ?.wav");
  json doc = ingested(audio);
  ASSERT_EQ(doc["status"], "completed") << doc << "\n" << e2e::read_text(w->app_log);
  json cited;
  for (const auto& c : chunks_of(doc))
    if (c["content"].get<std::string>().find("lighthouse") != std::string::npos) cited = c;
  ASSERT_TRUE(cited.is_object()) << chunks_of(doc);
  ASSERT_EQ(cited["timestamp_start"], 8.0) << cited;
  g_cite = cited["id"].get<std::int64_t>();
  // The next case's clip is ingested meanwhile.
  drop_clip();
  // In the smallest window, where the panel is narrowest.
  ASSERT_EQ(w->resize_main_window(800, 600), "");
  ASSERT_TRUE(ask_and_open_citation("When does the foghorn sound?", "@0:08"))
      << wd().execute("return document.body.innerText;");

  const char* audio_js =
      "var a = document.querySelector('audio');"
      "return a ? { src: a.src, ready: a.readyState, time: a.currentTime, duration: a.duration,"
      "  error: a.error && a.error.code } : null;";
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        json a = wd().execute(audio_js);
        return a.is_object() && a["ready"].get<int>() >= 1 && a["time"] == 8.0;
      },
      60s))
      << wd().execute(audio_js) << "\n"
      << wd().execute("return document.body.innerText;");
  json a = wd().execute(audio_js);
  // Played from its file: address, each path segment encoded.
  EXPECT_EQ(a["src"].get<std::string>().rfind("file:///", 0), 0u) << a;
  EXPECT_NE(a["src"].get<std::string>().find("/harbour%20tour%20%231%20%3F.wav"), std::string::npos) << a;
  EXPECT_NEAR(a["duration"].get<double>(), 20.0, 0.1) << a;
  std::string text;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        text = wd().execute("return document.body.innerText;");
        return text.find("0:08 / 0:20") != std::string::npos;
      },
      20s))
      << text;
  save_screenshot("audio-citation.png");
  expect_media_controls_fit();
  // Skipping back 15 s from 8 s lands on the start.
  ASSERT_TRUE(wd().click("button[title='Skip back 15s']"));
  EXPECT_TRUE(e2e::wait_until([&] { return wd().execute(audio_js)["time"] == 0.0; }, 20s)) << wd().execute(audio_js);
}

TEST_F(Viewers, VideoControlsFitTheSmallestWindow) {
  fs::path clip = drop_clip();
  ASSERT_FALSE(clip.empty());
  json doc = ingested(clip);
  ASSERT_EQ(doc["status"], "completed") << doc << "\n" << e2e::read_text(w->app_log);
  json chunks = chunks_of(doc);
  ASSERT_TRUE(chunks.is_array() && !chunks.empty()) << chunks;
  g_cite = chunks[0]["id"].get<std::int64_t>();
  ASSERT_EQ(w->resize_main_window(800, 600), "");
  ASSERT_TRUE(ask_and_open_citation("What does the clip show?", "Test Card Clip"))
      << wd().execute("return document.body.innerText;");
  ASSERT_TRUE(e2e::wait_until(
      [&] { return wd().execute("var v = document.querySelector('video'); return !!v && v.readyState >= 1;") == true; },
      60s))
      << wd().execute("return document.body.innerText;");
  save_screenshot("video-800x600.png");
  expect_media_controls_fit();
}

TEST_F(Viewers, NearDuplicateFileOpensTheRelatedContentPopup) {
  const std::string notes =
      "Feed the sourdough starter twice a day with equal weights of flour and water. "
      "Keep the jar loosely covered at room temperature and discard half before each feeding. "
      "A healthy starter doubles within six hours and smells pleasantly sour.";
  fs::path first = drop("sourdough notes.txt", notes);
  ASSERT_EQ(ingested(first)["status"], "completed") << e2e::read_text(w->app_log);

  const std::string main_handle = window_handle(wd());
  std::vector<std::string> before = window_handles(wd());
  drop("sourdough notes (copy).txt", notes + " Bake when it peaks.");
  // The pop-up is there for five seconds: switch to it as soon as it shows
  // and read its card (the page itself takes its content).
  std::string popup;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        for (const auto& h : window_handles(wd()))
          if (std::find(before.begin(), before.end(), h) == before.end()) popup = h;
        return !popup.empty();
      },
      120s))
      << e2e::read_text(w->app_log);
  ASSERT_TRUE(switch_to_window(wd(), popup));
  std::string card;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        json t = wd().execute(
            "var c = document.querySelector('[data-testid=notification-card]'); return c ? c.innerText : '';");
        card = t.is_string() ? t.get<std::string>() : "";
        return card.find("Similar to:") != std::string::npos;
      },
      4s))
      << card;
  EXPECT_NE(card.find("1 Match Found"), std::string::npos) << card;
  // The tag of the first file: its title cut to 20 letters.
  EXPECT_NE(card.find("Sourdough Starter No..."), std::string::npos) << card;
  EXPECT_EQ(wd().execute("return location.search;"), "?notification=true");
  // Once it has slid in.
  e2e::wait_until(
      [&] {
        return wd().execute(
                   "var c = document.querySelector('[data-testid=notification-card]');"
                   "return !!c && c.getAnimations().every(function (a) { return a.playState === 'finished'; });") ==
               true;
      },
      2s);
  save_screenshot("related-popup.png");
  ASSERT_TRUE(wd().click("[data-testid=notification-card]"));
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        auto hs = window_handles(wd());
        return std::find(hs.begin(), hs.end(), popup) == hs.end();
      },
      3s))
      << "the pop-up did not close on the click";
  // Back on the main window, which the click left as it was.
  ASSERT_TRUE(e2e::wait_until(
      [&] { return switch_to_window(wd(), main_handle) && wd().invoke("automation_windows")["ok"] == true; }, 10s));
  EXPECT_EQ(window("main")["visible"], true) << wd().invoke("automation_windows");
}

// Seconds since midnight of each log line that holds `needle` (the lines
// begin with their UTC time, "2026-01-01T12:00:00.000000Z").
std::vector<double> log_times(const std::string& log, const std::string& needle) {
  std::vector<double> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) == std::string::npos || line.size() < 26 || line[10] != 'T') continue;
    out.push_back(std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 +
                  std::stod(line.substr(17, 9)));
  }
  return out;
}

TEST_F(Viewers, ABurstOfSimilarFilesOpensARelatedPopupAtMostEveryFiveSeconds) {
  const std::string notes =
      "The bicycle chain wants a drop of oil on each link every two hundred miles, "
      "wiped off again so that no grit sticks to it.";
  ASSERT_EQ(ingested(drop("chain care.txt", notes))["status"], "completed") << e2e::read_text(w->app_log);
  const std::string popup_line = "Created notification window";
  const std::vector<double> earlier = log_times(e2e::read_text(w->app_log), popup_line);
  const std::size_t popups_before = earlier.size();
  // A pop-up of a test before may still hold the next one back: the burst
  // begins once it is five seconds old.
  auto now_of_day = [] {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    return std::fmod(std::chrono::duration<double>(t).count(), 86400.0);
  };
  if (!earlier.empty()) e2e::wait_until([&] { return now_of_day() - earlier.back() > 5.5; }, 10s);
  const std::size_t found_before = log_times(e2e::read_text(w->app_log), "related documents for 'chain care ").size();

  // Near copies arriving together, as an import of similar files does.
  constexpr int kCopies = 8;
  std::vector<fs::path> copies;
  for (int i = 0; i < kCopies; ++i) {
    fs::path staged = w->dir / ("staged-copy-" + std::to_string(i));
    std::ofstream(staged) << notes << " Copy " << i << ".";
    copies.push_back(staged);
  }
  for (int i = 0; i < kCopies; ++i) copies[i] = move_in(copies[i], "chain care " + std::to_string(i) + ".txt");
  for (const fs::path& copy : copies) ASSERT_EQ(ingested(copy)["status"], "completed") << copy;

  // Every copy's finding is logged, but the pop-ups come at most one per
  // five seconds: the first at once, then none while the burst lasts.
  const std::string log = e2e::read_text(w->app_log);
  const std::vector<double> found = log_times(log, "related documents for 'chain care ");
  ASSERT_EQ(found.size() - found_before, static_cast<std::size_t>(kCopies)) << log;
  const std::vector<double> popups = log_times(log, popup_line);
  const std::size_t opened = popups.size() - popups_before;
  EXPECT_GE(opened, 1u) << log;
  const double burst = found.back() - found[found_before];
  EXPECT_LE(opened, 1 + static_cast<std::size_t>(burst / 5)) << "over " << burst << " s\n" << log;
  EXPECT_LT(opened, static_cast<std::size_t>(kCopies)) << log;
  for (std::size_t i = 1; i < popups.size(); ++i) {
    // The gate opens five seconds apart; the window's creation, logged
    // after it, may take a little more or less time each.
    EXPECT_GE(popups[i] - popups[i - 1], 4.0) << "pop-ups " << i - 1 << " and " << i << "\n" << log;
  }
}

}  // namespace
