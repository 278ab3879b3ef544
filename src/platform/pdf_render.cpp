#include "platform/pdf_render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/file.h"
#include "util/log.h"

namespace tessaryn::platform {

namespace {

const log::Logger pdf_log{"tessaryn_lib::platform::pdf"};

// Poppler writes its complaints about damaged files to stderr unless told otherwise.
void route_poppler_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function([](const std::string& msg, void*) { pdf_log()->debug("poppler: {}", msg); },
                                      nullptr);
  });
}

PlatformError library_error(std::string message, PlatformError::Phase phase = PlatformError::Phase::Wait) {
  return PlatformError{std::move(message), 0, phase};
}

std::string utf8_of(const poppler::ustring& s) {
  poppler::byte_array bytes = s.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

bool rotated_sideways(const poppler::page& p) {
  auto o = p.orientation();
  return o == poppler::page::landscape || o == poppler::page::seascape;
}

// Loaded documents that need a password are refused: there is none to give.
Result<std::unique_ptr<poppler::document>, PlatformError> check_loaded(poppler::document* raw) {
  std::unique_ptr<poppler::document> doc(raw);
  if (!doc) return library_error("the data is not a readable PDF document");
  if (doc->is_locked()) {
    PlatformError locked = library_error("the document is encrypted and needs a password");
    locked.needs_password = true;
    return locked;
  }
  return doc;
}

}  // namespace

PlatformError PlatformError::from_errno(int err, Phase phase) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return PlatformError{msg, static_cast<std::uint32_t>(err), phase};
}

std::string PlatformError::text() const {
  if (message.empty()) return fmt::format("(0x{:08X})", code);
  return fmt::format("{} (0x{:08X})", message, code);
}

Result<PdfFile, PlatformError> PdfFile::from_path(const std::string& path) {
  auto f = RegularFile::open(path);
  switch (f.failure()) {
    case RegularFile::Failure::None:
      break;
    case RegularFile::Failure::Open:
      return PlatformError::from_errno(f.error_number(), PlatformError::Phase::Start);
    case RegularFile::Failure::Stat:
      return PlatformError::from_errno(f.error_number(), PlatformError::Phase::Wait);
    case RegularFile::Failure::NotRegular:
      return library_error("not a regular file");
  }
  if (f.size() > INT_MAX) return library_error("the file is too large for the PDF reader");
  PdfFile file;
  if (!f.read_all(file.bytes_)) return PlatformError::from_errno(errno, PlatformError::Phase::Wait);
  return file;
}

struct PdfDocument::Impl {
  std::unique_ptr<poppler::document> doc;
};

