// The chat in the real program while a person moves about: answers that
// arrive after the chat has gone to another conversation, a document deleted
// while its citation is open, the database reset with a conversation on
// screen, and New Chat after a failed question. The fake model service
// answers late or fails where a test asks it to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/page_test.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using e2e::xpath_string;
using tessaryn::testing::FakeGemini;
using tessaryn::testing::ScriptedResponse;

namespace {

struct World {
  FakeGemini model;
  e2e::Session session;
};

World* d = nullptr;

// Long enough to choose another chat while the answer is awaited.
constexpr auto kLate = 6s;
const std::string kInput = "//textarea[@placeholder='Ask a question about your documents...']";
const std::string kWaiting = "//div[@data-testid='waiting']";
const std::string kWelcome = "//*[normalize-space(.)='Ready to assist']";
const std::string kCurrentChat = "//aside//li[@data-conversation-id][contains(@class, 'ring-1')]";
const std::string kPanelClose = "//main//button[@title='Close']";

class ChatE2E : public e2e::PageTest {
 protected:
  static void SetUpTestSuite() {
    d = new World;
    session = &d->session;
    titled("Notes");
    e2e::SessionOptions options;
    options.extra_env = {"TESSARYN_API_BASE_URL=" + d->model.base_url(), "GEMINI_API_KEY=e2e-chat-key"};
    d->session.start(options);
  }
  static void TearDownTestSuite() {
    // Kept for a look when something failed.
    d->session.stop(::testing::UnitTest::GetInstance()->failed_test_count() > 0);
    delete d;
    d = nullptr;
    session = nullptr;
  }

  // The model service's standing answers: `title` for every document's
  // title, a fixed text for unscripted questions.
  static void titled(const std::string& title) {
    d->model.set_handler("generateContent", [title](const tessaryn::testing::RecordedRequest& r) {
      if (r.body.find("Write a very short title") != std::string::npos) return ScriptedResponse::text(title);
      return ScriptedResponse::text("An answer nobody scripted.");
    });
  }

  std::string bubbles(const std::string& role) {
    return "//div[@data-testid='messages']//div[@data-role='" + role + "']";
  }
  std::string bubble(const std::string& role, const std::string& text) {
    return bubbles(role) + "[contains(., " + xpath_string(text) + ")]";
  }
  std::string chat_row(const std::string& title) {
    return "//aside//li[@data-conversation-id][.//span[normalize-space(.)=" + xpath_string(title) + "]]";
  }
  std::string chips() {
    return bubbles("assistant") + "//div[normalize-space(.)='Sources:']/following-sibling::*//button";
  }

  // A text file ingested as a document; its id and first chunk's id.
  std::pair<std::string, std::int64_t> add_document(const std::string& name, const std::string& text) {
    fs::path file = d->session.dir / "work" / name;
    std::ofstream(file) << text;
    json doc = call("ingest_file", {{"path", file.string()}});
    std::string id = doc.value("id", "");
    json chunks = call("get_chunks_for_document", {{"documentId", id}});
    EXPECT_FALSE(chunks.empty()) << doc;
    return {id, chunks.empty() ? 0 : chunks[0].value("id", std::int64_t{0})};
  }

  // The next answer of the model service: `text`, after `delay`.
  void next_answer(const std::string& text, std::chrono::milliseconds delay = 0ms) {
    ScriptedResponse r = ScriptedResponse::text(text);
    r.delay = delay;
    d->model.push("generateContent", r);
  }

  void ask(const std::string& question) {
    std::string input = el(kInput);
    ASSERT_FALSE(input.empty());
    ASSERT_TRUE(wd().click_element(input));
    ASSERT_TRUE(wd().type(input, question + "\xee\x80\x87"));
    ASSERT_FALSE(el(bubble("user", question)).empty()) << question << " is not shown";
  }
  // Asks and waits for the answer on screen.
  void ask_answered(const std::string& question, const std::string& answer) {
    ASSERT_NO_FATAL_FAILURE(ask(question));
    ASSERT_FALSE(el(bubble("assistant", answer), 30s).empty()) << e2e::read_text(d->session.app_log);
  }

