// Page rendering and the two OCR roads of PDF extraction: model OCR of the
// pages drawn at twice their size, and local OCR of the pages drawn at three
// times their size.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"
#include "ingestion/pdf/model_ocr.h"
#include "llm/client.h"
#include "platform/pdf_render.h"
#include "runtime/runtime.h"

namespace tessaryn::ingestion {

// Receives one progress message; an empty function sends nothing.
using ProgressCallback = std::function<void(const std::string&)>;

inline constexpr double kJpegRenderScale = 2.0;
inline constexpr double kLocalOcrRenderScale = 3.0;

// Opens a document; errors carry the fixed text of the step that failed.
Result<platform::PdfDocument> open_pdf_document(const std::string& path);

// A page about to be drawn: its destination size in pixels.
struct PageDestination {
  platform::PdfPage page;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Page size times scale, truncated; a page that would exceed the bitmap
// limits is drawn smaller, keeping its proportions (logged).
Result<PageDestination> page_destination(const platform::PdfDocument& doc, std::uint32_t index, double scale);
Result<platform::Bitmap> draw_page(const PageDestination& dest, std::uint32_t page_number);

// Every page as a JPEG at twice its size, or the first failure.
Result<std::vector<RenderedPage>> render_pdf_pages_to_jpeg(const std::string& path);

// Model OCR: renders on a worker of the pool, then reads the pages with the
// model. Fails only while rendering.
Result<ExtractedContent> ocr_pdf_with_gemini(const std::string& path, const llm::LlmClient& client,
                                             const ProgressCallback& progress);

// Local OCR of every page with the engine of the user's locale; the joined
// text passed through the clean-up, with where each page that kept text
// begins in it. Blocking.
Result<ExtractedContent> ocr_pdf_locally(const std::string& path);

// Where the pages begin in `cleaned`, the clean-up of a text whose first
// page is `pages[0]` and whose later pages each follow their separator line,
// which the clean-up keeps. A separator line that cannot be found leaves its
// text to the page before.
std::vector<PageStart> find_page_starts(std::string_view cleaned, const std::vector<std::uint32_t>& pages);

// Runs f on a worker of the pool and waits for it; a worker that ends by an
// exception gives the OCR error "Task join error: ...".
template <typename F>
auto run_on_worker(F f) -> decltype(f()) {
  try {
    return runtime::TaskPool::global().submit(std::move(f)).get();
  } catch (const std::exception& e) {
    return AppError::ocr(std::string("Task join error: ") + e.what());
  } catch (...) {
    return AppError::ocr("Task join error: task panicked");
  }
}

}  // namespace tessaryn::ingestion
