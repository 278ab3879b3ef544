#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/screen.h"

namespace tessaryn::platform {

namespace {

// Screenshots are written while the user works. Measured on a 1920x1080
// desktop of text windows: level 4 without row filters encodes in about a
// third of the time of level 6 with adaptive filters, for a file about 30 %
// larger (flat screen content gains little from the filters).
constexpr int kCompressionLevel = 4;

struct Sink {
  std::FILE* out = nullptr;
  int err = 0;  // errno of a failed write
  char text[256] = {0};
};

void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->text, sizeof sink->text, "%s", message != nullptr ? message : "PNG error");
  png_longjmp(png, 1);
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, sink->out) != length) {
    sink->err = errno != 0 ? errno : EIO;
    png_error(png, "write failed");
  }
}

void on_flush(png_structp png) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (std::fflush(sink->out) != 0) {
    sink->err = errno != 0 ? errno : EIO;
    png_error(png, "write failed");
  }
}

void on_warning(png_structp, png_const_charp) {}

// No C++ object with a destructor may live in this frame: libpng leaves it
// by longjmp on an error.
bool encode(const RgbaImage& image, Sink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(sink.text, sizeof sink.text, "Out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.text, sizeof sink.text, "Out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  png_set_compression_level(png, kCompressionLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const png_byte* row = image.pixels.data();
  std::size_t stride = std::size_t{image.width} * 4;
  for (std::uint32_t y = 0; y < image.height; ++y, row += stride) png_write_row(png, row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Status write_png(std::FILE* out, const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return AppError::other("The image is empty");
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return AppError::other("The image's pixels do not match its size");
  }
  Sink sink;
  sink.out = out;
  errno = 0;
  bool encoded = encode(image, sink);
  if (encoded && std::fflush(out) != 0) sink.err = errno != 0 ? errno : EIO;
  if (sink.err != 0) {
    return AppError::other(std::string(std::strerror(sink.err)) + " (os error " + std::to_string(sink.err) + ")");
  }
  if (!encoded) return AppError::other(sink.text);
  return ok_status();
}

}  // namespace tessaryn::platform