  void new_chat() {
    click("//aside//button[@title='New Chat']");
    ASSERT_FALSE(el(kWelcome).empty()) << "New Chat shows no welcome";
  }
  // Chooses a listed chat and waits for its stored messages.
  void choose(const std::string& title, const std::string& shown) {
    // The list can move under the pointer between finding the row and the
    // click (the processing list above it goes once its rows linger out):
    // clicked again until the row is current.
    const std::string current = chat_row(title) + "[contains(@class, 'ring-1')]";
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool chosen = false;
    while (!chosen && std::chrono::steady_clock::now() < until) {
      click(chat_row(title) + "/button[1]");
      chosen = !el(current, 2s).empty();
    }
    ASSERT_TRUE(chosen) << title << " is not current";
    ASSERT_FALSE(el(bubble("assistant", shown)).empty()) << title << " does not show " << shown;
  }

  // A new chat whose answer cites a new document made of `text`, that
  // citation opened in the source panel; `doc` gets the document's id.
  void open_citation(const std::string& file, const std::string& text, const std::string& question,
                     const std::string& answer, std::string* doc = nullptr) {
    auto [id, chunk] = add_document(file, text);
    if (doc) *doc = id;
    ASSERT_NO_FATAL_FAILURE(new_chat());
    next_answer(answer + " [" + std::to_string(chunk) + "].");
    ASSERT_NO_FATAL_FAILURE(ask_answered(question, answer));
    click(chips());
    ASSERT_FALSE(el(kPanelClose).empty()) << "no source panel";
  }

  std::size_t stored_messages(const std::string& title) {
    for (const auto& c : call("get_conversations"))
      if (c.value("title", "") == title) return call("get_conversation_messages", {{"conversationId", c["id"]}}).size();
    return 0;
  }

  // Moves the pointer over the element, so what shows on hover shows; the
  // driver's answer, null when it did. An element drawn again meanwhile
  // answers "stale element reference".
  json move_pointer_over(const std::string& xpath) {
    std::string id = el(xpath);
    if (id.empty()) return json{{"error", "not found: " + xpath}};
    json move = {{"type", "pointerMove"}, {"x", 0}, {"y", 0}};
    move["origin"] = {{"element-6066-11e4-a52e-4f735466cecf", id}};
    json mouse = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}};
    mouse["actions"] = json::array({move});
    return wd().post("actions", {{"actions", json::array({mouse})}});
  }
};

