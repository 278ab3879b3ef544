// The page each chunk of a real PDF names: the page that holds most of its
// text, whether the text came from the text layer, from the model reading
// the rendered pages over HTTP, or from Tesseract. Blank and unread pages
// keep their place in the numbering.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ingestion/chunking/chunker.h"
#include "ingestion/pdf/page_ocr.h"
#include "ingestion/pdf/pdf_extractor.h"
#include "pdf_fixtures.h"
#include "support/fake_gemini.h"
#include "support/socket_dir.h"
#include "util/log.h"

#include <fmt/format.h>

namespace tessaryn::ingestion {
namespace {

using testing::FakeGemini;
using testing::PdfPageSpec;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// Each page writes in a letter of its own ("ddd dddd ddddd."), so any piece
// of its text, a cut word included, tells the page it comes from.
char letter_of(int page) { return static_cast<char>('a' + page - 1); }

std::vector<std::string> lettered_lines(int page, int lines) {
  const char l = letter_of(page);
  std::vector<std::string> out;
  for (int j = 0; j < lines; ++j)
    out.push_back(std::string(3 + j % 3, l) + " " + std::string(4, l) + " " + std::string(5 + j % 2, l) + ".");
  return out;
}

// The page that holds most of a text by the letters of its pages: each
// character that is not white space counts for the page of the letter
// nearest before it (the first letter for those before it); the page
// separators count for none; the first of pages that hold as much.
std::optional<int> page_holding_most(const std::string& text) {
  const std::string bare = std::regex_replace(text, std::regex("--- Page [0-9]+ ---"), " ");
  std::map<int, int> count;
  int page = 0;
  int before_letter = 0;
  for (char ch : bare) {
    if (ch == ' ' || ch == '\n') continue;
    if (ch >= 'a' && ch <= 'z') {
      page = ch - 'a' + 1;
      count[page] += 1 + before_letter;
      before_letter = 0;
    } else if (page == 0) {
      ++before_letter;
    } else {
      ++count[page];
    }
  }
  std::optional<int> best;
  int most = 0;
  for (const auto& [p, n] : count)
    if (n > most) {
      most = n;
      best = p;
    }
  return best;
}

// The page of a text's first letter.
std::optional<int> page_of_first_letter(const std::string& text) {
  const std::string bare = std::regex_replace(text, std::regex("--- Page [0-9]+ ---"), " ");
  auto at = bare.find_first_of("abcdefghijklmnopqrstuvwxyz");
  if (at == std::string::npos) return std::nullopt;
  return bare[at] - 'a' + 1;
}

class PdfPagesTest : public ::testing::Test {
 protected:
  // The tools the fixtures run (pdftoppm, img2pdf, Tesseract) get a home,
  // runtime and temporary folder of the suite's own.
  static void SetUpTestSuite() {
    env_ = new testing::TempDir("tessaryn-pdf-pages");
    run_ = new testing::SocketDir("tessaryn-pdf-pages");
    for (const char* sub : {"home", "tmp"}) std::filesystem::create_directories(env_->path() / sub);
    ::setenv("HOME", (env_->path() / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run_->path().c_str(), 1);
    ::setenv("TMPDIR", (env_->path() / "tmp").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    delete run_;
    run_ = nullptr;
  }

  void SetUp() override {
    log::set_filter(log::Filter::default_filter());
    ::unsetenv("TESSDATA_PREFIX");
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
  }

  std::string write(const std::string& name, const std::vector<PdfPageSpec>& pages) {
    auto p = dir_.path() / name;
    testing::write_file(p, testing::text_pdf(pages));
    return p.string();
  }
  std::string scanned(const std::vector<PdfPageSpec>& pages) {
    auto text = write("scan-source.pdf", pages);
    auto out = (dir_.path() / "scanned.pdf").string();
    testing::make_scanned_pdf(text, out);
    return out;
  }

  static llm::LlmClient client() {
    llm::LlmClientOptions opts;
    opts.rate_capacity = 1000;
    return llm::LlmClient("test-key", opts);
  }

  static inline testing::TempDir* env_ = nullptr;
  static inline testing::SocketDir* run_ = nullptr;
  testing::TempDir dir_;
};

// The pages the chunks name, each checked against the page that holds most
// of its letters; how many chunks name each page, and how many begin on
// one page and name a later one.
struct NamedPages {
  std::map<int, int> seen;
  int begin_before = 0;
};
NamedPages expect_pages_holding_most(const std::vector<Chunk>& chunks) {
  NamedPages out;
  for (const Chunk& c : chunks) {
    auto page = page_holding_most(c.content);
    EXPECT_TRUE(page) << c.content;
    if (!page) continue;
    EXPECT_EQ(c.page_number, std::optional<std::int32_t>(*page)) << "chunk " << c.chunk_index << ": " << c.content;
    ++out.seen[*page];
    if (page_of_first_letter(c.content) < page) ++out.begin_before;
  }
  return out;
}

TEST_F(PdfPagesTest, TextLayerChunksNameThePageHoldingMostOfThemPastABlankPage) {
  // Page 2 is blank; pages run into each other in the text without a marker.
  auto path = write("layer.pdf", {{lettered_lines(1, 14)}, {{" "}}, {lettered_lines(3, 14)}, {lettered_lines(4, 3)}});
  auto r = extract_pdf(path, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().text().find("---"), std::string::npos) << r.value().text();

  // Windows of 160 bytes with 40 bytes of overlap: several chunks per page,
  // some running on into the next page.
  auto chunks = chunk_content(r.value(), "doc", 40, 10);
  ASSERT_GT(chunks.size(), 4u);
  NamedPages named = expect_pages_holding_most(chunks);
  std::map<int, int>& seen = named.seen;
  EXPECT_GT(seen[1], 1);
  EXPECT_EQ(seen.count(2), 0u);
  EXPECT_GT(seen[3], 1);
  // A chunk from the foot of one page that runs mostly into the next names the next.
  EXPECT_GT(named.begin_before, 0);
  bool spans = false;
  for (const Chunk& c : chunks)
    spans = spans || (c.content.starts_with("a") && c.content.find("ccc") != std::string::npos);
  EXPECT_TRUE(spans) << "no chunk runs from page 1 on to page 3";

  // A document that fits in one chunk begins on its first page.
  auto whole = chunk_content(r.value(), "doc", 4096, 50);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].page_number, 1);
}

TEST_F(PdfPagesTest, ScannedChunksNameTheirPageThroughLocalOcr) {
  // Page 1 is blank, so the recognised text begins on page 2.
  auto path = scanned({{{" "}},
                       {{"Harbour lighthouse keeper", "counts seven ships"}, 612, 792, 28},
                       {{"Mountain railway timetable", "leaves at noon"}, 612, 792, 28}});
  auto r = extract_pdf(path, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const std::string& text = r.value().text();
  ASSERT_NE(text.find("--- Page 3 ---"), std::string::npos) << text;

  const std::map<std::string, int> page_of = {{"Harbour", 2},   {"lighthouse", 2}, {"keeper", 2},   {"counts", 2},
                                              {"seven", 2},     {"ships", 2},      {"Mountain", 3}, {"railway", 3},
                                              {"timetable", 3}, {"leaves", 3},     {"at", 3},       {"noon", 3}};
  auto chunks = chunk_content(r.value(), "doc", 6, 0);  // 24-byte windows
  std::map<int, int> seen;
  for (const Chunk& c : chunks) {
    // The letters of each page's words; the separator's count for none.
    std::map<int, std::size_t> letters;
    bool all_known = true;
    std::istringstream words(std::regex_replace(c.content, std::regex("--- Page [0-9]+ ---"), " "));
    for (std::string w; words >> w;) {
      // A word cut by the window is part of a word of one page.
      std::set<int> pages;
      for (const auto& [word, page] : page_of)
        if (word.find(w) != std::string::npos) pages.insert(page);
      if (pages.size() != 1) {
        all_known = false;  // a word the recogniser read otherwise, or one of both pages
        break;
      }
      letters[*pages.begin()] += w.size();
    }
    if (!all_known || letters.empty()) continue;
    const int want = letters[2] >= letters[3] && letters[2] > 0 ? 2 : 3;
    EXPECT_EQ(c.page_number, want) << c.content;
    ++seen[want];
  }
  EXPECT_GT(seen[2], 0) << text;
  EXPECT_GT(seen[3], 0) << text;

  auto whole = chunk_content(r.value(), "doc", 512, 50);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].page_number, 2);
}

TEST_F(PdfPagesTest, ModelOcrChunksKeepThePageNumbersPastAPageTheModelLeftOut) {
  auto path = scanned({{{"one"}}, {{"two"}}, {{"three"}}, {{"four"}}});
  FakeGemini fake;
  testing::ScopedBaseUrl url(fake.base_url());
  auto body = [](int page) {
    std::string s;
    for (const auto& line : lettered_lines(page, 6)) s += line + "\n";
    return s;
  };
  // Page 2 comes back empty and is dropped; page 4 is read by a batch of its own.
  fake.push("generateContent", ScriptedResponse::text("[PAGE 1]\n" + body(1) + "[PAGE 2]\n\n[PAGE 3]\n" + body(3)));
  fake.push("generateContent", ScriptedResponse::text("[PAGE 4]\n" + body(4)));
  auto c = client();
  auto r = extract_pdf(path, &c);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const std::string& text = r.value().text();
  ASSERT_NE(text.find("--- Page 3 ---"), std::string::npos) << text;
  EXPECT_EQ(text.find("--- Page 2 ---"), std::string::npos) << text;

  auto chunks = chunk_content(r.value(), "doc", 20, 5);
  NamedPages named = expect_pages_holding_most(chunks);
  std::map<int, int>& seen = named.seen;
  EXPECT_GT(named.begin_before, 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_EQ(seen.count(2), 0u);
  EXPECT_GT(seen[3], 0);
  EXPECT_GT(seen[4], 0);
}

// A copy of a PDF file with `from` replaced by `to`, of the same length, so
// that its cross-reference offsets still hold.
std::string patched(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes = testing::read_file_bytes(path);
  auto at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(from.size(), to.size());
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  const std::string out = path + ".patched.pdf";
  testing::write_file(out, bytes);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A page tree that counts seven pages over the three it holds: the three are
// read by every method, the four missing ones are passed over like blank
// pages (one warning each), and only a file with no readable page fails.
TEST_F(PdfPagesTest, PagesThePageTreeCountsButDoesNotHoldArePassedOver) {
  const std::vector<PdfPageSpec> pages = {{lettered_lines(1, 3)}, {lettered_lines(2, 3)}, {lettered_lines(3, 3)}};
  auto expect_three_pages = [](const Result<ExtractedContent>& r) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto chunks = chunk_content(r.value(), "doc", 8, 0);
    std::set<int> named;
    for (const Chunk& c : chunks)
      if (c.page_number) named.insert(*c.page_number);
    EXPECT_EQ(named, (std::set<int>{1, 2, 3})) << r.value().text();
  };
  // The scans' blank text layer passes the same pages over before the OCR does.
  auto expect_passed_over = [](const log::Capture& cap, const std::string& line, std::size_t all = 4) {
    for (int page = 4; page <= 7; ++page)
      EXPECT_EQ(count_of(cap.text(), fmt::format(fmt::runtime(line), page)), 1u) << page << "\n" << cap.text();
    EXPECT_EQ(count_of(cap.text(), "passed over"), all) << cap.text();
  };

  {
    SCOPED_TRACE("text layer");
    log::Capture cap;
    auto path = patched(write("counted.pdf", pages), "/Count 3", "/Count 7");
    auto r = extract_pdf(path, nullptr);
    expect_three_pages(r);
    expect_passed_over(cap, "WARN tessaryn_lib::platform::pdf: Page {} of 7 could not be read and is passed over");
  }

  // Rewritten by qpdf first: poppler reads img2pdf's page tree past its count.
  const std::string plain = (dir_.path() / "scanned-plain.pdf").string();
  ASSERT_EQ(testing::run("qpdf --qdf --object-streams=disable " + testing::sh_quote(scanned(pages)) + " " +
                         testing::sh_quote(plain)),
            0);
  const std::string scan = patched(plain, "/Count 3", "/Count 7");
  // The scan's text layer is blank: the OCR methods read it.
  {
    SCOPED_TRACE("local OCR");
    log::Capture cap;
    auto r = extract_pdf(scan, nullptr);
    expect_three_pages(r);
    expect_passed_over(cap, "WARN tessaryn_lib::ingestion::windows_ocr: Failed to get page {}: ", 8);
  }
  {
    SCOPED_TRACE("model OCR");
    log::Capture cap;
    FakeGemini fake;
    testing::ScopedBaseUrl url(fake.base_url());
    std::string answer;
    for (int page = 1; page <= 3; ++page) {
      answer += "[PAGE " + std::to_string(page) + "]\n";
      for (const auto& line : lettered_lines(page, 3)) answer += line + "\n";
    }
    fake.push("generateContent", ScriptedResponse::text(answer));
    auto c = client();
    auto r = extract_pdf(scan, &c);
    expect_three_pages(r);
    expect_passed_over(cap, "WARN tessaryn_lib::ingestion::windows_ocr: Failed to get page {}: ", 8);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(count_of(fake.requests()[0].body, "image/jpeg"), 3u);
  }

  // No page it counts can be read: every method fails.
  auto none = patched(write("none.pdf", {pages[0]}), "/Kids [5 0 R ]", "/Kids [      ]");
  auto r = extract_pdf(none, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("Failed to extract text from PDF: "), std::string::npos)
      << r.error().to_string();
}

}  // namespace
}  // namespace tessaryn::ingestion
