// The main window in the real program, as a person uses it: files added
// through the sidebar's file dialog, their progress and then the library,
// a question answered with citations, conversations started and switched,
// the window at its usual and its smallest size. A stored key in a test
// keyring, the fake model service and a restart of the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "e2e/page_test.h"
#include "pdf_fixtures.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using e2e::xpath_string;
using tessaryn::testing::FakeGemini;
using tessaryn::testing::RecordedRequest;
using tessaryn::testing::ScriptedResponse;

namespace {

struct World {
  FakeGemini model;
  e2e::Session session;
};

World* d = nullptr;

const std::string kKey = "AIzaMain-e2e-key-1357";
const std::string kNoteTitle = "Blueberry Harvest Notes";
const std::string kReportTitle = "Orchard Irrigation Report";
const std::string kQuestion = "When are the blueberries picked and how is the orchard watered?";
const std::string kSettings = "//div[@role='dialog'][@aria-labelledby='settings-title']";
const std::string kInput = "//textarea[@placeholder='Ask a question about your documents...']";
// Asked in the small window: its answer holds text with no place to break,
// each way an answer can carry it.
const std::string kLinkQuestion = "Where is the watering plan posted?";
const std::string kLongLink =
    "https://orchard.example/irrigation/plans/2026/summer/drip-lines-at-dawn-for-every-row-of-the-blueberry-field.html";
const std::string kLinkAnswer = "The plan is posted at " + kLongLink + ", printable at <" + kLongLink +
                                "?print=1>, as the file `irrigation_plan_summer_2026_drip_lines_at_dawn_every_row.csv` "
                                "and under Bewaesserungsplanzusammenfassungsdokumentationsverzeichnisuebersicht.";

// The model service as the program meets it: a title for each document, an
// answer that cites every passage it was given, and embeddings slow enough
// that a person sees the progress.
void script_model(FakeGemini& model) {
  model.set_handler("generateContent", [](const RecordedRequest& r) {
    if (r.body.find("Write a very short title") != std::string::npos)
      return ScriptedResponse::text(r.body.find("blueberr") != std::string::npos ? kNoteTitle : kReportTitle);
    if (r.body.find(kLinkQuestion) != std::string::npos) return ScriptedResponse::text(kLinkAnswer);
    std::string cites;
    static const std::regex chunk(R"re(<chunk id=\\"([0-9]+)\\")re");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), chunk), end; it != end; ++it)
      cites += " [" + (*it)[1].str() + "]";
    return ScriptedResponse::text(
        "Blueberries are picked in the second half of July, and the orchard is watered by "
        "drip lines at dawn." +
        cites);
  });
  model.set_handler("batchEmbedContents", [](const RecordedRequest& r) {
    ScriptedResponse out = FakeGemini::default_embed(r);
    out.delay = 1500ms;
    return out;
  });
}

class MainWindowE2E : public e2e::PageTest {
 protected:
  static void SetUpTestSuite() {
    d = new World;
    session = &d->session;
    script_model(d->model);
    e2e::SessionOptions options;
    options.api_key = kKey;
    options.accessibility = true;  // files are chosen in its dialog
    options.extra_env = {"TESSARYN_API_BASE_URL=" + d->model.base_url()};
    d->session.start(options);
  }
  static void TearDownTestSuite() {
    // Kept for a look when something failed.
    d->session.stop(::testing::UnitTest::GetInstance()->failed_test_count() > 0);
    delete d;
    d = nullptr;
    session = nullptr;
  }

  static fs::path work() { return d->session.dir / "work"; }

  std::string document_row(const std::string& title) {
    return "//aside//div[@data-document-id][.//span[normalize-space(.)=" + xpath_string(title) + "]]";
  }
  std::string processing_row(const fs::path& file) {
    return "//div[@data-testid='processing-list']//*[@title=" + xpath_string(file.string()) + "]";
  }
  std::string side_button(const std::string& label) { return "//aside//button[@title=" + xpath_string(label) + "]"; }
  std::string bubbles(const std::string& role) {
    return "//div[@data-testid='messages']//div[@data-role='" + role + "']";
  }