TEST_F(ChatE2E, AnswerArrivingAfterTheChatMovedOnStaysInItsOwnConversation) {
  auto [doc, chunk] = add_document("orchard.txt", "The orchard is watered by drip lines at dawn.\n");
  const std::string cite = " [" + std::to_string(chunk) + "]";
  ASSERT_NO_FATAL_FAILURE(new_chat());
  next_answer("Apples are first." + cite);
  ASSERT_NO_FATAL_FAILURE(ask_answered("Apples?", "Apples are first."));
  ASSERT_NO_FATAL_FAILURE(new_chat());
  next_answer("Berries are second." + cite);
  ASSERT_NO_FATAL_FAILURE(ask_answered("Berries?", "Berries are second."));

  // Asked in one stored conversation, answered while another is shown.
  ASSERT_NO_FATAL_FAILURE(choose("Apples?", "Apples are first."));
  next_answer("Apples again, late." + cite, kLate);
  ASSERT_NO_FATAL_FAILURE(ask("And the apples later?"));
  ASSERT_NO_FATAL_FAILURE(choose("Berries?", "Berries are second."));
  // Nothing of that question shows here, nor does it hold up this chat.
  EXPECT_FALSE(present(bubble("user", "And the apples later?")));
  EXPECT_FALSE(present(kWaiting));
  // The page has the answer once the store holds it and nothing waits.
  EXPECT_TRUE(e2e::wait_until([&] { return stored_messages("Apples?") == 4 && !present(kWaiting); }, 30s))
      << stored_messages("Apples?") << " messages stored";
  EXPECT_FALSE(present(bubble("assistant", "Apples again, late.")));
  EXPECT_EQ(count(bubbles("user")), 1u);
  EXPECT_EQ(count(bubbles("assistant")), 1u);
  EXPECT_FALSE(el(chat_row("Berries?") + "[contains(@class, 'ring-1')]").empty());
  // It shows in its own conversation, once.
  ASSERT_NO_FATAL_FAILURE(choose("Apples?", "Apples again, late."));
  EXPECT_TRUE(e2e::wait_until([&] { return count(bubbles("assistant")) == 2 && count(bubbles("user")) == 2; }, 10s));
  ASSERT_NO_FATAL_FAILURE(choose("Berries?", "Berries are second."));
  EXPECT_EQ(count(bubbles("assistant")), 1u);

  // The first question of a new chat, answered while a stored one is shown:
  // the new conversation is listed, the chosen one stays current.
  ASSERT_NO_FATAL_FAILURE(new_chat());
  next_answer("Cherries come last, late." + cite, kLate);
  ASSERT_NO_FATAL_FAILURE(ask("Cherries?"));
  ASSERT_NO_FATAL_FAILURE(choose("Berries?", "Berries are second."));
  EXPECT_FALSE(present(kWaiting));
  EXPECT_FALSE(el(chat_row("Cherries?"), 30s).empty()) << "the new conversation is not listed";
  EXPECT_TRUE(e2e::wait_until([&] { return !present(kWaiting); }, 10s));
  EXPECT_FALSE(present(bubble("assistant", "Cherries come last, late.")));
  EXPECT_EQ(count(bubbles("assistant")), 1u);
  EXPECT_EQ(count(bubbles("user")), 1u);
  EXPECT_EQ(count(kCurrentChat), 1u);
  EXPECT_FALSE(present(chat_row("Cherries?") + "[contains(@class, 'ring-1')]"));
  ASSERT_NO_FATAL_FAILURE(choose("Cherries?", "Cherries come last, late."));
  EXPECT_FALSE(el(bubble("user", "Cherries?")).empty());
  EXPECT_EQ(count(bubbles("assistant")), 1u);
}

TEST_F(ChatE2E, DeletedDocumentLeavesThePanelAndItsCitationShowsItGone) {
  std::string doc;
  ASSERT_NO_FATAL_FAILURE(open_citation("pond.txt", "The pond holds water for the dry months of summer.\n",
                                        "Where is water kept?", "The pond stores the water", &doc));
  const std::string open_button = "//main//button[normalize-space(.)='Open']";
  ASSERT_FALSE(el(open_button).empty()) << "the source panel shows no file";
  EXPECT_FALSE(el("//main//*[normalize-space(.)='All Chunks']").empty());

  const std::string row = "//aside//div[@data-document-id=" + xpath_string(doc) + "]";
  // The row moves up when the processing list above it goes (6 s after the
  // ingestion), and the pointer no longer holds it: hovered again then.
  const std::string del = row + "//button[@title='Delete document']";
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        if (!move_pointer_over(row).is_null()) return false;
        std::string id = el(del);
        return !id.empty() && wd().click_element(id);
      },
      20s))
      << "the row's Delete button never took the click";
  EXPECT_TRUE(e2e::wait_until([&] { return !present(row); }, 10s)) << "the document is still listed";
  EXPECT_TRUE(e2e::wait_until([&] { return !present(kPanelClose); }, 10s)) << "the panel still shows the document";

  // The citation now finds the document gone: its title and passage, no
  // file and no chunks.
  click(chips());
  ASSERT_FALSE(el(kPanelClose).empty());
  EXPECT_FALSE(el("//main//p[contains(., 'The pond holds water')]").empty());
  EXPECT_TRUE(e2e::wait_until(
      [&] { return !present(open_button) && !present("//main//*[normalize-space(.)='All Chunks']"); }, 10s))
      << "the panel shows the deleted document";
  click(kPanelClose);
}

