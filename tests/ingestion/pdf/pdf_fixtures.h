// PDF fixtures written by the tests themselves: text PDFs with the base-14
// Helvetica, optionally with glyphs that carry no text (a lost ligature), and
// scanned or encrypted copies made with the Debian tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessaryn::testing {

struct PdfPageSpec {
  // Lines from the top; inside a line '|' draws a ligature-wide glyph that
  // has no text, so the text layer shows a gap where its letters were.
  std::vector<std::string> lines;
  double width = 612;
  double height = 792;
  int font_size = 14;
};

// A complete PDF of the pages.
std::string text_pdf(const std::vector<PdfPageSpec>& pages);
// The same PDF grown to exactly `total_size` bytes by NUL padding (white
// space to a PDF reader) before its cross-reference table; written sparse.
void write_padded_pdf(const std::filesystem::path& path, const std::vector<PdfPageSpec>& pages,
                      std::uint64_t total_size);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file_bytes(const std::filesystem::path& path);

// Runs a shell command line; its exit status.
int run(const std::string& command);
// Quoted for the shell.
std::string sh_quote(const std::string& s);

// Rasterises a PDF with pdftoppm and wraps the images with img2pdf: the same
// pages with no text layer.
void make_scanned_pdf(const std::filesystem::path& text_pdf, const std::filesystem::path& out, int dpi = 150);
// A copy that needs a user password to open.
void make_encrypted_pdf(const std::filesystem::path& in, const std::filesystem::path& out);

}  // namespace tessaryn::testing
