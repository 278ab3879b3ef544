// PDF extraction on real files: poppler's text layer, pages rendered and
// read by the fake model service over HTTP, and Tesseract reading scanned
// pages, with the progress messages and log lines of each road.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>

#include "ingestion/pdf/page_ocr.h"
#include "ingestion/pdf/pdf_extractor.h"
#include "pdf_fixtures.h"
#include "support/fake_gemini.h"
#include "util/base64.h"
#include "util/log.h"

namespace tessaryn::ingestion {
namespace {

using testing::FakeGemini;
using testing::PdfPageSpec;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using Messages = std::vector<std::string>;

const char* kExtractor = "tessaryn_lib::ingestion::extractor";
const char* kWindowsOcr = "tessaryn_lib::ingestion::windows_ocr";
const char* kClient = "tessaryn_lib::llm::client";

std::string all_failed(const std::string& path) {
  return "Ingestion error: Failed to extract text from PDF: " + path +
         ". The PDF may be empty, corrupted, or contain only non-text content.";
}

// Index of the first captured line holding "LEVEL target: text", or -1.
int find_line(const log::Capture& cap, const std::string& level, const std::string& target, const std::string& text) {
  auto lines = cap.lines();
  std::string needle = level + " " + target + ": " + text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// Scanned pages: two blank, then two with words a recogniser reads easily.
const std::vector<PdfPageSpec>& scanned_pages() {
  static const std::vector<PdfPageSpec> pages = {
      {{" "}, 612, 792, 28},
      {{" "}, 612, 792, 28},
      {{"Harbour lighthouse keeper", "counts seven ships"}, 612, 792, 28},
      {{"Mountain railway timetable", "leaves at noon"}, 612, 792, 28},
  };
  return pages;
}

class PdfExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter(log::Filter::default_filter());
    ::unsetenv("TESSDATA_PREFIX");
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
  }

  std::string write(const std::string& name, const std::vector<PdfPageSpec>& pages) {
    auto p = dir_ / name;
    testing::write_file(p, testing::text_pdf(pages));
    return p.string();
  }
  std::string scanned() {
    auto text = write("scan-source.pdf", scanned_pages());
    auto out = (dir_ / "scanned.pdf").string();
    testing::make_scanned_pdf(text, out);
    return out;
  }

  Result<ExtractedContent> extract(const std::string& path, const llm::LlmClient* client = nullptr) {
    return extract_pdf(path, client, [this](const std::string& m) { messages_.push_back(m); });
  }

  static llm::LlmClient client() {
    llm::LlmClientOptions opts;
    opts.rate_capacity = 1000;
    return llm::LlmClient("test-key", opts);
  }