  // Adds `file` with the sidebar's "Add Files" and its dialog; sees it in
  // the processing list, then in the library under `title`.
  void add_file(const fs::path& file, const std::string& title, const std::string& picture) {
    click(side_button("Add Files"));
    ASSERT_NO_FATAL_FAILURE(choose_in_dialog("Open File", file));
    EXPECT_FALSE(el(processing_row(file), 20s).empty()) << "no progress shown for " << file;
    if (!picture.empty()) shot(picture);
    EXPECT_FALSE(el(document_row(title), 60s).empty()) << title << " is not listed\n"
                                                       << e2e::read_text(d->session.app_log);
    std::vector<std::string> seen = stages(file);
    ASSERT_FALSE(seen.empty()) << "no progress events for " << file;
    EXPECT_EQ(seen.back(), "completed") << json(seen);
    // The row goes a while after the file is done.
    EXPECT_TRUE(e2e::wait_until([&] { return !present(processing_row(file)); }, 15s));
  }

  // The window's inner size, as the page sees it.
  std::pair<int, int> viewport() {
    json v = wd().execute("return [window.innerWidth, window.innerHeight];");
    return {v[0].get<int>(), v[1].get<int>()};
  }
  // Parts of the main view that stick out of the window or are cut off.
  json cut_off() {
    return wd().execute(
        "var out = [], W = window.innerWidth, H = window.innerHeight;"
        "if (document.documentElement.scrollWidth > W) out.push('page wider than the window');"
        "if (document.documentElement.scrollHeight > H) out.push('page taller than the window');"
        "[['aside', 'sidebar'], ['textarea', 'question field'], ['button[title=\"Send\"]', 'send button'],"
        " ['button[title=\"Settings\"]', 'settings button']].forEach(function (p) {"
        "  var e = document.querySelector(p[0]); if (!e) { out.push(p[1] + ' missing'); return; }"
        "  var r = e.getBoundingClientRect();"
        "  if (r.width < 1 || r.height < 1 || r.left < 0 || r.top < 0 || r.right > W + 0.5 || r.bottom > H + 0.5)"
        "    out.push(p[1] + ' at ' + [r.left, r.top, r.right, r.bottom].join(','));"
        "});"
        "return out;");
  }
};

TEST_F(MainWindowE2E, StoredKeyOpensTheMainWindowWithoutSettings) {
  EXPECT_EQ(call("get_settings")["gemini_api_key"], "****1357");
  EXPECT_FALSE(el(side_button("Add Files")).empty());
  // The settings load at start; a stored key must not bring the window up.
  EXPECT_FALSE(e2e::wait_until([&] { return present(kSettings); }, 3s));
  EXPECT_FALSE(el("//*[normalize-space(.)='No documents yet']").empty());
}

TEST_F(MainWindowE2E, FilesAddedThroughTheSidebarShowProgressThenAreListed) {
  fs::path note = work() / "harvest notes.txt";
  std::ofstream(note) << "Harvest notes.\n\nThe blueberries on the south slope ripen late and are picked in the second "
                         "half of July, by hand, in the early morning before the heat.\n";
  fs::path report = work() / "irrigation.pdf";
  tessaryn::testing::write_file(
      report, tessaryn::testing::text_pdf({{{"Orchard irrigation report", "", "The orchard is watered by drip lines",
                                             "that run at dawn for forty minutes.", "Pressure is checked every week."}},
                                           {{"Second page", "The pond holds water for the dry months."}}}));
  ASSERT_NO_FATAL_FAILURE(record_progress());

  ASSERT_NO_FATAL_FAILURE(add_file(note, kNoteTitle, "main-processing"));
  ASSERT_NO_FATAL_FAILURE(add_file(report, kReportTitle, ""));

  json docs = call("get_documents");
  std::set<std::string> paths;
  for (const auto& doc : docs) paths.insert(doc.value("file_path", ""));
  EXPECT_EQ(paths, (std::set<std::string>{note.string(), report.string()})) << docs;
  // The totals above the lists follow.
  EXPECT_FALSE(el("//aside//span[starts-with(normalize-space(.), '2 docs / ')]", 10s).empty());
  EXPECT_FALSE(present("//*[normalize-space(.)='No documents yet']"));
}

