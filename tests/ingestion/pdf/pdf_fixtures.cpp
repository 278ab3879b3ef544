#include "pdf_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessaryn::testing {

namespace {

std::string pdf_string(const std::string& s) {
  std::string out = "(";
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

std::string content_stream(const PdfPageSpec& page) {
  std::ostringstream cs;
  const double lead = page.font_size * 1.5;
  cs << "BT /F1 " << page.font_size << " Tf " << lead << " TL 72 " << (page.height - 72) << " Td\n";
  for (const auto& line : page.lines) {
    std::string run;
    auto flush = [&] {
      if (!run.empty()) cs << pdf_string(run) << " Tj ";
      run.clear();
    };
    for (char c : line) {
      if (c == '|') {
        flush();
        cs << "/F2 " << page.font_size << " Tf <01> Tj /F1 " << page.font_size << " Tf ";
      } else {
        run += c;
      }
    }
    flush();
    cs << "T*\n";
  }
  cs << "ET";
  return cs.str();
}

struct Built {
  std::string head;                  // header and objects
  std::vector<std::size_t> offsets;  // of objects 1..n
};

Built build_objects(const std::vector<PdfPageSpec>& pages) {
  std::vector<std::string> objs;
  const std::size_t n = pages.size();
  // 1 catalog, 2 pages, 3 font, 4 glyph-without-text font, then page + contents pairs.
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  objs.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 1 /LastChar 1 /Widths [556] "
      "/Encoding << /Type /Encoding /Differences [1 /.notdef] >> >>");
  for (std::size_t i = 0; i < n; ++i) {
    std::ostringstream page;
    page << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " << pages[i].width << " " << pages[i].height
         << "] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents " << (6 + 2 * i) << " 0 R >>";
    objs.push_back(page.str());
    std::string cs = content_stream(pages[i]);
    objs.push_back("<< /Length " + std::to_string(cs.size()) + " >>\nstream\n" + cs + "\nendstream");
  }
  Built b;
  b.head = "%PDF-1.4\n";
  for (std::size_t i = 0; i < objs.size(); ++i) {
    b.offsets.push_back(b.head.size());
    b.head += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  return b;
}

std::string tail(const Built& b, std::uint64_t xref_offset) {
  char buf[32];
  std::string t = "xref\n0 " + std::to_string(b.offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : b.offsets) {
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    t += buf;
  }
  t += "trailer\n<< /Size " + std::to_string(b.offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
       std::to_string(xref_offset) + "\n%%EOF\n";
  return t;
}

}  // namespace

std::string text_pdf(const std::vector<PdfPageSpec>& pages) {
  Built b = build_objects(pages);
  return b.head + tail(b, b.head.size());
}

void write_padded_pdf(const std::filesystem::path& path, const std::vector<PdfPageSpec>& pages,
                      std::uint64_t total_size) {
  Built b = build_objects(pages);
  std::uint64_t x = total_size - tail(b, total_size).size();
  x = total_size - tail(b, x).size();
  std::string t = tail(b, x);
  if (x + t.size() != total_size || x < b.head.size()) throw std::runtime_error("cannot pad to that size");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  bool ok = ::pwrite(fd, b.head.data(), b.head.size(), 0) == static_cast<ssize_t>(b.head.size()) &&
            ::pwrite(fd, t.data(), t.size(), static_cast<off_t>(x)) == static_cast<ssize_t>(t.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void make_scanned_pdf(const std::filesystem::path& text_pdf, const std::filesystem::path& out, int dpi) {
  auto prefix = out.parent_path() / (out.stem().string() + "-scan");
  std::string cmd = "pdftoppm -r " + std::to_string(dpi) + " -gray -png " + sh_quote(text_pdf) + " " +
                    sh_quote(prefix) + " && img2pdf " + sh_quote(prefix.string()) + "-*.png -o " + sh_quote(out);
  if (run(cmd) != 0) throw std::runtime_error("cannot make scanned PDF: " + cmd);
}

void make_encrypted_pdf(const std::filesystem::path& in, const std::filesystem::path& out) {
  std::string cmd = "qpdf --encrypt secret-user secret-owner 256 -- " + sh_quote(in) + " " + sh_quote(out);
  if (run(cmd) != 0) throw std::runtime_error("cannot encrypt: " + cmd);
}

}  // namespace tessaryn::testing
