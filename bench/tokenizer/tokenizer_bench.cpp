// Tokenizer and chunker speed on a corpus file.
//
//   tokenizer_bench --corpus FILE [--runs N]
//
// Prints "tokens: N" and "throughput: X MB/s" (single thread, best of the
// runs, vocabulary load excluded), then the vocabulary load time and the
// time to split and count a 10 MB text built from the corpus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ingestion/chunking/chunker.h"
#include "ingestion/chunking/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaryn::ingestion;
  const char* corpus_path = nullptr;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--corpus") == 0 && i + 1 < argc) {
      corpus_path = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s --corpus FILE [--runs N]\n", argv[0]);
      return 2;
    }
  }
  if (!corpus_path) {
    std::fprintf(stderr, "usage: %s --corpus FILE [--runs N]\n", argv[0]);
    return 2;
  }
  std::ifstream in(corpus_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", corpus_path);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const double mb = static_cast<double>(text.size()) / 1e6;

  // The vocabulary load on its own, as the first chunking pays it.
  auto t0 = Clock::now();
  auto tok = Tokenizer::build_cl100k();
  const double load_s = seconds_since(t0);
  if (!tok) {
    std::fprintf(stderr, "Failed to load tokenizer\n");
    return 1;
  }

  t0 = Clock::now();
  auto rebuilt = Tokenizer::build_cl100k(Tokenizer::Table::Rebuilt);
  const double rebuild_s = seconds_since(t0);

  std::size_t tokens = 0;
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    t0 = Clock::now();
    auto ids = tok->encode(text);
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(ids.data());
    tokens = ids.size();
    best = std::min(best, s);
  }
  std::printf("tokens: %zu\n", tokens);
  std::printf("throughput: %.2f MB/s\n", mb / best);
  std::printf("corpus: %.2f MB, best encode %.1f ms of %d runs\n", mb, best * 1e3, runs);
  std::printf("vocabulary load: %.1f ms (%.1f ms when the lookup table is built at run time)\n", load_s * 1e3,
              rebuild_s * 1e3);

  // Chunking a 10 MB text: the corpus repeated, split with the default settings.
  std::string big;
  if (!text.empty()) {
    while (big.size() < 10'000'000) big += text;
    big.resize(10'000'000);
    while (!big.empty() && (static_cast<unsigned char>(big.back()) & 0xC0) == 0x80) big.pop_back();
    if (!big.empty() && static_cast<unsigned char>(big.back()) >= 0xC0) big.pop_back();
  }
  load_tokenizer();
  double best_chunk = 1e300;
  std::size_t pieces = 0;
  for (int r = 0; r < std::min(runs, 3); ++r) {
    t0 = Clock::now();
    auto p = split_text(big, 512, 50);
    best_chunk = std::min(best_chunk, seconds_since(t0));
    pieces = p.size();
    benchmark::DoNotOptimize(p.data());
  }
  std::printf("chunking 10 MB: %.1f ms, %zu pieces\n", best_chunk * 1e3, pieces);
  return 0;
}