TEST_F(MainWindowE2E, LibraryRowsAreReachedAndWorkedByKeyboard) {
  const std::string row = document_row(kNoteTitle) + "//button[not(@title)]";
  ASSERT_FALSE(el(row).empty());
  // From the sidebar's first button, Tab until the row's own button has the focus.
  wd().execute("document.querySelector('aside button').focus();");
  auto focused = [&] {
    return wd().execute(
        "var a = document.activeElement, row = a && a.closest('[data-document-id]');"
        "return { title: a ? a.getAttribute('title') : null, row: row ? row.textContent : null,"
        "  shown: !!a && a.getBoundingClientRect().width > 0 };");
  };
  auto press = [&](const std::string& key) {
    json active = wd().get("element/active");
    ASSERT_TRUE(active.is_object() && !active.empty()) << active;
    ASSERT_TRUE(wd().type(active.begin().value().get<std::string>(), key));
  };
  const std::string tab = "\xee\x80\x84", enter = "\xee\x80\x87";
  json f;
  for (int i = 0; i < 40; ++i) {
    f = focused();
    if (f["row"] == kNoteTitle && f["title"].is_null()) break;
    ASSERT_NO_FATAL_FAILURE(press(tab));
  }
  ASSERT_EQ(f["row"], kNoteTitle) << f;
  ASSERT_NO_FATAL_FAILURE(press(enter));
  EXPECT_FALSE(el("//button[@title='Close']").empty()) << "Enter on the row opened no source panel";
  // The row's actions come next, shown while the row holds the focus.
  ASSERT_NO_FATAL_FAILURE(press(tab));
  f = focused();
  EXPECT_EQ(f["title"], "Re-process document") << f;
  EXPECT_EQ(f["shown"], true) << f;
  click("//button[@title='Close']");
}

TEST_F(MainWindowE2E, QuestionAnsweredWithCitations) {
  ASSERT_EQ(count(bubbles("assistant")), 0u);
  std::string input = el(kInput);
  ASSERT_FALSE(input.empty());
  ASSERT_TRUE(wd().click_element(input));
  // Enter sends.
  ASSERT_TRUE(wd().type(input, kQuestion + "\xee\x80\x87")) << "typed: " << value(kInput);
  EXPECT_FALSE(el(bubbles("user") + "[contains(., " + xpath_string(kQuestion) + ")]").empty());
  std::string answer = el(bubbles("assistant") + "[contains(., 'picked in the second half of July')]", 30s);
  ASSERT_FALSE(answer.empty()) << e2e::read_text(d->session.app_log);
  EXPECT_EQ(value(kInput), "");

  // One chip per cited document passage, named by its document's title.
  const std::string chips = bubbles("assistant") + "//div[normalize-space(.)='Sources:']/following-sibling::*//button";
  EXPECT_FALSE(el(chips + "[contains(., " + xpath_string(kNoteTitle) + ")]").empty());
  EXPECT_FALSE(el(chips + "[contains(., " + xpath_string(kReportTitle) + ")]").empty());
  // The question asked the service with the passages of both files.
  std::string sent;
  for (const auto& r : d->model.requests("generateContent"))
    if (r.body.find(kQuestion) != std::string::npos) sent = r.body;
  EXPECT_NE(sent.find("watered by drip lines"), std::string::npos) << sent;
  EXPECT_NE(sent.find("picked in the second half of July, by hand"), std::string::npos) << sent;

  // The conversation is listed and current.
  EXPECT_FALSE(el("//aside//li[@data-conversation-id][contains(@class, 'ring-1')]").empty());
  shot("main-answer");
}

