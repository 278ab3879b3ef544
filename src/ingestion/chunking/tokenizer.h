// Byte-pair encoding with the cl100k_base vocabulary built into the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tessaryn::ingestion {

class Tokenizer {
 public:
  // Where the lookup table from token bytes to rank comes from: the one made
  // at build time, or one built here from the token list (the fallback when
  // the embedded table does not fit this build's hash; tests use it too).
  enum class Table { Embedded, Rebuilt };

  // Builds the encoding from the embedded vocabulary. Returns null only when
  // that data or the split pattern is unusable, which a correct build rules out.
  static std::unique_ptr<Tokenizer> build_cl100k(Table table = Table::Embedded);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Token ids of `text` with every special token allowed: a special token's
  // text counts as that one token. Bytes that are not valid UTF-8 are encoded
  // as byte tokens, so no input is lost or refused. Safe to call from any
  // number of threads at once.
  std::vector<std::uint32_t> encode(std::string_view text) const;

  // Same as encode(text).size(), without keeping the ids.
  std::size_t count(std::string_view text) const;

  std::size_t vocabulary_size() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaryn::ingestion
