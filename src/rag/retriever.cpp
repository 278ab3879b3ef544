#include "rag/retriever.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace tessaryn::rag {

namespace {

bool is_kept(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  auto t = u_charType(c);
  if (t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER) return true;
  return c == '\'' || c == ',' || c == '.';
}

struct Piece {
  UChar32 c;
  std::string bytes;
};

std::vector<Piece> decode(std::string_view s) {
  std::vector<Piece> out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back({c, std::string(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)))});
  }
  return out;
}

// FTS5 takes a word bare when it is made of ASCII letters, digits, "_",
// or characters above U+007F, and is not one of its operators.
bool fts5_bareword(const std::string& w) {
  if (w == "OR" || w == "AND" || w == "NOT") return false;
  for (unsigned char c : w) {
    if (c >= 0x80 || std::isalnum(c) || c == '_') continue;
    return false;
  }
  return true;
}

std::string prefix_term(const std::string& w) {
  if (fts5_bareword(w)) return w + "*";
  return "\"" + w + "\"*";  // cleaned words hold no double quote
}

}  // namespace

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::string build_match_text(std::string_view query) {
  // Clean: keep letters, digits, white space and ' , . ; anything else is a space.
  std::vector<Piece> cleaned;
  for (auto& piece : decode(query)) {
    if (piece.c >= 0 && is_kept(piece.c))
      cleaned.push_back(std::move(piece));
    else
      cleaned.push_back({' ', " "});
  }
  auto is_ws = [](const Piece& p) { return u_hasBinaryProperty(p.c, UCHAR_WHITE_SPACE); };
  std::size_t b = 0, e = cleaned.size();
  while (b < e && is_ws(cleaned[b])) ++b;
  while (e > b && is_ws(cleaned[e - 1])) --e;
  if (b == e) return {};

  // A pasted text is cut before the word beyond the limits: thousands of
  // terms held the store for seconds. Questions within them are unchanged.
  std::string phrase;
  std::vector<std::string> words;
  std::unordered_set<std::string> distinct;
  std::string word;
  std::size_t phrase_end = 0;
  bool full = false;
  auto end_word = [&] {
    if (word.empty()) return;
    if (words.size() == kMaxMatchTerms || (distinct.insert(word).second && distinct.size() > kMaxMatchWords)) {
      full = true;
      return;
    }
    words.push_back(std::move(word));
    phrase_end = phrase.size();
    word.clear();
  };
  for (std::size_t i = b; i < e && !full; ++i) {
    if (is_ws(cleaned[i])) {
      end_word();
    } else {
      word += cleaned[i].bytes;
    }
    if (!full) phrase += cleaned[i].bytes;
  }
  if (!full) end_word();
  phrase.resize(phrase_end);

  if (words.size() == 1) return prefix_term(words[0]);
  std::string out = "\"" + phrase + "\"";
  for (const auto& w : words) out += " OR " + prefix_term(w);
  return out;
}

Result<std::vector<Hit>> Retriever::search_keywords(std::string_view query, std::uint64_t k) const {
  auto k64 = static_cast<std::int64_t>(std::min<std::uint64_t>(k, std::numeric_limits<std::int64_t>::max()));
  const std::string match = build_match_text(query);
  // An empty MATCH is a syntax error to the full-text engine: nothing to ask.
  if (match.empty()) return std::vector<Hit>{};
  TRY_ASSIGN(rows, db->search_fts(match, k64));
  std::vector<Hit> hits;
  hits.reserve(rows.size());
  for (const auto& [id, score] : rows) hits.push_back({id, SearchType::Fts});
  return hits;
}

Result<std::vector<SearchResult>> Retriever::retrieve_context(
    std::string_view query, std::uint64_t limit, const std::optional<std::vector<std::string>>& document_ids) const {
  const std::uint64_t k = saturating_mul(limit, 2);
  const auto k64 = static_cast<std::int64_t>(std::min<std::uint64_t>(k, std::numeric_limits<std::int64_t>::max()));

  std::vector<Hit> vector_hits;
  auto embedded = embedder ? embedder({std::string(query)}) : client.embed_texts({std::string(query)});
  if (embedded.ok() && !embedded->empty() && !embedded->front().empty()) {
    auto found = db->vector_search(embedded->front(), k64);
    if (found.ok())
      for (const auto& [id, distance] : *found) vector_hits.push_back({id, SearchType::Vector});
  }

  std::vector<Hit> fts_hits;
  if (auto found = search_keywords(query, k); found.ok()) fts_hits = std::move(found).value();

  return fuse_results(vector_hits, fts_hits, limit, document_ids);
}

Result<std::vector<SearchResult>> Retriever::fuse_results(
    const std::vector<Hit>& vector_hits, const std::vector<Hit>& fts_hits, std::uint64_t limit,
    const std::optional<std::vector<std::string>>& document_ids) const {
  struct Fused {
    std::int64_t id;
    double score;
    SearchType kind;
  };
  std::vector<Fused> fused;
  std::unordered_map<std::int64_t, std::size_t> index;
  auto add = [&](const std::vector<Hit>& hits, bool second_side) {
    for (std::size_t r = 0; r < hits.size(); ++r) {
      double gain = 1.0 / (kRrfConstant + static_cast<double>(r + 1));
      auto [it, inserted] = index.emplace(hits[r].chunk_id, fused.size());
      if (inserted) {
        fused.push_back({hits[r].chunk_id, 0.0, second_side ? SearchType::Fts : SearchType::Vector});
      } else if (second_side && fused[it->second].kind == SearchType::Vector) {
        fused[it->second].kind = SearchType::Hybrid;
      }
      fused[it->second].score += gain;
    }
  };
  add(vector_hits, false);
  add(fts_hits, true);

  // Highest first; ties keep the order of first appearance.
  std::stable_sort(fused.begin(), fused.end(), [](const Fused& a, const Fused& b) { return a.score > b.score; });

  const std::uint64_t keep = document_ids ? saturating_mul(limit, 3) : limit;
  if (fused.size() > keep) fused.resize(static_cast<std::size_t>(keep));

  std::vector<std::int64_t> ids;
  ids.reserve(fused.size());
  for (const auto& f : fused) ids.push_back(f.id);
  std::vector<Chunk> chunks;
  if (!ids.empty()) {
    TRY_ASSIGN(fetched, db->get_chunks_by_ids(ids));
    chunks = std::move(fetched);
  }
  std::unordered_map<std::int64_t, Chunk*> by_id;
  for (auto& c : chunks) by_id[c.id] = &c;

  std::unordered_set<std::string> allowed;
  if (document_ids) allowed.insert(document_ids->begin(), document_ids->end());

  std::vector<SearchResult> results;
  for (const auto& f : fused) {
    auto it = by_id.find(f.id);
    if (it == by_id.end()) continue;
    if (document_ids && !allowed.count(it->second->document_id)) continue;
    results.push_back({std::move(*it->second), f.score, f.kind});
  }
  return results;
}

}  // namespace tessaryn::rag