  testing::TempDir dir_;
  Messages messages_;
};

// The lost ligatures sit inside words: a fragment hanging on the word before
// ("work ow") is left as it is, since joining it would also join the many
// correct word pairs that look the same ("sur les", "use lm").
TEST_F(PdfExtractTest, TextLayerWinsAndIsRepairedOnce) {
  auto path = write(
      "text.pdf", {{{"A speci|c de|nition of the con|guration."}}, {{"Second page: e|ective and di|erent results."}}});
  log::Capture cap;
  auto r = extract(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r.value().is_text());
  const std::string& text = r.value().text();
  EXPECT_NE(text.find("A specific definition of the configuration."), std::string::npos) << text;
  EXPECT_NE(text.find("Second page: effective and different results."), std::string::npos) << text;
  EXPECT_EQ(messages_, Messages{"Reading PDF file..."});
  EXPECT_GE(find_line(cap, " INFO", kExtractor, "PDF text extraction successful: " + path), 0) << cap.text();
}

TEST_F(PdfExtractTest, FileOfExactlyTheLimitIsRead) {
  auto path = (dir_ / "limit.pdf").string();
  testing::write_padded_pdf(path, {{{"Padded to the limit"}}}, 524'288'000);
  auto r = extract(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(r.value().text().find("Padded to the limit"), std::string::npos);
}

TEST_F(PdfExtractTest, FileOverTheLimitFailsBeforeReading) {
  auto path = (dir_ / "big.pdf").string();
  testing::write_padded_pdf(path, {{{"too big"}}}, 524'288'001);
  auto r = extract(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Ingestion error: File too large (500.0 MB). Maximum size is 500 MB.");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(PdfExtractTest, UnreadablePathsFailWithIoAndNoMessage) {
  auto fifo = (dir_ / "pipe.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "folder.pdf");
  for (const std::string& path : {(dir_ / "missing.pdf").string(), fifo, (dir_ / "folder.pdf").string()}) {
    // A FIFO with no writer must not block: run it apart and bound the wait.
    auto fut = std::async(std::launch::async, [&] { return extract(path); });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << path;
    auto r = fut.get();
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().to_string();
    EXPECT_TRUE(r.error().to_string().starts_with("IO error: " + path)) << r.error().to_string();
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(PdfExtractTest, BrokenFilesFailEveryMethod) {
  auto good = write("good.pdf", {{{"Secret text"}}});
  std::string bytes = testing::read_file_bytes(good);
  testing::write_file(dir_ / "empty.pdf", "");
  testing::write_file(dir_ / "truncated.pdf", bytes.substr(0, bytes.size() / 3));
  testing::write_file(dir_ / "notes.pdf", "just some words, not a PDF at all\n");
  testing::make_encrypted_pdf(good, dir_ / "locked.pdf");
  for (const char* name : {"empty.pdf", "truncated.pdf", "notes.pdf", "locked.pdf"}) {
    SCOPED_TRACE(name);
    messages_.clear();
    auto path = (dir_ / name).string();
    log::Capture cap;
    auto r = extract(path);
    ASSERT_FALSE(r.ok());
    // Only the encrypted one can be told apart: it says what it needs.
    EXPECT_EQ(r.error().to_string(), std::string(name) == "locked.pdf"
                                         ? "Ingestion error: Failed to extract text from PDF: " + path +
                                               ". The PDF is protected by a password."
                                         : all_failed(path));
    EXPECT_EQ(messages_, (Messages{"Reading PDF file...", "Text extraction failed, trying OCR...",
                                   "Running Windows OCR...", "Starting Windows OCR..."}));
    EXPECT_GE(find_line(cap, " WARN", kExtractor, "PDF text extraction failed, trying OCR: " + path + " - "), 0);
    int ocr = find_line(cap, "ERROR", kExtractor, "Windows OCR failed: OCR error: Failed to get PDF document: ");
    int last = find_line(cap, "ERROR", kExtractor, "All PDF extraction methods failed for: " + path);
    EXPECT_GE(ocr, 0) << cap.text();
    EXPECT_GT(last, ocr) << cap.text();
  }
}

TEST_F(PdfExtractTest, BlankTextLayerAndBlankPagesEndInTheAllFailedError) {
  auto path = write("blank.pdf", {{{"   ", "      "}}});
  log::Capture cap;
  auto r = extract(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), all_failed(path));
  EXPECT_EQ(messages_, (Messages{"Reading PDF file...", "No text found, starting OCR...", "Running Windows OCR...",
                                 "Starting Windows OCR..."}));
  EXPECT_GE(find_line(cap, " WARN", kExtractor, "PDF has no extractable text, trying OCR: " + path), 0);
  int empty = find_line(cap, " WARN", kExtractor, "Windows OCR returned empty text");
  EXPECT_GE(empty, 0) << cap.text();
  EXPECT_GT(find_line(cap, "ERROR", kExtractor, "All PDF extraction methods failed for: " + path), empty);
}

TEST_F(PdfExtractTest, ScannedPdfWithoutClientIsReadByLocalOcr) {
  auto path = scanned();
  log::Capture cap;
  auto r = extract(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string() << cap.text();
  const std::string& text = r.value().text();
  EXPECT_EQ(messages_, (Messages{"Reading PDF file...", "No text found, starting OCR...", "Running Windows OCR...",
                                 "Starting Windows OCR..."}));
  // Pages 1 and 2 are blank: page 3 comes first with no separator.
  auto lighthouse = text.find("Harbour lighthouse keeper");
  auto sep = text.find("--- Page 4 ---");
  auto railway = text.find("Mountain railway timetable");
  ASSERT_NE(lighthouse, std::string::npos) << text;
  ASSERT_NE(sep, std::string::npos) << text;
  ASSERT_NE(railway, std::string::npos) << text;
  EXPECT_LT(lighthouse, sep);
  EXPECT_LT(sep, railway);
  EXPECT_NE(text.find("seven ships"), std::string::npos) << text;
  for (const char* absent : {"--- Page 1 ---", "--- Page 2 ---", "--- Page 3 ---"})
    EXPECT_EQ(text.find(absent), std::string::npos) << text;
  EXPECT_GE(find_line(cap, " INFO", kWindowsOcr, "Starting Windows OCR for PDF: " + path), 0);
  EXPECT_GE(find_line(cap, " INFO", kWindowsOcr, "PDF has 4 pages"), 0);
  EXPECT_GE(find_line(cap, "DEBUG", kWindowsOcr, "Rendering page 1 at 1836x2376 (3x scale)..."), 0) << cap.text();
  EXPECT_GE(find_line(cap, " INFO", kWindowsOcr, "Windows OCR completed, extracted "), 0);
  EXPECT_GE(find_line(cap, " INFO", kExtractor,
                      "Windows OCR successful: " + std::to_string(text.size()) + " characters extracted"),
            0);
}

TEST_F(PdfExtractTest, MissingLanguageDataFailsEngineCreation) {
  auto path = scanned();
  testing::TempDir nodata;
  ::setenv("TESSDATA_PREFIX", nodata.path().c_str(), 1);
  auto direct = ocr_pdf_locally(path);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().to_string(),
            "OCR error: Failed to create OCR engine: no text-recognition data installed "
            "for eng in " +
                nodata.path().string() + " (0x00000000)");
  log::Capture cap;
  auto r = extract(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), all_failed(path));
  int ocr = find_line(cap, "ERROR", kExtractor, "Windows OCR failed: OCR error: Failed to create OCR engine: ");
  EXPECT_GE(ocr, 0) << cap.text();
  EXPECT_GT(find_line(cap, "ERROR", kExtractor, "All PDF extraction methods failed for: " + path), ocr);
  // No page is rendered when there is no engine.
  EXPECT_LT(find_line(cap, " INFO", kWindowsOcr, "Processing page 1/4"), 0);
}

// What one generateContent request asked for.
struct OcrRequest {
  std::string prompt;
  std::vector<std::string> labels;  // "Page 1:" ...
  std::vector<std::string> images;  // decoded JPEG bytes
  nlohmann::json config;
};

OcrRequest parse_request(const RecordedRequest& req) {
  auto j = nlohmann::json::parse(req.body);
  OcrRequest out;
  const auto& parts = j.at("contents").at(0).at("parts");
  EXPECT_EQ(j.at("contents").at(0).at("role"), "user");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (p.contains("text")) {
      (i == 0 ? out.prompt : out.labels.emplace_back()) = p["text"].get<std::string>();
    } else {
      const auto& d = p.contains("inlineData") ? p["inlineData"] : p.at("inline_data");
      EXPECT_EQ(d.value("mimeType", d.value("mime_type", "")), "image/jpeg");
      out.images.push_back(base64_decode(d.at("data").get<std::string>()).value_or(""));
    }
  }
  if (j.contains("generation_config")) out.config = j["generation_config"];
  if (j.contains("generationConfig")) out.config = j["generationConfig"];
  EXPECT_FALSE(j.contains("system_instruction") || j.contains("systemInstruction"));
  return out;
}

bool is_jpeg(const std::string& b) { return b.size() > 4 && b.compare(0, 3, "\xFF\xD8\xFF") == 0; }

TEST_F(PdfExtractTest, ModelOcrSplitsOrdersAndFallsBackPerPage) {
  auto path = scanned();
  FakeGemini fake;
  testing::ScopedBaseUrl url(fake.base_url());
  // Batch 1 answers out of order after an introduction; batch 2 fails and its
  // page is asked alone.
  fake.push("generateContent", ScriptedResponse::text("Here is the text:\n[PAGE 3]\nthird page\n\n[PAGE1]\n"
                                                      "first page\n[PAGE 2]\n  second page  \n"));
  fake.push("generateContent", ScriptedResponse::error(500, "backend down"));
  fake.push("generateContent", ScriptedResponse::text("fourth page"));
  auto c = client();
  log::Capture cap;
  auto r = extract(path, &c);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().text(),
            "first page\n\n--- Page 2 ---\n\nsecond page\n\n--- Page 3 ---\n\nthird page\n\n--- Page 4 ---\n\n"
            "fourth page");
  EXPECT_EQ(messages_, (Messages{"Reading PDF file...", "No text found, starting OCR...",
                                 "Running Gemini Vision OCR (this may take a while)...", "Rendering PDF pages...",
                                 "OCR processing 4 pages with Gemini..."}));

  auto reqs = fake.requests("generateContent");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) EXPECT_EQ(q.model, "gemini-2.0-flash");
  auto b1 = parse_request(reqs[0]);
  EXPECT_TRUE(b1.prompt.starts_with("Extract ALL text from these 3 document page(s).")) << b1.prompt;
  EXPECT_EQ(b1.labels, (std::vector<std::string>{"Page 1:", "Page 2:", "Page 3:"}));
  ASSERT_EQ(b1.images.size(), 3u);
  for (const auto& img : b1.images) EXPECT_TRUE(is_jpeg(img));
  EXPECT_EQ(b1.config.value("max_output_tokens", b1.config.value("maxOutputTokens", 0)), 8192);
  EXPECT_EQ(b1.config.at("temperature").dump(), "0.1");
  auto b2 = parse_request(reqs[1]);
  EXPECT_TRUE(b2.prompt.starts_with("Extract ALL text from these 1 document page(s).")) << b2.prompt;
  EXPECT_EQ(b2.labels, (std::vector<std::string>{"Page 4:"}));
  auto single = parse_request(reqs[2]);
  EXPECT_EQ(single.prompt, kSinglePageOcrPrompt);
  EXPECT_TRUE(single.labels.empty());
  ASSERT_EQ(single.images.size(), 1u);
  EXPECT_EQ(single.images[0], b2.images[0]);
  EXPECT_EQ(single.config.value("max_output_tokens", single.config.value("maxOutputTokens", 0)), 4096);

  EXPECT_GE(find_line(cap, " INFO", kWindowsOcr, "PDF has 4 pages (rendering at 2x scale)"), 0) << cap.text();
  EXPECT_GE(find_line(cap, " INFO", kWindowsOcr, "Rendered 4 pages ("), 0);
  EXPECT_GE(find_line(cap, " INFO", kClient, "Gemini Vision OCR: Processing pages 1-3 of 4 (batch 1/2)"), 0);
  EXPECT_GE(find_line(cap, " INFO", kClient, "Gemini Vision OCR: Processing pages 4-4 of 4 (batch 2/2)"), 0);
  EXPECT_GE(find_line(cap, " WARN", kClient, "Batch OCR failed, falling back to single-page mode: LLM API error: "), 0)
      << cap.text();
  EXPECT_GE(find_line(cap, " INFO", kClient, "Gemini Vision OCR: Processing page 4 (single)"), 0);
  EXPECT_GE(find_line(cap, " INFO", kExtractor, "Gemini Vision OCR successful: "), 0);
}

TEST_F(PdfExtractTest, ModelAnswersWithoutMarkersFallToLocalOcr) {
  auto path = scanned();
  FakeGemini fake;
  testing::ScopedBaseUrl url(fake.base_url());
  fake.set_handler("generateContent",
                   [](const RecordedRequest&) { return ScriptedResponse::text("Sorry, I see no page numbers."); });
  auto c = client();
  log::Capture cap;
  auto r = extract(path, &c);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(r.value().text().find("Mountain railway timetable"), std::string::npos) << r.value().text();
  // Answers without markers give no pages and ask for no single pages.
  EXPECT_EQ(fake.requests("generateContent").size(), 2u);
  EXPECT_EQ(messages_,
            (Messages{"Reading PDF file...", "No text found, starting OCR...",
                      "Running Gemini Vision OCR (this may take a while)...", "Rendering PDF pages...",
                      "OCR processing 4 pages with Gemini...", "Gemini OCR returned empty, trying Windows OCR...",
                      "Running Windows OCR...", "Starting Windows OCR..."}));
  EXPECT_GE(find_line(cap, " WARN", kExtractor, "Gemini Vision OCR returned empty text, falling back to Windows OCR"),
            0);
}

TEST_F(PdfExtractTest, ModelTextWinsEvenWhenShort) {
  auto path = scanned();
  FakeGemini fake;
  testing::ScopedBaseUrl url(fake.base_url());
  fake.set_handler("generateContent", [](const RecordedRequest&) { return ScriptedResponse::text("[PAGE 9]\nx"); });
  auto c = client();
  auto r = extract(path, &c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().text(), "x\n\n--- Page 9 ---\n\nx");  // both batches named page 9
  EXPECT_EQ(messages_.back(), "OCR processing 4 pages with Gemini...");
}

TEST_F(PdfExtractTest, RenderingFailureSkipsTheModel) {
  auto path = (dir_ / "notes.pdf").string();
  testing::write_file(path, "not a PDF\n");
  FakeGemini fake;
  testing::ScopedBaseUrl url(fake.base_url());
  auto c = client();
  log::Capture cap;
  auto r = extract(path, &c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), all_failed(path));
  EXPECT_EQ(messages_, (Messages{"Reading PDF file...", "Text extraction failed, trying OCR...",
                                 "Running Gemini Vision OCR (this may take a while)...", "Rendering PDF pages...",
                                 "Gemini OCR failed, trying Windows OCR...", "Running Windows OCR...",
                                 "Starting Windows OCR..."}));
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_GE(find_line(cap, " WARN", kExtractor, "Gemini Vision OCR failed: OCR error: Failed to get PDF document: "), 0)
      << cap.text();
}

