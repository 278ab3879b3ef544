#include "ingestion/pdf/pdf_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

  auto layer = platform::pdf_text_from_bytes(bytes);
  if (layer.ok() && !is_blank(layer.value())) {
    log_pdf_extractor()->info("PDF text extraction successful: {}", path);
    return ExtractedContent::from_text(repair_ligature_gaps(layer.value()));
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
    if (model.ok() && !is_blank(model.value())) {
      log_pdf_extractor()->info("Gemini Vision OCR successful: {} characters extracted", model.value().size());
      return ExtractedContent::from_text(std::move(model).value());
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
  if (local.ok() && !is_blank(local.value())) {
    log_pdf_extractor()->info("Windows OCR successful: {} characters extracted", local.value().size());
    return ExtractedContent::from_text(std::move(local).value());
  }
  if (local.ok())
    log_pdf_extractor()->warn("Windows OCR returned empty text");
  else
    log_pdf_extractor()->error("Windows OCR failed: {}", local.error().to_string());

  log_pdf_extractor()->error("All PDF extraction methods failed for: {}", path);
  return AppError::ingestion(fmt::format(
      "Failed to extract text from PDF: {}. The PDF may be empty, corrupted, or contain only non-text content.", path));
}

}  // namespace tessaryn::ingestion
