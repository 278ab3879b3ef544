// Hybrid retrieval: nearest-neighbour search on the question's embedding
// plus bm25 full-text search, merged by reciprocal rank fusion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "database/records.h"
#include "error/result.h"
#include "llm/client.h"

namespace tessaryn::rag {

inline constexpr double kRrfConstant = 60.0;

struct Hit {
  std::int64_t chunk_id = 0;
  SearchType kind = SearchType::Vector;
};

// A MATCH text holds at most this many distinct words, and twice as many
// words in all: a longer text (pasted) is cut before the first word beyond
// either limit. Each word is a prefix term, and the cost of the query grows
// with their number while it holds the store.
inline constexpr std::size_t kMaxMatchWords = 64;
inline constexpr std::size_t kMaxMatchTerms = 2 * kMaxMatchWords;

// The MATCH text of a question: a prefix query per word, and for several
// words the whole phrase first, joined by OR. Words FTS5 would not take
// bare (apostrophes, commas, full stops, the operators OR/AND/NOT) are quoted.
std::string build_match_text(std::string_view query);

using Embedder = std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>;

struct Retriever {
  llm::LlmClient client;
  std::shared_ptr<Database> db;
  // Replaces the client's embedding call when set (benchmarks measure the
  // rest without the network).
  Embedder embedder{};

  // Best first; only a failed chunk fetch is an error.
  Result<std::vector<SearchResult>> retrieve_context(std::string_view query, std::uint64_t limit,
                                                     const std::optional<std::vector<std::string>>& document_ids) const;
  Result<std::vector<Hit>> search_keywords(std::string_view query, std::uint64_t k) const;
  // Other documents close to this one: the neighbours of its first three
  // chunks' stored vectors (2 x limit each), scored by the cosine similarity
  // of the two vectors, best per document, at least `threshold`, at most
  // `limit`, best first. Only reading the document's chunks is an error.
  Result<std::vector<RelatedDocument>> find_related_documents(std::string_view document_id, std::uint64_t limit,
                                                              double threshold) const;
  Result<std::vector<SearchResult>> fuse_results(const std::vector<Hit>& vector_hits, const std::vector<Hit>& fts_hits,
                                                 std::uint64_t limit,
                                                 const std::optional<std::vector<std::string>>& document_ids) const;
};

// Saturating product for limits that come from callers as 64-bit numbers.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace tessaryn::rag