TEST_F(ChatE2E, ResetWithAConversationOpenLeavesANewChatThatAnswers) {
  ASSERT_NO_FATAL_FAILURE(open_citation("meadow.txt", "The meadow is mown twice a year, in June and September.\n",
                                        "When is it mown?", "Twice a year"));

  const std::string settings = "//div[@role='dialog'][@aria-labelledby='settings-title']";
  click("//aside//button[@title='Settings']");
  click(settings + "//button[@role='tab'][normalize-space(.)='Advanced']");
  click(settings + "//button[normalize-space(.)='Reset Database']");
  click(settings + "//button[normalize-space(.)='Confirm Reset']");
  EXPECT_TRUE(
      e2e::wait_until([&] { return !present(settings + "//button[normalize-space(.)='Confirm Reset']"); }, 15s));
  click("//button[@aria-label='Close settings']");
  EXPECT_TRUE(e2e::wait_until([&] { return !present(settings); }, 10s));
  EXPECT_EQ(call("get_conversations"), json::array());

  EXPECT_FALSE(el("//*[normalize-space(.)='No conversations yet']").empty());
  EXPECT_FALSE(el(kWelcome).empty()) << "the deleted conversation is still shown";
  EXPECT_FALSE(present(bubbles("user")));
  EXPECT_FALSE(present(kCurrentChat));
  EXPECT_FALSE(present(kPanelClose)) << "the panel still shows the deleted document";

  // A file added after the reset, asked about: answered in a new conversation.
  auto [doc, chunk] = add_document("hedge.txt", "The hedge is cut in late winter.\n");
  next_answer("In late winter [" + std::to_string(chunk) + "].");
  ASSERT_NO_FATAL_FAILURE(ask_answered("When is the hedge cut?", "In late winter"));
  EXPECT_FALSE(present(bubble("assistant", "Error:")));
  EXPECT_FALSE(el(chat_row("When is the hedge cut?") + "[contains(@class, 'ring-1')]").empty());
}

TEST_F(ChatE2E, NewChatAfterAFailedFirstQuestionShowsTheWelcome) {
  ASSERT_NO_FATAL_FAILURE(new_chat());
  // Something to find, or the question would not reach the model.
  add_document("barn.txt", "The barn roof was mended in spring.\n");
  for (const char* question : {"Does the service answer?", "Does it answer now?"}) {
    SCOPED_TRACE(question);
    d->model.push("generateContent", ScriptedResponse::error(500, "Internal error"));
    ASSERT_NO_FATAL_FAILURE(ask(question));
    ASSERT_FALSE(el(bubble("assistant", "Error: Failed to get response"), 30s).empty());
    ASSERT_NO_FATAL_FAILURE(new_chat());
    EXPECT_FALSE(present(bubbles("user")));
    EXPECT_FALSE(present(bubbles("assistant")));
    EXPECT_FALSE(present("//*[normalize-space(.)='Failed to get response. Please try again.']"));
  }
  // What is typed and not sent stays through New Chat.
  std::string input = el(kInput);
  ASSERT_TRUE(wd().type(input, "Half a question"));
  ASSERT_NO_FATAL_FAILURE(new_chat());
  EXPECT_EQ(wd().execute("return document.querySelector('#chat-input').value;"), "Half a question");
  ASSERT_NO_FATAL_FAILURE(retype(kInput, ""));
  // The next question is a chat of its own.
  next_answer("The service answers again.");
  ASSERT_NO_FATAL_FAILURE(ask_answered("And now?", "The service answers again."));
  EXPECT_FALSE(present(bubble("user", "Does")));
}