TEST_F(PdfExtractTest, DocumentWithoutPagesRendersNothing) {
  auto path = write("nopages.pdf", {});
  auto pages = render_pdf_pages_to_jpeg(path);
  ASSERT_TRUE(pages.ok()) << pages.error().to_string();
  EXPECT_TRUE(pages.value().empty());
  FakeGemini fake;
  testing::ScopedBaseUrl url(fake.base_url());
  auto c = client();
  auto r = ocr_pdf_with_gemini(path, c, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "OCR error: No pages rendered from PDF");
}

TEST_F(PdfExtractTest, PageSizesAreScaledTruncatedAndCapped) {
  auto path = write("sizes.pdf", {{{"a"}, 612.5, 306.3}, {{"b"}, 14400, 14400}});
  auto doc = open_pdf_document(path);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  auto small = page_destination(doc.value(), 0, 2.0);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small.value().width, 1225u);
  EXPECT_EQ(small.value().height, 612u);

  log::Capture cap;
  auto huge = page_destination(doc.value(), 1, 3.0);  // 43200 x 43200 as asked
  ASSERT_TRUE(huge.ok());
  const auto& d = huge.value();
  EXPECT_LE(std::uint64_t{d.width} * d.height, platform::kMaxBitmapPixels);
  EXPECT_GT(std::uint64_t{d.width} * d.height, platform::kMaxBitmapPixels * 9 / 10);
  EXPECT_EQ(d.width, d.height);
  EXPECT_GE(find_line(cap, " WARN", kWindowsOcr, "Page 2 would be 43200x43200 pixels, over the limit of "), 0)
      << cap.text();
  auto bmp = draw_page(d, 2);
  ASSERT_TRUE(bmp.ok()) << bmp.error().to_string();
  EXPECT_EQ(bmp.value().pixels.size(), std::size_t{d.width} * d.height * 4);

  auto out_of_range = doc.value().get_page(2);
  EXPECT_FALSE(out_of_range.ok());
}

}  // namespace
}  // namespace tessaryn::ingestion