TEST_F(MainWindowE2E, NewConversationThenBackToTheFirst) {
  std::string first = el("//aside//li[@data-conversation-id]");
  ASSERT_FALSE(first.empty());
  json id = wd().get("element/" + first + "/attribute/data-conversation-id");
  ASSERT_TRUE(id.is_string()) << id;
  std::string conv = id.get<std::string>();
  const std::string row = "//aside//li[@data-conversation-id=" + xpath_string(conv) + "]";

  // A follow-up in the first conversation: the chat's cached copy of it was
  // taken after the first answer and lacks this one.
  const std::string follow_up = "How long do the drip lines run?";
  std::string input = el(kInput);
  ASSERT_TRUE(wd().click_element(input));
  ASSERT_TRUE(wd().type(input, follow_up + "\xee\x80\x87"));
  EXPECT_TRUE(e2e::wait_until([&] { return count(bubbles("assistant")) == 2; }, 30s));

  click(side_button("New Chat"));
  EXPECT_TRUE(e2e::wait_until([&] { return count(bubbles("user")) == 0 && count(bubbles("assistant")) == 0; }, 10s));
  EXPECT_FALSE(present("//aside//li[@data-conversation-id][contains(@class, 'ring-1')]"));
  // The welcome's dot, shown again, steps on the background's beat: on a
  // beat of its own it would repaint the idle window twice as often.
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        return wd().execute(R"js(
var on = document.getAnimations().filter(function (a) {
  return a.playState === 'running' && a.effect.getTiming().iterations === Infinity;
});
return on.some(function (a) { return a.animationName === 'pulse'; }) &&
       on.every(function (a) { return a.startTime === on[0].startTime; });
)js") == true;
      },
      5s))
      << wd().execute("return document.getAnimations().map(function (a) { return [a.animationName, a.startTime]; });");

  // A second question starts a second conversation.
  input = el(kInput);
  ASSERT_TRUE(wd().click_element(input));
  ASSERT_TRUE(wd().type(input, std::string("Who checks the pressure?") + "\xee\x80\x87"));
  EXPECT_FALSE(el(bubbles("assistant"), 30s).empty());
  EXPECT_TRUE(e2e::wait_until([&] { return count("//aside//li[@data-conversation-id]") == 2; }, 10s));

  // Back to the first: every stored message, the follow-up and its answer too.
  click(row + "/button[1]");
  EXPECT_FALSE(el(bubbles("user") + "[contains(., " + xpath_string(kQuestion) + ")]").empty());
  EXPECT_FALSE(el(bubbles("user") + "[contains(., " + xpath_string(follow_up) + ")]").empty());
  EXPECT_TRUE(e2e::wait_until([&] { return count(bubbles("assistant")) == 2; }, 10s))
      << count(bubbles("assistant")) << " answers shown";
  EXPECT_EQ(count(bubbles("user")), 2u);
  EXPECT_FALSE(present(bubbles("user") + "[contains(., 'Who checks the pressure?')]"));
  EXPECT_FALSE(el(row + "[contains(@class, 'ring-1')]/button[@aria-current='true']").empty());
}

TEST_F(MainWindowE2E, LibraryAndChatsLastARestart) {
  ASSERT_TRUE(d->session.restart()) << d->session.failure();
  EXPECT_FALSE(el(document_row(kNoteTitle), 20s).empty());
  EXPECT_FALSE(el(document_row(kReportTitle)).empty());
  EXPECT_TRUE(e2e::wait_until([&] { return count("//aside//li[@data-conversation-id]") == 2; }, 10s));
  EXPECT_FALSE(present(kSettings));
}

