// Text-layer extraction of a generated 500-page PDF (and of the file named by
// --pdf=FILE) beside `pdftotext` on the same file, and local OCR seconds per
// page beside the `tesseract` command on the same rendered page. Prints the
// ratios at the end, and whether the text layer's words are pdftotext's.
//
// Each OCR case also gives its CPU seconds per iteration (cpu_s): Tesseract's
// OpenMP threads once spun for minutes on a loaded machine, which the wall
// time alone showed only as a slow page. Both sides recognise on one thread.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_time.h"
#include "ingestion/pdf/page_ocr.h"
#include "ingestion/pdf/pdf_extractor.h"
#include "pdf_fixtures.h"
#include "peer_timing.h"
#include "platform/ocr.h"
#include "util/log.h"

namespace {

using namespace tessaryn;
namespace fs = std::filesystem;

struct Files {
  testing::TempDir dir;
  std::string book;      // 500 pages of prose
  std::string scanned;   // one page, image only
  std::string page_pgm;  // that page as local OCR sees it
  platform::Bitmap page_bitmap;

  Files() {
    const char* words[] = {"the",   "system", "reads", "each",     "file",  "and",   "stores", "its",
                           "text",  "in",     "small", "chunks",   "with",  "their", "page",   "numbers",
                           "while", "first",  "final", "workflow", "offer", "data",  "order",  "effect"};
    std::vector<testing::PdfPageSpec> pages(500);
    unsigned k = 0;
    for (auto& p : pages) {
      p.font_size = 10;
      for (int l = 0; l < 45; ++l) {
        std::string line;
        for (int w = 0; w < 12; ++w) line += std::string(words[(k++ * 7 + l) % 24]) + " ";
        p.lines.push_back(line);
      }
    }
    book = (dir / "book.pdf").string();
    testing::write_file(book, testing::text_pdf(pages));

    testing::PdfPageSpec scan;
    scan.font_size = 14;
    for (int l = 0; l < 30; ++l)
      scan.lines.push_back("Quarterly report of the harbour office, line " + std::to_string(l));
    auto src = (dir / "scan-src.pdf").string();
    testing::write_file(src, testing::text_pdf({scan}));
    scanned = (dir / "scan.pdf").string();
    testing::make_scanned_pdf(src, scanned, 150);

    auto doc = ingestion::open_pdf_document(scanned);
    auto dest = ingestion::page_destination(doc.value(), 0, ingestion::kLocalOcrRenderScale);
    page_bitmap = std::move(ingestion::draw_page(dest.value(), 1)).value();
    page_pgm = (dir / "page.pgm").string();
    std::ofstream f(page_pgm, std::ios::binary);
    f << "P5\n" << page_bitmap.width << " " << page_bitmap.height << "\n255\n";
    for (std::uint32_t y = 0; y < page_bitmap.height; ++y)
      for (std::uint32_t x = 0; x < page_bitmap.width; ++x) {
        const auto* px = page_bitmap.pixels.data() + y * page_bitmap.stride + x * 4;
        f.put(static_cast<char>((px[0] * 29u + px[1] * 150u + px[2] * 77u) >> 8));
      }
  }
};

Files& files() {
  static Files f;
  return f;
}

using bench::timed;

// timed(), with the CPU seconds per iteration as a counter.
template <typename F>
void timed_cpu(benchmark::State& state, const std::string& name, F f) {
  const double cpu0 = bench::process_cpu_seconds();
  timed(state, name, f);
  if (state.iterations() > 0)
    state.counters["cpu_s"] = (bench::process_cpu_seconds() - cpu0) / static_cast<double>(state.iterations());
}

std::vector<std::string> words_of(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

// Whether our text of `pdf` has pdftotext's words in pdftotext's order
// (spacing and line breaks aside), recorded for the summary.
std::map<std::string, std::string>& text_checks() {
  static std::map<std::string, std::string> checks;
  return checks;
}
void compare_with_pdftotext(const std::string& name, const std::string& pdf, std::string_view ours) {
  const std::string out = files().dir / (name + ".pdftotext.txt");
  if (testing::run("pdftotext " + testing::sh_quote(pdf) + " " + testing::sh_quote(out)) != 0) {
    text_checks()[name] = "pdftotext failed";
    return;
  }
  std::ifstream in(out, std::ios::binary);
  const std::string theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto a = words_of(ours), b = words_of(theirs);
  std::size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
  text_checks()[name] =
      same == a.size() && same == b.size()
          ? fmt::format("the same {} words as pdftotext", a.size())
          : fmt::format("DIFFERS from pdftotext: {} words against {}, the first {} the same", a.size(), b.size(), same);
}

void BM_TextLayer500Pages(benchmark::State& state) {
  const auto& path = files().book;
  std::string text;
  timed(state, "text", [&] {
    auto r = ingestion::extract_pdf(path, nullptr);
    text = r.value().text();
    benchmark::DoNotOptimize(text);
  });
  state.counters["chars"] = static_cast<double>(text.size());
  compare_with_pdftotext("text", path, text);
}
BENCHMARK(BM_TextLayer500Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Pdftotext500Pages(benchmark::State& state) {
  std::string cmd = "pdftotext " + testing::sh_quote(files().book) + " /dev/null";
  timed(state, "pdftotext", [&] {
    if (testing::run(cmd) != 0) state.SkipWithError("pdftotext failed");
  });
}
BENCHMARK(BM_Pdftotext500Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_LocalOcrPage(benchmark::State& state) {
  auto engine = platform::OcrEngine::try_create_from_locale_languages();
  if (!engine.ok()) return state.SkipWithError("no OCR engine");
  timed_cpu(state, "ocr", [&] {
    auto r = engine.value()->recognize(files().page_bitmap);
    benchmark::DoNotOptimize(r.value());
  });
}
BENCHMARK(BM_LocalOcrPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// Page rendering at three times the size plus recognition, as the fallback pays per page.
void BM_LocalOcrRenderAndRecognise(benchmark::State& state) {
  auto engine = platform::OcrEngine::try_create_from_locale_languages();
  auto doc = ingestion::open_pdf_document(files().scanned);
  timed_cpu(state, "ocr+render", [&] {
    auto dest = ingestion::page_destination(doc.value(), 0, ingestion::kLocalOcrRenderScale);
    auto bmp = ingestion::draw_page(dest.value(), 1);
    auto r = engine.value()->recognize(bmp.value());
    benchmark::DoNotOptimize(r.value());
  });
}
BENCHMARK(BM_LocalOcrRenderAndRecognise)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_TesseractCommandPage(benchmark::State& state) {
  std::string cmd =
      "OMP_THREAD_LIMIT=1 tesseract " + testing::sh_quote(files().page_pgm) + " - --dpi 216 >/dev/null 2>&1";
  timed_cpu(state, "tesseract", [&] {
    if (testing::run(cmd) != 0) state.SkipWithError("tesseract failed");
  });
}
BENCHMARK(BM_TesseractCommandPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The same two on a document of the caller's (--pdf=FILE).
std::string g_pdf;

void BM_TextLayerFile(benchmark::State& state) {
  std::string text;
  timed(state, "text-file", [&] {
    auto r = ingestion::extract_pdf(g_pdf, nullptr);
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
    text = r.value().text();
    benchmark::DoNotOptimize(text);
  });
  state.counters["chars"] = static_cast<double>(text.size());
  compare_with_pdftotext("text-file", g_pdf, text);
}

void BM_PdftotextFile(benchmark::State& state) {
  std::string cmd = "pdftotext " + testing::sh_quote(g_pdf) + " /dev/null";
  timed(state, "pdftotext-file", [&] {
    if (testing::run(cmd) != 0) state.SkipWithError("pdftotext failed");
  });
}

void register_file_benchmarks() {
  benchmark::RegisterBenchmark("BM_TextLayerFile", BM_TextLayerFile)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(3);
  benchmark::RegisterBenchmark("BM_PdftotextFile", BM_PdftotextFile)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(3);
}

}  // namespace

int main(int argc, char** argv) {
  tessaryn::log::set_filter(*tessaryn::log::Filter::parse("off"));
  benchmark::Initialize(&argc, argv);
  // --pdf=FILE adds the text-layer pair on that file (run it alone with
  // --benchmark_filter=File).
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--pdf=")) {
      g_pdf = a.substr(6);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!g_pdf.empty()) register_file_benchmarks();
  files();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_ratio("text", "pdftotext");
  bench::print_ratio("text-file", "pdftotext-file");
  bench::print_ratio("ocr", "tesseract");
  bench::print_ratio("ocr+render", "tesseract");
  bool same = true;
  for (const auto& [name, verdict] : text_checks()) {
    std::printf("%s: %s\n", name.c_str(), verdict.c_str());
    same = same && verdict.starts_with("the same");
  }
  return same ? 0 : 1;
}
