#include "ingestion/pdf/model_ocr.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "ingestion/pdf/pdf_unicode.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace {

const log::Logger log_model_ocr{"tessaryn_lib::llm::client"};

constexpr std::uint32_t kOcrRetries = 3;

const Regex& page_marker() {
  static const Regex p(kPageMarkerPattern);
  return p;
}

llm::GenerationConfig config(std::uint32_t max_tokens) {
  llm::GenerationConfig c;
  c.max_output_tokens = max_tokens;
  c.temperature = 0.1f;
  return c;
}

// Only the digits 0 to 9 forming a number that fits in 32 bits name a page.
std::optional<std::uint32_t> page_number_of(std::string_view digits) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

const char* const kSinglePageOcrPrompt =
    "Extract ALL text from this document page. Transcribe every word exactly as it appears, preserving structure. "
    "Output ONLY the extracted text, no commentary.";

std::string batch_ocr_prompt(std::size_t pages) {
  return fmt::format(
      "Extract ALL text from these {} document page(s). For EACH page, output the text in this exact format:\n"
      "\n"
      "[PAGE X]\n"
      "<text from page X>\n"
      "\n"
      "Rules:\n"
      "- Transcribe every word exactly as it appears\n"
      "- Preserve paragraph structure and line breaks\n"
      "- Include headers, lists, tables (as plain text)\n"
      "- Do NOT summarize - provide complete verbatim text\n"
      "- If text is unclear, make your best interpretation\n"
      "- Output ONLY the extracted text with [PAGE X] markers, no commentary",
      pages);
}

std::string page_separator(std::uint32_t page_number) { return fmt::format("\n\n--- Page {} ---\n\n", page_number); }

std::vector<PageText> split_page_answer(std::string_view answer) {
  std::vector<PageText> pages;
  std::optional<std::uint32_t> current;
  std::string text;
  auto finish = [&] {
    if (!current) return;
    std::string_view t = utf8::trim(text);
    if (!t.empty()) pages.push_back({*current, std::string(t)});
  };
  std::size_t pos = 0;
  while (pos < answer.size()) {
    std::size_t nl = answer.find('\n', pos);
    std::string_view line = answer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? answer.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto m = page_marker().find(line)) {
      finish();
      current = !m->groups.empty() && m->groups[0] ? page_number_of(*m->groups[0]) : std::nullopt;
      text.clear();
    } else if (current) {
      text.append(line);
      text += '\n';
    }
  }
  finish();
  return pages;
}

ExtractedContent join_pages(std::vector<PageText> pages) {
  std::stable_sort(pages.begin(), pages.end(),
                   [](const PageText& a, const PageText& b) { return a.page_number < b.page_number; });
  std::string out;
  std::vector<PageStart> starts;
  for (const auto& p : pages) {
    // The separator stands on no page: it is none of the page's text.
    if (!out.empty()) {
      starts.push_back({0, out.size()});
      out += page_separator(p.page_number);
    }
    starts.push_back({p.page_number, out.size()});
    out += p.text;
  }
  return ExtractedContent::from_paged_text(std::move(out), std::move(starts));
}

std::string join_page_texts(std::vector<PageText> pages) { return join_pages(std::move(pages)).text(); }

Result<std::vector<PageText>> ocr_page_batch(const llm::LlmClient& client, const std::vector<PageImage>& pages) {
  std::vector<llm::GeminiPart> parts;
  parts.push_back(llm::GeminiPart::text(batch_ocr_prompt(pages.size())));
  for (const auto& [number, jpeg] : pages) {
    parts.push_back(llm::GeminiPart::text(fmt::format("Page {}:", number)));
    parts.push_back(llm::GeminiPart::inline_bytes("image/jpeg", *jpeg));
  }
  std::vector<llm::GeminiContent> contents;
  contents.push_back(llm::GeminiContent::user(std::move(parts)));
  auto res = client.generate_content_with_retry(llm::kGenerationModel, std::move(contents), std::nullopt, config(8192),
                                                kOcrRetries);
  if (!res.ok()) return std::move(res).error();
  return split_page_answer(res->first_text().value_or(""));
}

Result<std::string> ocr_single_page(const llm::LlmClient& client, std::uint32_t page_number, const std::string& jpeg) {
  std::vector<llm::GeminiPart> parts;
  parts.push_back(llm::GeminiPart::text(kSinglePageOcrPrompt));
  parts.push_back(llm::GeminiPart::inline_bytes("image/jpeg", jpeg));
  std::vector<llm::GeminiContent> contents;
  contents.push_back(llm::GeminiContent::user(std::move(parts)));
  log_model_ocr()->info("Gemini Vision OCR: Processing page {} (single)", page_number);
  auto res = client.generate_content_with_retry(llm::kGenerationModel, std::move(contents), std::nullopt, config(4096),
                                                kOcrRetries);
  if (!res.ok()) return std::move(res).error();
  return res->first_text().value_or("");
}

ExtractedContent ocr_pdf_pages(const llm::LlmClient& client, const std::vector<RenderedPage>& pages) {
  std::vector<PageText> found;
  const std::size_t total = pages.size();
  const std::size_t batches = (total + kOcrBatchSize - 1) / kOcrBatchSize;
  for (std::size_t b = 0; b < batches; ++b) {
    std::size_t first = b * kOcrBatchSize;
    std::size_t count = std::min(kOcrBatchSize, total - first);
    log_model_ocr()->info("Gemini Vision OCR: Processing pages {}-{} of {} (batch {}/{})", first + 1, first + count,
                          total, b + 1, batches);
    std::vector<PageImage> batch;
    for (std::size_t i = first; i < first + count; ++i) batch.emplace_back(pages[i].page_number, &pages[i].jpeg);
    auto res = ocr_page_batch(client, batch);
    if (res.ok()) {
      for (auto& p : res.value()) found.push_back(std::move(p));
      continue;
    }
    log_model_ocr()->warn("Batch OCR failed, falling back to single-page mode: {}", res.error().to_string());
    for (const auto& [number, jpeg] : batch) {
      auto single = ocr_single_page(client, number, *jpeg);
      if (single.ok() && !is_blank(single.value())) found.push_back({number, std::move(single).value()});
    }
  }
  ExtractedContent joined = join_pages(std::move(found));
  log_model_ocr()->info("Gemini Vision OCR completed: {} characters extracted", joined.text().size());
  return joined;
}

}  // namespace tessaryn::ingestion
