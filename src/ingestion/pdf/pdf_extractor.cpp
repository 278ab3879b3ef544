#include "ingestion/pdf/pdf_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ingestion/pdf/ligatures.h"
#include "ingestion/pdf/pdf_unicode.h"
#include "platform/pdf_render.h"
#include "util/file.h"
#include "util/log.h"

namespace tessaryn::ingestion {

namespace {

const log::Logger log_pdf_extractor{"tessaryn_lib::ingestion::extractor"};

const log::Logger ocr_lg{"tessaryn_lib::ingestion::windows_ocr"};

bool all_blank(const std::vector<std::string>& pages) {
  return std::all_of(pages.begin(), pages.end(), [](const std::string& p) { return is_blank(p); });
}

// The pages joined by line feeds, each repaired on its own: no lost ligature
// spans a line feed and the repair looks no further than the word around a
// gap, so this is the repair of the joined text, and each page's start stays
// known.
ExtractedContent join_text_layer(const std::vector<std::string>& pages) {
  std::string text;
  std::vector<PageStart> starts;
  starts.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) text += '\n';
    starts.push_back({static_cast<std::uint32_t>(i + 1), text.size()});
    text += repair_ligature_gaps(pages[i]);
  }
  return ExtractedContent::from_paged_text(std::move(text), std::move(starts));
}

}  // namespace

Result<ExtractedContent> extract_pdf(const std::string& path, const llm::LlmClient* client,
                                     const ProgressCallback& progress) {
  auto report = [&](const std::string& message) {
    if (progress) progress(message);
  };

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return AppError::io_errno(path, errno);
  if (!S_ISREG(st.st_mode)) return AppError::io(path + ": not a regular file");
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length > kMaxPdfFileSize)
    return AppError::ingestion(fmt::format("File too large ({:.1f} MB). Maximum size is {} MB.",
                                           static_cast<double>(length) / 1048576.0, kMaxPdfFileSize / 1048576));

  TRY_ASSIGN(bytes, read_file(path));
  report("Reading PDF file...");

  auto layer = platform::pdf_page_texts_from_bytes(bytes);
  if (layer.ok() && !all_blank(layer.value())) {
    log_pdf_extractor()->info("PDF text extraction successful: {}", path);
    return join_text_layer(layer.value());
  }
  if (layer.ok()) {
    log_pdf_extractor()->warn("PDF has no extractable text, trying OCR: {}", path);
    report("No text found, starting OCR...");
  } else {
    log_pdf_extractor()->warn("PDF text extraction failed, trying OCR: {} - {}", path, layer.error().text());
    report("Text extraction failed, trying OCR...");
  }

  if (client) {
    log_pdf_extractor()->info("Starting Gemini Vision OCR for PDF: {}", path);
    report("Running Gemini Vision OCR (this may take a while)...");
    auto model = ocr_pdf_with_gemini(path, *client, progress);
    if (model.ok() && !is_blank(model.value().text())) {
      log_pdf_extractor()->info("Gemini Vision OCR successful: {} characters extracted", model.value().text().size());
      return std::move(model).value();
    }
    if (model.ok()) {
      log_pdf_extractor()->warn("Gemini Vision OCR returned empty text, falling back to Windows OCR");
      report("Gemini OCR returned empty, trying Windows OCR...");
    } else {
      log_pdf_extractor()->warn("Gemini Vision OCR failed: {}, falling back to Windows OCR", model.error().to_string());
      report("Gemini OCR failed, trying Windows OCR...");
    }
  }

  log_pdf_extractor()->info("Starting Windows OCR for PDF: {}", path);
  report("Running Windows OCR...");
  ocr_lg()->info("Starting Windows OCR for PDF: {}", path);
  report("Starting Windows OCR...");
  auto local = run_on_worker([p = path] { return ocr_pdf_locally(p); });
  if (local.ok() && !is_blank(local.value().text())) {
    log_pdf_extractor()->info("Windows OCR successful: {} characters extracted", local.value().text().size());
    return std::move(local).value();
  }
  if (local.ok())
    log_pdf_extractor()->warn("Windows OCR returned empty text");
  else
    log_pdf_extractor()->error("Windows OCR failed: {}", local.error().to_string());

  log_pdf_extractor()->error("All PDF extraction methods failed for: {}", path);
  if (!layer.ok() && layer.error().needs_password)
    return AppError::ingestion(
        fmt::format("Failed to extract text from PDF: {}. The PDF is protected by a password.", path));
  return AppError::ingestion(fmt::format(
      "Failed to extract text from PDF: {}. The PDF may be empty, corrupted, or contain only non-text content.", path));
}

}  // namespace tessaryn::ingestion
