// Cuts extracted content into token-counted chunks: overlapping byte windows
// over a text, and timed segments that share their span among their pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/extracted_content.h"
#include "database/records.h"
#include "ingestion/chunking/tokenizer.h"

namespace tessaryn::ingestion {

struct TextPiece {
  std::string content;
  std::uint32_t token_count = 0;

  bool operator==(const TextPiece&) const = default;
};

// The process-wide cl100k_base tokenizer, built on the first call (which logs
// two lines); later calls return the same instance.
const Tokenizer& load_tokenizer();

// Number of cl100k_base tokens of `text`, every special token allowed.
std::uint32_t count_tokens(std::string_view text);

// Pieces of one text in text order. The budget becomes bytes at four bytes
// per token. A chunk_size of 0 is taken as 1, so the cutting always advances.
std::vector<TextPiece> split_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t chunk_overlap);

// The chunk records of one document, in order; ids are left to the store.
std::vector<Chunk> chunk_content(const ExtractedContent& content, std::string_view document_id,
                                 std::uint64_t chunk_size, std::uint64_t chunk_overlap);

}  // namespace tessaryn::ingestion