// Opening a source narrows the chat: every answer wraps onto more lines, and
// each bubble must still sit below the one above it, its chips inside it,
// at the usual size and the smallest.
TEST_F(ChatE2E, SourcePanelNarrowsTheChatWithoutBubblesOverlapping) {
  // A title as long as the model may write, so the chips are as wide as
  // they get.
  titled("Watering Schedules For Orchards And Kitchen Gardens");
  auto [doc, chunk] = add_document("watering.txt", "Orchards are watered by drip lines at dawn, gardens at dusk.\n");
  const std::string cite = " [" + std::to_string(chunk) + "].";
  std::string words;
  for (int i = 0; i < 12; ++i) words += "Drip lines water the orchard rows slowly at dawn while the soil is cool. ";
  ASSERT_NO_FATAL_FAILURE(new_chat());
  for (const char* question : {"How is the orchard watered?", "And when?", "Why at dawn?"}) {
    next_answer(std::string(question) + " " + words + cite);
    ASSERT_NO_FATAL_FAILURE(ask_answered(question, question + std::string(" Drip lines")));
  }

  // The bubbles in order that overlap the one before, the chips outside
  // their answer, and the chat column scrolling sideways; empty when none.
  auto faults = [&] {
    json out = wd().execute(R"js(
var out = [], box = document.querySelector('[data-testid=messages]');
var b = Array.prototype.map.call(box.querySelectorAll('[data-role] > div'), function (e) {
  return e.getBoundingClientRect(); });
for (var i = 1; i < b.length; i++)
  if (b[i].top < b[i - 1].bottom - 0.5)
    out.push('bubble ' + i + ' starts at ' + Math.round(b[i].top) + ', above the end ' + Math.round(b[i - 1].bottom) +
             ' of the one before');
if (box.scrollWidth > box.clientWidth) out.push('the chat holds ' + box.scrollWidth + ' px in ' + box.clientWidth);
return out;
)js");
    for (const auto& f : e2e::spilled(wd(), "[data-role=assistant] > div", "button")) out.push_back(f);
    return out;
  };
  const std::string chat_column =
      "return document.querySelector('[data-testid=messages]').getBoundingClientRect().width;";
  for (auto [width, height] : {std::pair(0, 0), std::pair(800, 600)}) {
    SCOPED_TRACE(width == 0 ? "maximised on 1920x1080" : "800x600");
    if (width == 0) {
      ASSERT_EQ(wd().invoke("automation_maximize", {{"label", "main"}})["ok"], true);
      ASSERT_TRUE(e2e::wait_until([&] { return wd().execute("return window.innerWidth;") == 1920; }, 10s));
    } else {
      ASSERT_EQ(d->session.resize_main_window(width, height), "");
    }
    EXPECT_TRUE(e2e::wait_until([&] { return faults().empty(); }, 5s)) << faults();
    const double wide = wd().execute(chat_column).get<double>();
    // The last answer's chip (the chat shows its end), clicked again while
    // the list still settles after the resize and the click missed it.
    const std::string chip = "(" + chips() + ")[last()]";
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          if (present(kPanelClose)) return true;
          const std::string id = wd().find(chip);
          if (!id.empty()) wd().click_element(id);
          return e2e::wait_until([&] { return present(kPanelClose); }, 1s);
        },
        15s))
        << "no source panel";
    // The column narrows over a moment; once it stays put the list has had
    // its chance.
    double last = wide;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          const double now = wd().execute(chat_column).get<double>();
          const bool settled = now < wide && now == last;
          last = now;
          return settled;
        },
        10s))
        << "the chat stays " << last << " px wide";
    EXPECT_TRUE(e2e::wait_until([&] { return faults().empty(); }, 5s)) << faults();
    shot(width == 0 ? "chat-source-open-1920x1080" : "chat-source-open-800x600");
    click(kPanelClose);
    ASSERT_TRUE(e2e::wait_until([&] { return !present(kPanelClose); }, 10s));
    EXPECT_TRUE(e2e::wait_until([&] { return faults().empty(); }, 5s)) << faults();
  }
  ASSERT_EQ(wd().invoke("automation_maximize", {{"label", "main"}})["ok"], true);
  titled("Notes");
}

}  // namespace