// 21 files added at once, as Add Files starts them: while their entries
// come and go the processing list keeps its place and height, so New Chat
// stays under the pointer and Settings inside the window.
TEST_F(MainWindowE2E, ProcessingListKeepsTheSidebarInPlaceThroughAnImport) {
  ASSERT_FALSE(present("//div[@data-testid='processing-list']"));
  json paths = json::array();
  fs::create_directories(work() / "batch");
  for (int i = 0; i < 21; ++i) {
    fs::path f = work() / "batch" / ("note-" + std::to_string(i) + ".txt");
    std::ofstream(f) << "Short note " << i << ".\n";
    paths.push_back(f.string());
  }
  // Each animation frame from now until the list is gone: where New Chat
  // is, and where Settings is when it is outside the window.
  wd().execute(R"js(
var s = window.__side = { tops: {}, out: [], most: 0, done: false };
(function sample() {
  var list = document.querySelector('[data-testid=processing-list]');
  if (list) {
    var chat = document.querySelector('aside button[title="New Chat"]').getBoundingClientRect();
    var set = document.querySelector('aside button[title=Settings]').getBoundingClientRect();
    s.most = Math.max(s.most, list.querySelectorAll('[data-document-id]').length);
    s.tops[Math.round(chat.top)] = (s.tops[Math.round(chat.top)] || 0) + 1;
    if ((set.top < 0 || set.bottom > window.innerHeight + 0.5) && s.out.length < 5) s.out.push(Math.round(set.bottom));
  } else if (s.most) {
    s.done = true;
    return;
  }
  requestAnimationFrame(sample);
})();
)js");
  ASSERT_EQ(wd().execute("arguments[0].forEach(function (p) {"
                         "  window.__TESSARYN__.invoke('ingest_file', { path: p }); });"
                         "return true;",
                         json::array({paths})),
            true);
  ASSERT_TRUE(e2e::wait_until([&] { return wd().execute("return window.__side.done;") == true; }, 240s))
      << wd().execute("return window.__side;");
  json side = wd().execute("return window.__side;");
  EXPECT_GE(side["most"].get<int>(), 2) << side;
  EXPECT_EQ(side["out"], json::array()) << "Settings left the window: " << side;
  EXPECT_EQ(side["tops"].size(), 1u) << "New Chat moved: " << side;
  json docs = call("get_documents");
  std::size_t batch = 0;
  for (const auto& doc : docs)
    if (doc.value("file_path", "").find("/batch/") != std::string::npos) ++batch;
  EXPECT_EQ(batch, 21u) << docs;
}

TEST_F(MainWindowE2E, WindowAtItsUsualAndItsSmallestSize) {
  // The answer on screen for the pictures, its chat chosen from the keyboard:
  // Enter on the focused row.
  std::string row = el("//aside//li[@data-conversation-id][last()]/button[1]");
  ASSERT_FALSE(row.empty());
  ASSERT_TRUE(wd().type(row, "\xee\x80\x87"));
  ASSERT_FALSE(el(bubbles("assistant") + "[contains(., 'drip lines')]", 15s).empty());
  ASSERT_EQ(wd().invoke("automation_unmaximize", {{"label", "main"}})["ok"], true);
  ASSERT_TRUE(e2e::wait_until([&] { return viewport() == std::pair(1400, 900); }, 10s))
      << viewport().first << "x" << viewport().second;
  EXPECT_EQ(cut_off(), json::array());
  shot("main-1400x900");

  ASSERT_EQ(d->session.resize_main_window(800, 600), "");
  EXPECT_EQ(cut_off(), json::array());
  shot("main-800x600");

  // Long unbroken text wraps inside its answer as it does in a question.
  std::string input = el(kInput);
  ASSERT_TRUE(wd().click_element(input));
  ASSERT_TRUE(wd().type(input, kLinkQuestion + "\xee\x80\x87"));
  ASSERT_FALSE(el(bubbles("assistant") + "[contains(., 'printable at')]", 30s).empty());
  EXPECT_EQ(e2e::spilled(wd(), "[data-role=assistant] > div", "*"), json::array());
  EXPECT_EQ(cut_off(), json::array());
  shot("main-800x600-long-words");

  // The settings' tabs keep their height and whole labels on every tab,
  // however long its content: the content scrolls.
  click(side_button("Settings"));
  ASSERT_FALSE(el(kSettings).empty());
  for (const char* tab : {"API", "Sync", "Screen Capture", "Advanced"}) {
    SCOPED_TRACE(tab);
    click(kSettings + "//button[@role='tab'][normalize-space(.)=" + xpath_string(tab) + "]");
    ASSERT_FALSE(
        el(kSettings + "//button[@role='tab'][@aria-selected='true'][normalize-space(.)=" + xpath_string(tab) + "]")
            .empty());
    EXPECT_EQ(e2e::spilled(wd(), "[role=tablist], [role=tab]", "[role=tab], svg, span"), json::array());
    // Its header, tab row and footer stay inside it.
    EXPECT_EQ(e2e::spilled(wd(), "[role=dialog]",
                           "[role=tablist], :scope > div:first-child button, :scope > div:last-child button"),
              json::array());
  }
  shot("settings-800x600");
  click("//button[@aria-label='Close settings']");
  EXPECT_TRUE(e2e::wait_until([&] { return !present(kSettings); }, 10s));
}

}  // namespace
