#include "ingestion/pdf/page_ocr.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "ingestion/pdf/ocr_cleanup.h"
#include "ingestion/pdf/pdf_unicode.h"
#include "platform/ocr.h"
#include "util/log.h"

namespace tessaryn::ingestion {

namespace {

const log::Logger log_page_ocr{"tessaryn_lib::ingestion::windows_ocr"};

using platform::PlatformError;

AppError step_error(std::string_view text, const PlatformError& e) {
  return AppError::ocr(fmt::format(fmt::runtime(text), e.text()));
}
AppError page_step_error(std::string_view text, std::uint32_t page, const PlatformError& e) {
  return AppError::ocr(fmt::format(fmt::runtime(text), page, e.text()));
}

std::uint32_t scaled(float size, double scale) {
  double v = static_cast<double>(size) * scale;
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// A page tree may count more pages than it holds: a page that cannot be read
// keeps its number and is passed over like a blank one.
void passed_over(const AppError& e, std::uint32_t pages) {
  log_page_ocr()->warn("{} (of {} pages); the page is passed over", e.message(), pages);
}

}  // namespace

Result<platform::PdfDocument> open_pdf_document(const std::string& path) {
  auto file = platform::PdfFile::from_path(path);
  if (!file.ok()) {
    bool start = file.error().phase == PlatformError::Phase::Start;
    return step_error(start ? "Failed to open PDF file: {}" : "Failed to get PDF file: {}", file.error());
  }
  auto doc = platform::PdfDocument::load(std::move(file).value());
  if (!doc.ok()) {
    bool start = doc.error().phase == PlatformError::Phase::Start;
    return step_error(start ? "Failed to load PDF: {}" : "Failed to get PDF document: {}", doc.error());
  }
  return std::move(doc).value();
}

Result<PageDestination> page_destination(const platform::PdfDocument& doc, std::uint32_t index, double scale) {
  const std::uint32_t p = index + 1;
  auto page = doc.get_page(index);
  if (!page.ok()) return page_step_error("Failed to get page {}: {}", p, page.error());
  platform::PageSize size = page.value().size();
  std::uint32_t w = scaled(size.width, scale);
  std::uint32_t h = scaled(size.height, scale);

  // A page may be up to 200 inches a side (more with a user unit): drawn as
  // asked it could take gigabytes, so the bitmap is bounded.
  const double pixels = static_cast<double>(w) * h;
  const double max_pixels = static_cast<double>(platform::kMaxBitmapPixels);
  const double max_side = platform::kMaxBitmapSide;
  if (pixels > max_pixels || w > max_side || h > max_side) {
    double f = std::min({std::sqrt(max_pixels / pixels), max_side / w, max_side / h});
    auto nw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(w * f));
    auto nh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(h * f));
    log_page_ocr()->warn("Page {} would be {}x{} pixels, over the limit of {} pixels; rendering at {}x{}", p, w, h,
                         platform::kMaxBitmapPixels, nw, nh);
    w = nw;
    h = nh;
  }
  return PageDestination{std::move(page).value(), w, h};
}

Result<platform::Bitmap> draw_page(const PageDestination& dest, std::uint32_t page_number) {
  auto bmp = dest.page.render(dest.width, dest.height);
  if (!bmp.ok()) {
    if (bmp.error().phase == PlatformError::Phase::Start) return step_error("Failed to start render: {}", bmp.error());
    return page_step_error("Failed to render page {}: {}", page_number, bmp.error());
  }
  return std::move(bmp).value();
}

Result<std::vector<RenderedPage>> render_pdf_pages_to_jpeg(const std::string& path) {
  log_page_ocr()->info("Opening PDF for Gemini Vision rendering: {}", path);
  TRY_ASSIGN(doc, open_pdf_document(path));
  const std::uint32_t n = doc.page_count();
  log_page_ocr()->info("PDF has {} pages (rendering at {}x scale)", n, kJpegRenderScale);
  std::vector<RenderedPage> pages;
  pages.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t p = i + 1;
    auto readable = page_destination(doc, i, kJpegRenderScale);
    if (!readable.ok()) {
      passed_over(readable.error(), n);
      continue;
    }
    const PageDestination& dest = readable.value();
    TRY_ASSIGN(bitmap, draw_page(dest, p));
    auto jpeg = platform::encode_jpeg(bitmap);
    if (!jpeg.ok()) {
      bool start = jpeg.error().phase == PlatformError::Phase::Start;
      return step_error(start ? "Failed to create JPEG encoder: {}" : "Failed to encode JPEG: {}", jpeg.error());
    }
    log_page_ocr()->info("Page {}/{} rendered: {} KB JPEG", p, n, jpeg.value().size() / 1024);
    pages.push_back({p, std::move(jpeg).value()});
  }
  return pages;
}