struct PdfPage::Impl {
  std::unique_ptr<poppler::page> page;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

Result<PdfDocument, PlatformError> PdfDocument::load(PdfFile file) {
  route_poppler_messages();
  // The document takes the bytes over and keeps them while it lives.
  auto loaded = check_loaded(poppler::document::load_from_data(&file.bytes_));
  if (!loaded.ok()) return loaded.error();
  auto impl = std::make_unique<Impl>();
  impl->doc = std::move(loaded).value();
  return PdfDocument(std::move(impl));
}

std::uint32_t PdfDocument::page_count() const {
  int n = impl_->doc->pages();
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

Result<PdfPage, PlatformError> PdfDocument::get_page(std::uint32_t index) const {
  if (index >= page_count()) return library_error("page index out of range");
  std::unique_ptr<poppler::page> p(impl_->doc->create_page(static_cast<int>(index)));
  if (!p) return library_error("the page could not be read");
  auto impl = std::make_unique<PdfPage::Impl>();
  impl->page = std::move(p);
  return PdfPage(std::move(impl));
}

PdfPage::PdfPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfPage::PdfPage(PdfPage&&) noexcept = default;
PdfPage& PdfPage::operator=(PdfPage&&) noexcept = default;
PdfPage::~PdfPage() = default;

PageSize PdfPage::size() const {
  // The crop box is what a viewer shows and what rendering draws.
  poppler::rectf r = impl_->page->page_rect(poppler::crop_box);
  auto w = static_cast<float>(r.width());
  auto h = static_cast<float>(r.height());
  if (rotated_sideways(*impl_->page)) std::swap(w, h);
  return {w, h};
}

Result<Bitmap, PlatformError> PdfPage::render(std::uint32_t width, std::uint32_t height) const {
  using Phase = PlatformError::Phase;
  if (width == 0 || height == 0) return library_error("the destination size is empty", Phase::Start);
  if (width > kMaxBitmapSide || height > kMaxBitmapSide ||
      static_cast<std::uint64_t>(width) * height > kMaxBitmapPixels)
    return library_error(fmt::format("a bitmap of {}x{} pixels exceeds the renderer's limit", width, height),
                         Phase::Start);

  PageSize size = this->size();
  // Resolutions that stretch the page onto exactly width x height pixels.
  double xres = size.width > 0 ? 72.0 * width / size.width : 72.0;
  double yres = size.height > 0 ? 72.0 * height / size.height : 72.0;

  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  poppler::image img =
      renderer.render_page(impl_->page.get(), xres, yres, 0, 0, static_cast<int>(width), static_cast<int>(height));
  if (!img.is_valid() || img.format() != poppler::image::format_argb32 || img.width() <= 0 || img.height() <= 0)
    return library_error("the page could not be drawn");

  Bitmap bmp;
  bmp.width = static_cast<std::uint32_t>(img.width());
  bmp.height = static_cast<std::uint32_t>(img.height());
  bmp.stride = static_cast<std::size_t>(bmp.width) * 4;
  bmp.dpi = xres;
  bmp.pixels.resize(bmp.stride * bmp.height);
  const char* src = img.const_data();
  auto src_stride = static_cast<std::size_t>(img.bytes_per_row());
  // argb32 words in host order are B, G, R, A bytes on little-endian machines.
  for (std::uint32_t y = 0; y < bmp.height; ++y)
    std::memcpy(bmp.pixels.data() + y * bmp.stride, src + y * src_stride, bmp.stride);
  return bmp;
}

Result<std::vector<std::string>, PlatformError> pdf_page_texts_from_bytes(const std::string& bytes) {
  route_poppler_messages();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return library_error("the file is too large for the PDF reader");
  // The bytes are read in place: no copy of a file that may be hundreds of MB.
  auto loaded = check_loaded(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!loaded.ok()) return loaded.error();
  std::unique_ptr<poppler::document> doc = std::move(loaded).value();
  std::vector<std::string> out;
  int n = doc->pages();
  out.reserve(static_cast<std::size_t>(std::max(n, 0)));
  int read = 0;
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> p(doc->create_page(i));
    // A page tree may count more pages than it holds: a page that cannot be
    // read keeps its number and is passed over like a blank one.
    if (!p) {
      pdf_log()->warn("Page {} of {} could not be read and is passed over", i + 1, n);
      out.emplace_back();
      continue;
    }
    ++read;
    out.push_back(utf8_of(p->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout)));
  }
  if (n > 0 && read == 0) return library_error("no page could be read");
  return out;
}

Result<std::string, PlatformError> encode_jpeg(const Bitmap& bitmap) {
  using Phase = PlatformError::Phase;
  if (bitmap.width == 0 || bitmap.height == 0 || bitmap.width > 65535 || bitmap.height > 65535 ||
      bitmap.pixels.size() < bitmap.stride * bitmap.height)
    return library_error("the bitmap cannot be stored as JPEG", Phase::Start);
  tjhandle tj = tjInitCompress();
  if (!tj) return library_error(tjGetErrorStr2(nullptr), Phase::Start);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  int rc = tjCompress2(tj, bitmap.pixels.data(), static_cast<int>(bitmap.width), static_cast<int>(bitmap.stride),
                       static_cast<int>(bitmap.height), TJPF_BGRA, &out, &out_size, TJSAMP_420, 75, 0);
  std::string err = rc != 0 ? std::string(tjGetErrorStr2(tj)) : std::string();
  std::string jpeg;
  if (rc == 0) jpeg.assign(reinterpret_cast<const char*>(out), out_size);
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) return library_error(err);
  return jpeg;
}

}  // namespace tessaryn::platform
