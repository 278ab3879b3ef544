// PDF documents, page bitmaps and JPEG encoding on poppler and libturbojpeg.
// Each call reports its own failure as a PlatformError; callers add the text
// of the step that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error/result.h"

namespace tessaryn::platform {

// A failed platform call: the system's message and its code. Calls that
// begin work and then wait for it say in which half they failed.
struct PlatformError {
  enum class Phase { Start, Wait };
  std::string message;
  std::uint32_t code = 0;
  Phase phase = Phase::Wait;
  // The document is encrypted and opens only with a password.
  bool needs_password = false;

  static PlatformError from_errno(int err, Phase phase);
  // "message (0x0000000C)", or "(0x0000000C)" alone without a message.
  std::string text() const;
};

// An opaque 8-bit blue, green, red, alpha image (alpha always 255).
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes per row
  double dpi = 0;          // resolution it was drawn at; 0 when unknown
  std::vector<std::uint8_t> pixels;
};

// Largest bitmap a page may be drawn into (about 160 MB of pixels) and the
// longest side (the JPEG format stops at 65535).
inline constexpr std::uint64_t kMaxBitmapPixels = 40'000'000;
inline constexpr std::uint32_t kMaxBitmapSide = 30'000;

// The bytes of a PDF file, read once. Only regular files are read: a FIFO or
// device is refused without blocking.
class PdfFile {
 public:
  // Fails at Start when the path cannot be opened, at Wait when it is not a
  // regular file or cannot be read.
  static Result<PdfFile, PlatformError> from_path(const std::string& path);
  std::size_t size() const { return bytes_.size(); }

 private:
  friend class PdfDocument;
  std::vector<char> bytes_;
};

struct PageSize {
  float width = 0;  // in points, as displayed (rotation applied)
  float height = 0;
};

class PdfPage;

class PdfDocument {
 public:
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  // Fails at Wait when the bytes are no readable PDF or need a password.
  static Result<PdfDocument, PlatformError> load(PdfFile file);
  std::uint32_t page_count() const;
  // 0-based index.
  Result<PdfPage, PlatformError> get_page(std::uint32_t index) const;

 private:
  struct Impl;
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class PdfPage {
 public:
  PdfPage(PdfPage&&) noexcept;
  PdfPage& operator=(PdfPage&&) noexcept;
  ~PdfPage();

  PageSize size() const;
  // Draws the whole page stretched to width x height pixels on white.
  // Sizes of 0 or beyond the bitmap limits fail at Start.
  Result<Bitmap, PlatformError> render(std::uint32_t width, std::uint32_t height) const;

 private:
  friend class PdfDocument;
  struct Impl;
  explicit PdfPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of each page, in page order and reading order within a page, of a
// PDF held in memory (one entry per page, blank pages included), or the
// reason it has none to give.
Result<std::vector<std::string>, PlatformError> pdf_page_texts_from_bytes(const std::string& bytes);

// A complete JPEG file of the bitmap at the encoder's default quality (75).
// Fails at Start when no encoder can be made, at Wait when encoding fails.
Result<std::string, PlatformError> encode_jpeg(const Bitmap& bitmap);

}  // namespace tessaryn::platform