Result<ExtractedContent> ocr_pdf_with_gemini(const std::string& path, const llm::LlmClient& client,
                                             const ProgressCallback& progress) {
  log_page_ocr()->info("Starting Gemini Vision OCR for PDF: {}", path);
  if (progress) progress("Rendering PDF pages...");
  TRY_ASSIGN(pages, run_on_worker([p = path] { return render_pdf_pages_to_jpeg(p); }));
  if (pages.empty()) return AppError::ocr("No pages rendered from PDF");
  std::size_t bytes = 0;
  for (const auto& pg : pages) bytes += pg.jpeg.size();
  log_page_ocr()->info("Rendered {} pages ({} KB total), sending to Gemini Vision...", pages.size(), bytes / 1024);
  if (progress) progress(fmt::format("OCR processing {} pages with Gemini...", pages.size()));
  return ocr_pdf_pages(client, pages);
}

std::vector<PageStart> find_page_starts(std::string_view cleaned, const std::vector<std::uint32_t>& pages) {
  std::vector<PageStart> starts;
  if (pages.empty()) return starts;
  starts.push_back({pages[0], 0});
  std::size_t from = 0;
  for (std::size_t i = 1; i < pages.size(); ++i) {
    const std::string line = fmt::format("--- Page {} ---", pages[i]);
    // Taken in order, and only as a whole line: a page's own text may hold
    // the same words elsewhere.
    for (std::size_t at = cleaned.find(line, from); at != std::string_view::npos; at = cleaned.find(line, at + 1)) {
      const std::size_t end = at + line.size();
      if ((at == 0 || cleaned[at - 1] == '\n') && (end == cleaned.size() || cleaned[end] == '\n')) {
        // The separator line stands on no page: it is none of the page's text.
        starts.push_back({0, at});
        starts.push_back({pages[i], end});
        from = end;
        break;
      }
    }
  }
  return starts;
}

Result<ExtractedContent> ocr_pdf_locally(const std::string& path) {
  log_page_ocr()->info("Opening PDF file: {}", path);
  auto file = platform::PdfFile::from_path(path);
  if (!file.ok()) {
    bool start = file.error().phase == PlatformError::Phase::Start;
    return step_error(start ? "Failed to open PDF file: {}" : "Failed to get PDF file: {}", file.error());
  }
  log_page_ocr()->info("Loading PDF document...");
  auto loaded = platform::PdfDocument::load(std::move(file).value());
  if (!loaded.ok()) {
    bool start = loaded.error().phase == PlatformError::Phase::Start;
    return step_error(start ? "Failed to load PDF: {}" : "Failed to get PDF document: {}", loaded.error());
  }
  const platform::PdfDocument& doc = loaded.value();
  const std::uint32_t n = doc.page_count();
  log_page_ocr()->info("PDF has {} pages", n);

  auto engine = platform::OcrEngine::try_create_from_locale_languages();
  if (!engine.ok()) return step_error("Failed to create OCR engine: {}", engine.error());
  log_page_ocr()->info("OCR engine created, processing pages...");

  std::string text;
  std::vector<std::uint32_t> kept;  // pages that gave text, in order
  std::optional<AppError> unread;   // of the first page that could not be read
  std::uint32_t read = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t p = i + 1;
    log_page_ocr()->info("Processing page {}/{}", p, n);
    auto readable = page_destination(doc, i, kLocalOcrRenderScale);
    if (!readable.ok()) {
      passed_over(readable.error(), n);
      if (!unread) unread = std::move(readable).error();
      continue;
    }
    ++read;
    const PageDestination& dest = readable.value();
    log_page_ocr()->debug("Rendering page {} at {}x{} ({}x scale)...", p, dest.width, dest.height,
                          kLocalOcrRenderScale);
    TRY_ASSIGN(bitmap, draw_page(dest, p));
    log_page_ocr()->debug("Decoding bitmap for page {}...", p);
    log_page_ocr()->debug("Running OCR on page {}...", p);
    auto page_text = engine.value()->recognize(bitmap);
    if (!page_text.ok()) {
      if (page_text.error().phase == PlatformError::Phase::Start)
        return page_step_error("OCR failed on page {}: {}", p, page_text.error());
      return step_error("Failed to get text: {}", page_text.error());
    }
    const std::string& t = page_text.value();
    log_page_ocr()->info("Page {} OCR complete: {} characters", p, t.size());
    if (is_blank(t)) continue;
    if (!text.empty()) text += page_separator(p);
    kept.push_back(p);
    text += t;
  }
  if (read == 0 && unread) return std::move(*unread);
  std::string cleaned = clean_ocr_text(text);
  log_page_ocr()->info("Windows OCR completed, extracted {} characters (cleaned from {})", cleaned.size(), text.size());
  std::vector<PageStart> starts = find_page_starts(cleaned, kept);
  return ExtractedContent::from_paged_text(std::move(cleaned), std::move(starts));
}

}  // namespace tessaryn::ingestion
