// Reading scanned pages with the model service: three page images per
// request, the answer split back into pages at "[PAGE n]" markers, one
// request per page for a batch whose request fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/extracted_content.h"
#include "error/result.h"
#include "llm/client.h"

namespace tessaryn::ingestion {

// One page drawn at twice its size.
struct RenderedPage {
  std::uint32_t page_number = 0;  // from 1
  std::string jpeg;               // a complete JPEG file
};

// The text found for one page; never blank.
struct PageText {
  std::uint32_t page_number = 0;  // as the model's marker names it
  std::string text;
  bool operator==(const PageText&) const = default;
};

inline constexpr std::size_t kOcrBatchSize = 3;
inline constexpr const char* kPageMarkerPattern = R"(\[PAGE\s*(\d+)\])";
extern const char* const kSinglePageOcrPrompt;

// The batch prompt for `pages` images.
std::string batch_ocr_prompt(std::size_t pages);

// "\n\n--- Page 4 ---\n\n"
std::string page_separator(std::uint32_t page_number);

// The pages of a batch answer; lines before the first marker, the rest of a
// marker's line and pages left blank are dropped.
std::vector<PageText> split_page_answer(std::string_view answer);

// Sorted by page number (stable), joined with separators before all but the
// first; each page begins where its separator does.
ExtractedContent join_pages(std::vector<PageText> pages);
std::string join_page_texts(std::vector<PageText> pages);

using PageImage = std::pair<std::uint32_t, const std::string*>;  // page number, JPEG bytes

// One request for up to three pages; the pages its answer holds.
Result<std::vector<PageText>> ocr_page_batch(const llm::LlmClient& client, const std::vector<PageImage>& pages);
// One request for one page; the answer text as given (possibly blank).
Result<std::string> ocr_single_page(const llm::LlmClient& client, std::uint32_t page_number, const std::string& jpeg);
// Every page in batches with the single-page fallback; never fails.
ExtractedContent ocr_pdf_pages(const llm::LlmClient& client, const std::vector<RenderedPage>& pages);

}  // namespace tessaryn::ingestion
