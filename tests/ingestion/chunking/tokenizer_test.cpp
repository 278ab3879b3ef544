// The tokenizer against the npm tiktoken package on a varied corpus, plus
// inputs no JavaScript string can carry (invalid UTF-8) and long pieces.
#include "ingestion/chunking/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "util/base64.h"

namespace tessaryn::ingestion {
namespace {

const Tokenizer& tok() {
  static const std::unique_ptr<Tokenizer> t = Tokenizer::build_cl100k();
  return *t;
}

// The same vocabulary with its lookup table built at run time.
const Tokenizer& rebuilt() {
  static const std::unique_ptr<Tokenizer> t = Tokenizer::build_cl100k(Tokenizer::Table::Rebuilt);
  return *t;
}

std::string run_reference() {
  const char* src = std::getenv("TESSARYN_SOURCE_DIR");
  const char* node = std::getenv("TESSARYN_NODE");
  const char* modules = std::getenv("TESSARYN_NODE_MODULES");
  if (!src || !node || !modules) return {};
  const std::string cmd =
      std::string("'") + node + "' '" + src + "/tests/ingestion/chunking/tiktoken_reference.js' '" + modules + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[1 << 16];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

std::string show(const std::string& s, std::size_t max = 120) {
  std::string r;
  for (unsigned char c : s.substr(0, max)) {
    if (c >= 0x20 && c < 0x7f) {
      r += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      r += b;
    }
  }
  return r;
}

TEST(TokenizerTest, MatchesTheNpmPackageOnTheCorpus) {
  ASSERT_NE(Tokenizer::build_cl100k(), nullptr);
  ASSERT_NE(Tokenizer::build_cl100k(Tokenizer::Table::Rebuilt), nullptr);
  EXPECT_EQ(tok().vocabulary_size(), 100256u);
  const std::string out = run_reference();
  ASSERT_FALSE(out.empty()) << "reference script produced nothing (node and the tiktoken package are needed)";
  std::size_t cases = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    const std::size_t t1 = line.find('\t');
    const std::size_t t2 = line.find('\t', t1 + 1);
    ASSERT_TRUE(t1 != std::string::npos && t2 != std::string::npos) << line.substr(0, 80);
    const std::string name = line.substr(0, t1);
    auto bytes = base64_decode(std::string_view(line).substr(t1 + 1, t2 - t1 - 1));
    ASSERT_TRUE(bytes.has_value()) << name;
    const std::string& text = *bytes;
    std::vector<std::uint32_t> want;
    for (std::size_t i = t2 + 1; i < line.size();) {
      std::size_t comma = line.find(',', i);
      if (comma == std::string::npos) comma = line.size();
      want.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(i, comma - i))));
      i = comma + 1;
    }
    const auto got = tok().encode(text);
    EXPECT_EQ(rebuilt().encode(text), got) << name;
    ++cases;
    if (got != want) {
      std::size_t i = 0;
      while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
      ADD_FAILURE() << name << ": first difference at token " << i << " of " << want.size() << " (got " << got.size()
                    << "), text " << show(text);
      continue;
    }
    EXPECT_EQ(tok().count(text), want.size()) << name;
  }
  EXPECT_GT(cases, 400u);
}

TEST(TokenizerTest, InvalidUtf8BytesBecomeByteTokens) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"\xff", 1},
      {"\x80\x80\x80", 3},      // stray continuation bytes
      {"abc\xff", 2},           // "abc" then the byte
      {"\xc3", 1},              // a cut two-byte character
      {"\xe4\xb8", 1},          // a cut three-byte character (itself a token)
      {"\xed\xa0\x80", 2},      // an encoded surrogate
      {"\xf4\x90\x80\x80", 4},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tok().count(c.text), c.count) << show(c.text);
  }
  // The valid text around an invalid byte splits as it would alone.
  auto left = tok().encode("hello world");
  auto right = tok().encode(" again");
  auto all = tok().encode("hello world\xff again");
  ASSERT_EQ(all.size(), left.size() + 1 + right.size());
  EXPECT_TRUE(std::equal(left.begin(), left.end(), all.begin()));
  EXPECT_TRUE(std::equal(right.begin(), right.end(), all.end() - static_cast<long>(right.size())));
}

TEST(TokenizerTest, LongPiecesStayLinearEnough) {
  // 100 KB of one letter or of Base64 is one piece for the split pattern; a
  // quadratic merge would take minutes here.
  const std::string letters(100 * 1024, 'a');
  const std::size_t n = tok().count(letters);
  EXPECT_GT(n, 100u);
  EXPECT_LT(n, letters.size() / 4);
  std::string b64;
  std::uint32_t x = 12345;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 100 * 1024; ++i) {
    x = x * 1103515245u + 12345u;
    b64 += alphabet[(x >> 16) % 64];
  }
  EXPECT_GT(tok().count(b64), b64.size() / 8);
  const std::string spaces(100 * 1024, ' ');
  EXPECT_GT(tok().count(spaces), 0u);
}

TEST(TokenizerTest, SharedAcrossThreads) {
  const std::string text = "Threads share one tokenizer. 共享 🙂 <|endoftext|> 12345";
  const auto want = tok().encode(text);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (tok().encode(text) != want) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tessaryn::ingestion
