// Built with floating-point contraction off: a fused multiply-add would
// round differently from SQLite's own bm25.
#include "database/fts_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/sqlite_util.h"

namespace tessaryn {

namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// bm25's idf of a phrase found in `hits` of `rows` rows; FTS5 clamps a
// non-positive value to 1e-6.
double phrase_idf(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// One phrase's share of a row's score, in bm25's own arithmetic and order,
// so that both ways of ranking give the same doubles and equal scores stay
// equal.
double phrase_share(double idf, double freq, double length, double avgdl) {
  return idf * ((freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * length / avgdl)));
}

// What bm25 computes once per query: the phrases' idf and the mean length.
struct QueryData {
  std::vector<double> idf;
  double avgdl = 0;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

int query_data(const Fts5ExtensionApi* api, Fts5Context* fts, QueryData** out) {
  auto* data = static_cast<QueryData*>(api->xGetAuxdata(fts, 0));
  if (data != nullptr) {
    *out = data;
    return SQLITE_OK;
  }
  auto owned = std::make_unique<QueryData>();
  const int phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) owned->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  owned->idf.resize(static_cast<std::size_t>(phrases));
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc == SQLITE_OK) owned->idf[static_cast<std::size_t>(i)] = phrase_idf(rows, hits);
  }
  if (rc != SQLITE_OK) return rc;
  data = owned.release();
  rc = api->xSetAuxdata(fts, data, [](void* p) { delete static_cast<QueryData*>(p); });
  if (rc == SQLITE_OK) *out = data;
  return rc;
}

int phrase_hits(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase) {
  Fts5PhraseIter it;
  int column = 0, offset = 0, hits = 0;
  for (api->xPhraseFirst(fts, phrase, &it, &column, &offset); column >= 0; api->xPhraseNext(fts, &it, &column, &offset))
    ++hits;
  return hits;
}

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  QueryData* data = nullptr;
  int rc = query_data(api, fts, &data);
  int tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double d = static_cast<double>(tokens);
  double score = 0.0;
  for (std::size_t i = 0; i < data->idf.size(); ++i) {
    const double freq = static_cast<double>(phrase_hits(api, fts, static_cast<int>(i)));
    score += phrase_share(data->idf[i], freq, d, data->avgdl);
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

// --- one phrase at a time --------------------------------------------------

constexpr const char* kWalkFunction = "tessaryn_phrase_walk";
constexpr const char* kWalkPointer = "tessaryn_phrase_walk";

// The rows of the phrases read so far. Row ids index tables directly: they
// are the chunk ids, handed out in rising order.
struct Walk {
  bool have_totals = false;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  std::int64_t first_id = 0;
  std::vector<std::uint32_t> slot_of;                 // row id - first_id -> slot + 1, 0 for none
  std::vector<std::int64_t> row_id;                   // per slot
  std::vector<int> length;                            // per slot: the row's tokens
  std::vector<std::int32_t>* known_length = nullptr;  // by row id - first_id, kept between questions
  // The phrase being read: (slot, hits) in row id order.
  std::vector<std::pair<std::uint32_t, int>>* hits = nullptr;
  int rc = SQLITE_OK;
};

// Each row of the phrase: its hits, and its length the first time it is seen.
int walk_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* walk = static_cast<Walk*>(user);
  const std::int64_t id = api->xRowid(fts);
  if (id < walk->first_id || static_cast<std::uint64_t>(id - walk->first_id) >= walk->slot_of.size())
    return SQLITE_RANGE;
  const auto at = static_cast<std::size_t>(id - walk->first_id);
  auto& slot = walk->slot_of[at];
  if (slot == 0) {
    int tokens = (*walk->known_length)[at];
    if (tokens < 0) {
      if (const int rc = api->xColumnSize(fts, -1, &tokens); rc != SQLITE_OK) return rc;
      (*walk->known_length)[at] = tokens;
    }
    walk->row_id.push_back(id);
    walk->length.push_back(tokens);
    slot = static_cast<std::uint32_t>(walk->row_id.size());
  }
  walk->hits->emplace_back(slot - 1, phrase_hits(api, fts, 0));
  return SQLITE_OK;
}

// Called on the first row of a query of one phrase: reads all its rows in
// one call, without a statement step per row.
void walk_phrase(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* walk = argc == 1 ? static_cast<Walk*>(sqlite3_value_pointer(argv[0], kWalkPointer)) : nullptr;
  if (walk == nullptr || walk->hits == nullptr || walk->known_length == nullptr) {
    sqlite3_result_error(ctx, "tessaryn_phrase_walk: no walk", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!walk->have_totals) {
    rc = api->xRowCount(fts, &walk->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &walk->tokens);
    walk->have_totals = rc == SQLITE_OK;
  }
  if (rc == SQLITE_OK) rc = api->xQueryPhrase(fts, 0, walk, walk_row);
  walk->rc = rc;
  if (rc != SQLITE_OK) sqlite3_result_error_code(ctx, rc);
}

// --- the table's tokenizer ---------------------------------------------------

// FTS5 keeps no more of a token than this.
constexpr int kMaxTokenBytes = 32768;

// Tokens as flat bytes and ends, so a row's text costs no allocation per token.
struct Tokens {
  std::string bytes;
  std::vector<std::uint32_t> end;
  bool colocated = false;  // a token at its predecessor's position: not handled here
  void clear() {
    bytes.clear();
    end.clear();
    colocated = false;
  }
  std::size_t size() const { return end.size(); }
  std::string_view at(std::size_t i) const {
    const std::size_t b = i == 0 ? 0 : end[i - 1];
    return std::string_view(bytes).substr(b, end[i] - b);
  }
};

int collect_token(void* user, int flags, const char* token, int bytes, int, int) {
  auto* out = static_cast<Tokens*>(user);
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) {
    out->colocated = true;
    return SQLITE_OK;
  }
  out->bytes.append(token, static_cast<std::size_t>(std::min(bytes, kMaxTokenBytes)));
  out->end.push_back(static_cast<std::uint32_t>(out->bytes.size()));
  return SQLITE_OK;
}

// The tokenizer chunks_fts was made with, and its arguments, as a second
// instance: the same tokens for the same text.
class TableTokenizer {
 public:
  static std::unique_ptr<TableTokenizer> open(sqlite3* db) {
    // The table's options, as written in its definition: only plain words
    // are read here, anything else leaves ranking to the index alone.
    auto def = sql::Stmt::prepare(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'chunks_fts'");
    if (!def.ok()) return nullptr;
    auto row = def->step();
    if (!row.ok() || !*row) return nullptr;
    const auto text = def->text(0);
    if (!text) return nullptr;
    std::string lower(*text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Options that change what a phrase matches or how lengths are kept.
    for (const char* other : {"detail", "columnsize", "locale", "tokendata"})
      if (lower.find(other) != std::string::npos) return nullptr;
    std::vector<std::string> args;
    if (const auto at = lower.find("tokenize"); at != std::string::npos) {
      std::size_t i = at + 8;
      while (i < lower.size() && lower[i] == ' ') ++i;
      if (i == lower.size() || lower[i] != '=') return nullptr;
      ++i;
      while (i < lower.size() && lower[i] == ' ') ++i;
      if (i == lower.size() || (lower[i] != '\'' && lower[i] != '"')) return nullptr;
      const std::size_t close = lower.find(lower[i], i + 1);
      if (close == std::string::npos) return nullptr;
      std::string word;
      for (std::size_t j = i + 1; j <= close; ++j) {
        const auto c = static_cast<unsigned char>(lower[j]);
        if (j < close && (std::isalnum(c) || c == '_')) {
          word += static_cast<char>(c);
        } else if (j == close || c == ' ') {
          if (!word.empty()) args.push_back(std::move(word));
          word.clear();
        } else {
          return nullptr;
        }
      }
      if (lower.find("tokenize", close) != std::string::npos) return nullptr;
    }
    if (args.empty()) args.emplace_back("unicode61");
    {
      auto columns = sql::Stmt::prepare(db, "SELECT * FROM chunks_fts LIMIT 0");
      if (!columns.ok() || sqlite3_column_count(columns->get()) != 1) return nullptr;
    }

    fts5_api* api = nullptr;
    auto st = sql::Stmt::prepare(db, "SELECT fts5(?1)");
    if (!st.ok() || sqlite3_bind_pointer(st->get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) != SQLITE_OK)
      return nullptr;
    if (auto stepped = st->step(); !stepped.ok() || api == nullptr) return nullptr;
    auto out = std::unique_ptr<TableTokenizer>(new TableTokenizer);
    void* context = nullptr;
    if (api->xFindTokenizer(api, args[0].c_str(), &context, &out->module_) != SQLITE_OK) return nullptr;
    std::vector<const char*> argv;
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
    if (out->module_.xCreate(context, argv.data(), static_cast<int>(argv.size()), &out->tokenizer_) != SQLITE_OK)
      return nullptr;
    return out;
  }
  ~TableTokenizer() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
  }
  TableTokenizer(const TableTokenizer&) = delete;
  TableTokenizer& operator=(const TableTokenizer&) = delete;

  bool tokenize(std::string_view text, int flags, Tokens& out) const {
    out.clear();
    return run(text, flags, &out, collect_token) && !out.colocated;
  }
  // The tokens handed to `token` as FTS5's tokenizer callback gets them.
  bool run(std::string_view text, int flags, void* user, int (*token)(void*, int, const char*, int, int, int)) const {
    return module_.xTokenize(tokenizer_, user, flags, text.data(), static_cast<int>(text.size()), token) == SQLITE_OK;
  }

 private:
  TableTokenizer() = default;
  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

// A phrase as FTS5 reads it: its tokens in order, the last one perhaps a
// prefix. Empty when the text holds no token (it matches nothing).
struct PhraseTokens {
  std::vector<std::string> tokens;
  bool prefix = false;
};

std::optional<PhraseTokens> phrase_tokens(const TableTokenizer& tokenizer, std::string_view phrase, Tokens& scratch) {
  PhraseTokens out;
  if (!phrase.empty() && phrase.back() == '*') {
    out.prefix = true;
    phrase.remove_suffix(1);
  }
  if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') phrase = phrase.substr(1, phrase.size() - 2);
  const int flags = FTS5_TOKENIZE_QUERY | (out.prefix ? FTS5_TOKENIZE_PREFIX : 0);
  if (!tokenizer.tokenize(phrase, flags, scratch)) return std::nullopt;
  for (std::size_t i = 0; i < scratch.size(); ++i) out.tokens.emplace_back(scratch.at(i));
  return out;
}

// The terms of the phrases still to count in a row, as a trie of their
// bytes: a row's token is matched against all of them in one pass over it.
class TermTrie {
 public:
  // The term's id; a term already added keeps its id.
  int add(std::string_view term, bool prefix) {
    std::uint32_t node = 0;
    for (const char c : term) {
      const auto b = static_cast<unsigned char>(c);
      std::uint32_t next = find(node, b);
      if (next == 0) {
        next = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_[node].next.emplace_back(b, next);
        if (node == 0) root_[b] = next;
      }
      node = next;
    }
    int& id = prefix ? nodes_[node].prefix : nodes_[node].exact;
    if (id < 0) id = terms_++;
    return id;
  }
  int terms() const { return terms_; }
  // Calls found(term id) for each term the token matches.
  template <typename F>
  void match(std::string_view token, F&& found) const {
    std::uint32_t node = 0;
    for (const char c : token) {
      node = find(node, static_cast<unsigned char>(c));
      if (node == 0) return;
      if (nodes_[node].prefix >= 0) found(nodes_[node].prefix);
    }
    if (nodes_[node].exact >= 0) found(nodes_[node].exact);
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    int exact = -1;
    int prefix = -1;
  };
  std::uint32_t find(std::uint32_t node, unsigned char b) const {
    if (node == 0) return root_[b];  // every token starts here: no search
    for (const auto& [c, to] : nodes_[node].next)
      if (c == b) return to;
    return 0;
  }
  std::vector<Node> nodes_{1};
  std::array<std::uint32_t, 256> root_{};
  int terms_ = 0;
};

// SQLite's variable-length integer, as FTS5 writes its records.
bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p == end) return false;
    const unsigned char c = *p++;
    if (i == 8) {
      v = (v << 8) | c;
      return true;
    }
    v = (v << 7) | (c & 0x7f);
    if ((c & 0x80) == 0) return true;
  }
  return true;
}

}  // namespace

Status register_fts_rank(sqlite3* db) {
  fts5_api* api = nullptr;
  {
    TRY_ASSIGN(st, sql::Stmt::prepare(db, "SELECT fts5(?1)"));
    if (sqlite3_bind_pointer(st.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) != SQLITE_OK) {
      return sql::error(db);
    }
    TRY_ASSIGN(row, st.step());
    (void)row;
  }
  if (api == nullptr || api->iVersion < 2) return AppError::database("FTS5 offers no API for ranking functions");
  if (api->xCreateFunction(api, kFtsRankFunction, nullptr, rank, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, kWalkFunction, nullptr, walk_phrase, nullptr) != SQLITE_OK) {
    return sql::error(db);
  }
  return {};
}

std::optional<std::vector<std::string_view>> or_phrases(std::string_view match) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    if (at < match.size() && match[at] == '"') {
      // A doubled quote inside would be FTS5's escape: not this form.
      const std::size_t close = match.find('"', at + 1);
      if (close == std::string_view::npos || (close + 1 < match.size() && match[close + 1] == '"')) return std::nullopt;
      at = close + 1;
    } else {
      while (at < match.size()) {
        const auto c = static_cast<unsigned char>(match[at]);
        if (!(c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'))
          break;
        ++at;
      }
      const auto word = match.substr(start, at - start);
      if (word.empty() || word == "OR" || word == "AND" || word == "NOT" || word == "NEAR") return std::nullopt;
    }
    if (at < match.size() && match[at] == '*') ++at;
    out.push_back(match.substr(start, at - start));
    if (at == match.size()) return out;
    if (match.substr(at, 4) != " OR ") return std::nullopt;
    at += 4;
  }
}

namespace {

// Phrase counts kept at most, so that a long run of distinct questions on an
// unchanged index does not grow the store without end.
constexpr std::size_t kMaxKeptPhrases = 4096;

// Scoring a row from its text costs about as much per token as reading
// this many rows of a phrase from the index (measured with the retrieval
// bench); it decides when to stop reading phrases.
constexpr double kRowsPerToken = 0.5;

// A phrase of several tokens costs the index about this many rows' reading
// per token and row of the table (measured likewise, over questions not
// asked before).
constexpr double kPhraseRowsPerToken = 0.2;

// Before a phrase is counted in rows' text, a word of it in at most this
// many times as many rows is read from the index first.
constexpr double kFewerRows = 4.0;

using Ranked = std::vector<std::pair<std::int64_t, double>>;

// Whether every row that holds `phrase` is among the rows of `one`, a phrase
// of one token: the phrase holds that token, or (for a prefix) a token that
// begins with it.
bool covers_phrase(const PhraseTokens& one, const PhraseTokens& phrase) {
  if (one.tokens.size() != 1) return false;
  const std::string_view q = one.tokens[0];
  for (std::size_t t = 0; t < phrase.tokens.size(); ++t) {
    const std::string_view token = phrase.tokens[t];
    const bool token_is_prefix = phrase.prefix && t + 1 == phrase.tokens.size();
    if (one.prefix ? token.substr(0, q.size()) == q : (!token_is_prefix && token == q)) return true;
  }
  return false;
}

// One distinct phrase of the question.
struct Phrase {
  std::string_view text;
  std::string key;  // its tokens, the same for phrases FTS5 reads alike
  PhraseTokens terms;
  int uses = 0;           // times the question holds it
  std::int64_t rows = 0;  // rows it is in; at least half of all rows when `at_least`
  bool at_least = false;
  // Not counted yet: `rows` is only an estimate and `idf` the most it can
  // be; the count comes from reading its rows, or when it is needed first.
  bool uncounted = false;
  double idf = 0;
  double in_rest = 0;  // what it adds to the bound of the phrases not read yet
  bool walked = false;
  std::vector<std::pair<std::uint32_t, int>> hits;  // (slot, hits) once walked
};

// The best `keep` of the given slots by their scores, equal scores in row
// id order, as ORDER BY score LIMIT k keeps the rows that came first.
Ranked best(const Walk& walk, std::vector<std::uint32_t> slots, const std::vector<double>& score, std::size_t keep) {
  keep = std::min(keep, slots.size());
  auto better = [&](std::uint32_t a, std::uint32_t b) {
    const double ka = -1.0 * score[a], kb = -1.0 * score[b];
    if (ka != kb) return ka < kb;
    return walk.row_id[a] < walk.row_id[b];
  };
  std::partial_sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(keep), slots.end(), better);
  Ranked out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.emplace_back(walk.row_id[slots[i]], -1.0 * score[slots[i]]);
  return out;
}

// Counts phrases' hits in rows from their text, as the index would: the
// table's tokens of the row, each matched against every term at once.
class RowCounter {
 public:
  RowCounter(sqlite3* db, const TableTokenizer& tokenizer) : tokenizer_(tokenizer) {
    // The index's text is the chunks' own: read from there it skips the
    // virtual table's statement and its copy of the text.
    const char* sql = "SELECT * FROM chunks_fts WHERE rowid = ?1";
    if (auto def = sql::Stmt::prepare(db,
                                      "SELECT lower(sql) FROM sqlite_master WHERE type = 'table' AND "
                                      "name = 'chunks_fts'");
        def.ok()) {
      if (auto row = def->step(); row.ok() && *row) {
        const auto text = def->text(0);
        if (text && text->find("content='chunks'") != std::string::npos &&
            text->find("content_rowid='id'") != std::string::npos)
          sql = "SELECT content FROM chunks WHERE id = ?1";
      }
    }
    if (auto st = sql::Stmt::prepare(db, sql); st.ok()) text_.emplace(std::move(*st));
  }
  // A phrase to count; phrases without tokens match nothing and are left out.
  void add(std::size_t phrase, const PhraseTokens& terms) {
    if (terms.tokens.empty()) return;
    std::vector<int> ids;
    for (std::size_t t = 0; t < terms.tokens.size(); ++t)
      ids.push_back(trie_.add(terms.tokens[t], terms.prefix && t + 1 == terms.tokens.size()));
    phrases_.emplace_back(phrase, std::move(ids));
    seen_.clear();
  }
  // found(phrase, hits) for each phrase added that the row holds; false when
  // the row cannot be read or its text is not what the index holds
  // (another number of tokens than its length).
  template <typename F>
  bool count(std::int64_t row_id, int length, F&& found) {
    if (!text_) return false;
    text_->reset();
    if (!text_->bind(1, row_id).ok()) return false;
    auto row = text_->step();
    if (!row.ok() || !*row) return false;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(text_->get(), 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(text_->get(), 0));
    const std::string_view text(bytes != nullptr ? bytes : "", size);
    // The same text has the same tokens: a text met before in this count
    // gives its counts again without being tokenized.
    auto at = seen_.find(text);
    if (at == seen_.end()) {
      Counted counted;
      if (!tally(text, counted)) return false;
      texts_.emplace_back(std::make_unique<std::string>(text));
      at = seen_.emplace(*texts_.back(), std::move(counted)).first;
    }
    const Counted& counted = at->second;
    if (counted.tokens != static_cast<std::size_t>(length)) return false;
    for (const auto& [p, hits] : counted.hits) found(p, hits);
    return true;
  }

 private:
  struct Counted {
    std::size_t tokens = 0;
    std::vector<std::pair<std::size_t, int>> hits;  // (phrase, hits) for the phrases the text holds
  };

  bool tally(std::string_view text, Counted& out) {
    tally_.assign(static_cast<std::size_t>(trie_.terms()), 0);
    matched_.clear();
    matched_end_.clear();
    colocated_ = false;
    // Each token is matched as the tokenizer hands it over: no copy of it.
    if (!tokenizer_.run(text, FTS5_TOKENIZE_DOCUMENT, this, match_token) || colocated_) return false;
    const std::size_t tokens = matched_end_.size();
    out.tokens = tokens;
    for (const auto& [p, ids] : phrases_) {
      int hits = 0;
      if (ids.size() == 1) {
        hits = tally_[static_cast<std::size_t>(ids[0])];
      } else if (tally_[static_cast<std::size_t>(ids[0])] > 0) {
        for (std::size_t at = 0; at + ids.size() <= tokens; ++at) {
          std::size_t t = 0;
          while (t < ids.size() && has(at + t, ids[t])) ++t;
          if (t == ids.size()) ++hits;
        }
      }
      if (hits > 0) out.hits.emplace_back(p, hits);
    }
    return true;
  }

  static int match_token(void* user, int flags, const char* token, int bytes, int, int) {
    auto* self = static_cast<RowCounter*>(user);
    if ((flags & FTS5_TOKEN_COLOCATED) != 0) {
      self->colocated_ = true;
      return SQLITE_OK;
    }
    self->trie_.match(std::string_view(token, static_cast<std::size_t>(std::min(bytes, kMaxTokenBytes))),
                      [self](int id) {
                        self->matched_.push_back(id);
                        ++self->tally_[static_cast<std::size_t>(id)];
                      });
    self->matched_end_.push_back(static_cast<std::uint32_t>(self->matched_.size()));
    return SQLITE_OK;
  }
  bool has(std::size_t at, int id) const {
    const auto b = matched_.begin() + (at == 0 ? 0 : matched_end_[at - 1]);
    const auto e = matched_.begin() + matched_end_[at];
    return std::find(b, e, id) != e;
  }

  const TableTokenizer& tokenizer_;
  std::optional<sql::Stmt> text_;
  TermTrie trie_;
  std::vector<std::pair<std::size_t, std::vector<int>>> phrases_;  // (phrase, term ids)
  std::vector<std::unique_ptr<std::string>> texts_;                // the texts counted, keys of `seen_`
  std::unordered_map<std::string_view, Counted> seen_;
  bool colocated_ = false;                  // a token at its predecessor's position: not handled here
  std::vector<int> tally_;                  // per term
  std::vector<int> matched_;                // term ids per position, flat
  std::vector<std::uint32_t> matched_end_;  // per position
};

// Rows already counted from their text, every phrase at once: their exact
// scores are known and they need no second reading.
struct Known {
  std::vector<std::int32_t> at;  // per slot: the row's place in `freq`, -1 for none
  std::vector<int> freq;         // per known row, one per phrase
  bool has(std::uint32_t slot) const { return slot < at.size() && at[slot] >= 0; }
  const int* row(std::uint32_t slot, std::size_t phrases) const {
    return freq.data() + static_cast<std::size_t>(at[slot]) * phrases;
  }
};

// bm25's sum for one row: the shares in the question's phrase order.
double exact_score(const std::vector<Phrase>& phrases, const std::vector<std::size_t>& phrase_of, const int* freq,
                   double length, double avgdl) {
  double s = 0.0;
  for (const auto p : phrase_of)
    if (const int f = freq[p]; f > 0) s += phrase_share(phrases[p].idf, static_cast<double>(f), length, avgdl);
  return s;
}

// The exact scores of the candidate slots: the walked phrases' hits as the
// index gave them, the others counted in the row's own tokens; the shares
// added in the question's phrase order, as bm25 adds them.
std::optional<Ranked> score_candidates(sqlite3* db, const TableTokenizer& tokenizer, const Walk& walk,
                                       const std::vector<Phrase>& phrases, const std::vector<std::size_t>& phrase_of,
                                       const Known& known, std::vector<std::uint32_t> candidates, double avgdl,
                                       std::size_t keep) {
  const std::size_t n = phrases.size();
  std::vector<std::int32_t> candidate_of(walk.row_id.size(), -1);
  for (std::size_t c = 0; c < candidates.size(); ++c) candidate_of[candidates[c]] = static_cast<std::int32_t>(c);
  std::vector<int> freq(candidates.size() * n, 0);
  RowCounter counter(db, tokenizer);
  for (std::size_t p = 0; p < n; ++p) {
    if (!phrases[p].walked) {
      if (phrases[p].rows > 0) counter.add(p, phrases[p].terms);
      continue;
    }
    for (const auto& [slot, hits] : phrases[p].hits)
      if (const auto c = candidate_of[slot]; c >= 0) freq[static_cast<std::size_t>(c) * n + p] = hits;
  }
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const auto slot = candidates[c];
    if (known.has(slot)) {
      std::copy_n(known.row(slot, n), n, freq.begin() + static_cast<std::ptrdiff_t>(c * n));
    } else if (!counter.count(walk.row_id[slot], walk.length[slot],
                              [&](std::size_t p, int hits) { freq[c * n + p] = hits; })) {
      return std::nullopt;
    }
  }

  std::vector<double> score(walk.row_id.size(), 0.0);
  for (std::size_t c = 0; c < candidates.size(); ++c)
    score[candidates[c]] =
        exact_score(phrases, phrase_of, freq.data() + c * n, static_cast<double>(walk.length[candidates[c]]), avgdl);
  return best(walk, std::move(candidates), score, keep);
}

}  // namespace

std::optional<Ranked> rank_or_phrases(sqlite3* db, const std::vector<std::string_view>& phrase_texts,
                                      std::int64_t limit, FtsRankCache& cache) {
  // One snapshot for all the statements, as one statement would see.
  if (sqlite3_exec(db, "SAVEPOINT fts_rank", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
  struct Release {
    sqlite3* db;
    ~Release() { sqlite3_exec(db, "RELEASE fts_rank", nullptr, nullptr, nullptr); }
  } release{db};
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  if (keep == 0) return Ranked{};

  Walk walk;
  {
    auto ids = sql::Stmt::prepare(db, "SELECT (SELECT min(id) FROM chunks), (SELECT max(id) FROM chunks)");
    if (!ids.ok()) return std::nullopt;
    auto row = ids->step();
    if (!row.ok() || !*row) return std::nullopt;
    const auto first = ids->i64(0), last = ids->i64(1);
    if (!first || !last) return Ranked{};  // no chunks
    // A table of slots per id while that costs little beside the rows.
    const auto span = static_cast<std::uint64_t>(*last - *first) + 1;
    if (span > (std::uint64_t{1} << 23)) return std::nullopt;
    walk.first_id = *first;
    walk.slot_of.assign(static_cast<std::size_t>(span), 0);
  }

  // What was kept holds while the index is the same: its structure record
  // changes with every write, its totals record holds the rows and tokens.
  std::string version;
  std::uint64_t rows = 0, tokens = 0;
  {
    auto st = sql::Stmt::prepare(db, "SELECT id, block FROM chunks_fts_data WHERE id IN (1, 10) ORDER BY id");
    if (!st.ok()) return std::nullopt;
    while (true) {
      auto row = st->step();
      if (!row.ok()) return std::nullopt;
      if (!*row) break;
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st->get(), 1));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st->get(), 1));
      version += std::to_string(size) + ':';
      version.append(reinterpret_cast<const char*>(p), size);
      if (st->i64(0) == 1) {
        const unsigned char* at = p;
        if (!read_varint(at, p + size, rows) || !read_varint(at, p + size, tokens)) return std::nullopt;
      }
    }
  }
  if (rows == 0) return Ranked{};  // an empty index matches nothing
  if (version != cache.version || walk.first_id != cache.first_id || cache.length.size() != walk.slot_of.size()) {
    cache.version = std::move(version);
    cache.first_id = walk.first_id;
    cache.rows.clear();
    cache.length.assign(walk.slot_of.size(), -1);
  }
  if (cache.rows.size() > kMaxKeptPhrases) cache.rows.clear();
  walk.known_length = &cache.length;

  // Phrases of the same tokens are one phrase: each is read once, a
  // repeated one counting again. Without the tokenizer the phrases are read
  // whole, in order, folded as the tokenizer folds ASCII case.
  const auto tokenizer = TableTokenizer::open(db);
  std::vector<Phrase> phrases;
  std::vector<std::size_t> phrase_of;
  {
    std::unordered_map<std::string, std::size_t> seen;
    Tokens scratch;
    for (const auto text : phrase_texts) {
      Phrase ph;
      ph.text = text;
      std::string key;
      if (tokenizer) {
        auto terms = phrase_tokens(*tokenizer, text, scratch);
        if (!terms) return std::nullopt;
        ph.terms = std::move(*terms);
        for (const auto& t : ph.terms.tokens) key += std::to_string(t.size()) + ':' + t;
        if (ph.terms.prefix) key += '*';
      } else {
        key = text;
        if (std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
          for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      ph.key = key;
      auto [it, inserted] = seen.emplace(std::move(key), phrases.size());
      if (inserted) phrases.push_back(std::move(ph));
      ++phrases[it->second].uses;
      phrase_of.push_back(it->second);
    }
  }
  // Rows per phrase: kept, or counted up to half the rows, past which
  // bm25's idf is the same floor whatever the count.
  const auto half = static_cast<std::int64_t>((rows + 1) / 2);
  std::optional<sql::Stmt> count;
  auto settle = [&](Phrase& ph, std::int64_t found) {
    ph.rows = found;
    ph.uncounted = false;
    ph.at_least = ph.rows >= half;
    ph.idf = phrase_idf(static_cast<sqlite3_int64>(rows), ph.rows);
    cache.rows.emplace(ph.key, ph.rows);
  };
  auto count_rows = [&](Phrase& ph) {
    if (!count) {
      auto st =
          sql::Stmt::prepare(db, "SELECT count(*) FROM (SELECT 1 FROM chunks_fts WHERE chunks_fts MATCH ?1 LIMIT ?2)");
      if (!st.ok()) return false;
      count.emplace(std::move(*st));
    }
    count->reset();
    if (!count->bind(1, ph.text).ok() || !count->bind(2, half).ok()) return false;
    auto row = count->step();
    if (!row.ok() || !*row || !count->i64(0)) return false;
    settle(ph, *count->i64(0));
    return true;
  };
  if (tokenizer) {
    for (auto& ph : phrases) {
      if (ph.terms.tokens.empty()) {
        ph.rows = 0;
        ph.idf = phrase_idf(static_cast<sqlite3_int64>(rows), 0);
      } else if (auto kept = cache.rows.find(ph.key); kept != cache.rows.end()) {
        settle(ph, kept->second);
      } else if (ph.terms.tokens.size() > 1) {
        ph.uncounted = true;  // first see whether a word of it tells more
      } else if (!count_rows(ph)) {
        return std::nullopt;
      }
    }
    // A phrase of several tokens is in no more rows than a word of it, and
    // counting it costs a pass over every one of its tokens' rows. Read
    // from the index or counted in its rows' text, its rows come out
    // exactly anyway, so it is counted here only when no word of it is in
    // the question.
    for (auto& ph : phrases) {
      if (!ph.uncounted) continue;
      std::optional<std::int64_t> most;
      for (const auto& one : phrases)
        if (!one.uncounted && covers_phrase(one.terms, ph.terms)) most = std::min(most.value_or(one.rows), one.rows);
      if (!most) {
        if (!count_rows(ph)) return std::nullopt;
      } else if (*most == 0) {
        settle(ph, 0);
      } else {
        ph.rows = *most;
        // The idf it would have in one row: the most a phrase in any row has.
        ph.idf = phrase_idf(static_cast<sqlite3_int64>(rows), 1);
      }
    }
  }

  // Rarest first: the phrases that can add most to a score come first.
  std::vector<std::size_t> order;
  for (std::size_t p = 0; p < phrases.size(); ++p)
    if (!tokenizer || phrases[p].rows > 0) order.push_back(p);
  if (tokenizer)
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return phrases[a].rows < phrases[b].rows; });

  // No share exceeds idf * (k1 + 1): what the phrases not read yet can add
  // to any row, unseen rows included.
  const double avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  auto bound = [&](const Phrase& ph) { return ph.uses * ph.idf * (kK1 + 1.0); };
  double rest = 0;
  for (const auto p : order) rest += phrases[p].in_rest = bound(phrases[p]);
  // A phrase not read yet, counted now: its part of `rest` becomes exact.
  auto count_unread = [&](Phrase& ph) {
    if (!count_rows(ph)) return false;
    const double now = ph.rows > 0 ? bound(ph) : 0.0;
    rest = std::max(0.0, rest - ph.in_rest + now);
    ph.in_rest = now;
    return true;
  };
  std::vector<double> partial, scratch;
  Known known;

  auto st = sql::Stmt::prepare(db, std::string("SELECT ") + kWalkFunction +
                                       "(chunks_fts, ?2) FROM chunks_fts WHERE chunks_fts MATCH ?1 LIMIT 1");
  if (!st.ok()) return std::nullopt;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A phrase of several tokens costs the index a pass over every one of
    // its tokens' rows, the commonest words' too. It is only in rows that
    // hold each of its tokens: once a phrase of one of them has been read,
    // counting it in those rows' text costs less.
    std::vector<std::size_t> covers;
    if (tokenizer && phrases[order[i]].terms.tokens.size() > 1) {
      const auto& ph = phrases[order[i]];
      const double by_index =
          kPhraseRowsPerToken * static_cast<double>(ph.terms.tokens.size()) * static_cast<double>(rows);
      for (std::size_t j = 0; j < i; ++j)
        if (covers_phrase(phrases[order[j]].terms, ph.terms)) covers.push_back(order[j]);
      if (covers.empty()) {
        // The rarest such phrase not read yet is read first.
        for (std::size_t j = i + 1; j < order.size(); ++j) {
          if (!covers_phrase(phrases[order[j]].terms, ph.terms)) continue;
          if (static_cast<double>(phrases[order[j]].rows) * avgdl * kRowsPerToken < by_index) {
            std::rotate(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                        order.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          }
          break;
        }
      } else {
        std::vector<std::uint32_t> in(walk.row_id.size(), 0);
        for (const auto c : covers)
          for (const auto& [slot, hits] : phrases[c].hits) ++in[slot];
        std::size_t held = 0;
        for (const auto& [slot, hits] : phrases[covers.front()].hits) held += in[slot] == covers.size();
        // Another of its words in few rows leaves fewer rows to read whole:
        // reading that word's rows costs far less than reading their text.
        std::size_t j = i + 1;
        while (j < order.size() && !(covers_phrase(phrases[order[j]].terms, ph.terms) &&
                                     static_cast<double>(phrases[order[j]].rows) <= kFewerRows * held))
          ++j;
        if (j < order.size()) {
          std::rotate(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                      order.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          covers.clear();
        } else if (static_cast<double>(held) * avgdl * kRowsPerToken >= by_index) {
          covers.clear();
        } else {
          // Every phrase is counted in these rows' text at once: their
          // scores are then known.
          RowCounter counter(db, *tokenizer);
          const std::size_t n = phrases.size();
          for (std::size_t p = 0; p < n; ++p)
            if (phrases[p].rows > 0) counter.add(p, phrases[p].terms);
          const std::size_t me = order[i];
          auto& found = phrases[me].hits;
          known.at.resize(walk.row_id.size(), -1);
          partial.resize(walk.row_id.size(), 0.0);
          std::vector<int> freq(n);
          std::vector<std::uint32_t> counted;
          std::vector<bool> present(n, false);
          for (const auto& [slot, hits] : phrases[covers.front()].hits) {
            if (in[slot] != covers.size()) continue;
            std::fill(freq.begin(), freq.end(), 0);
            if (!counter.count(walk.row_id[slot], walk.length[slot], [&](std::size_t p, int f) { freq[p] = f; }))
              return std::nullopt;
            if (freq[me] > 0) found.emplace_back(slot, freq[me]);
            if (known.has(slot)) continue;
            known.at[slot] = static_cast<std::int32_t>(known.freq.size() / n);
            known.freq.insert(known.freq.end(), freq.begin(), freq.end());
            counted.push_back(slot);
            for (std::size_t p = 0; p < n; ++p) present[p] = present[p] || freq[p] > 0;
          }
          // Exact scores need every phrase the rows hold counted: this
          // one's rows are all among them.
          if (phrases[me].uncounted) settle(phrases[me], static_cast<std::int64_t>(found.size()));
          for (std::size_t p = 0; p < n; ++p)
            if (present[p] && phrases[p].uncounted && !count_unread(phrases[p])) return std::nullopt;
          for (const auto slot : counted)
            partial[slot] =
                exact_score(phrases, phrase_of, known.row(slot, n), static_cast<double>(walk.length[slot]), avgdl);
        }
      }
    }
    auto& ph = phrases[order[i]];
    if (covers.empty()) {
      walk.hits = &ph.hits;
      st->reset();
      if (!st->bind(1, ph.text).ok() || sqlite3_bind_pointer(st->get(), 2, &walk, kWalkPointer, nullptr) != SQLITE_OK) {
        return std::nullopt;
      }
      if (auto row = st->step(); !row.ok() || walk.rc != SQLITE_OK) return std::nullopt;
    }
    ph.walked = true;
    if (!tokenizer) continue;
    // The counts and totals read before are the index's own.
    const auto got = static_cast<std::int64_t>(ph.hits.size());
    if (ph.uncounted) settle(ph, got);
    if (ph.at_least ? got < ph.rows : got != ph.rows) return std::nullopt;
    if (walk.have_totals &&
        (walk.rows != static_cast<sqlite3_int64>(rows) || walk.tokens != static_cast<sqlite3_int64>(tokens)))
      return std::nullopt;

    partial.resize(walk.row_id.size(), 0.0);
    for (const auto& [slot, hits] : ph.hits)
      if (!known.has(slot))
        partial[slot] +=
            ph.uses * phrase_share(ph.idf, static_cast<double>(hits), static_cast<double>(walk.length[slot]), avgdl);
    rest = std::max(0.0, rest - ph.in_rest);
    if (i + 1 == order.size() || partial.size() < keep) continue;

    // The k-th best partial score is a floor under the k-th best final
    // one; a row whose partial plus `rest` stays under it cannot be among
    // the best, nor can a row not seen once `rest` itself is under it. The
    // margin covers sums added in another order.
    scratch = partial;
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(keep - 1), scratch.end(),
                     std::greater<>());
    const double floor = scratch[keep - 1];
    double margin = 1e-9 * (floor + rest);
    if (!(rest < floor - margin)) {
      // Phrases not counted yet hold `rest` at the most they can add: when
      // the others alone would let the reading stop, they are counted.
      double counted_rest = rest;
      for (std::size_t j = i + 1; j < order.size(); ++j)
        if (phrases[order[j]].uncounted) counted_rest -= phrases[order[j]].in_rest;
      if (!(counted_rest < floor - margin)) continue;
    }
    // Stopping here: the phrases not counted yet are counted first, for
    // the exact scores and for a `rest` that leaves few rows to score.
    bool recounted = false;
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      auto& later = phrases[order[j]];
      if (!later.uncounted) continue;
      if (!count_unread(later)) return std::nullopt;
      recounted = true;
    }
    if (recounted) {
      margin = 1e-9 * (floor + rest);
      if (!(rest < floor - margin)) continue;
    }
    // A row counted from its text has its exact score, nothing to add.
    std::vector<std::uint32_t> candidates;
    const double rest_after_next = rest - phrases[order[i + 1]].in_rest;
    std::size_t unknown = 0, left_after_next = 0;  // about: the next phrase's rows gain their share
    for (std::uint32_t s = 0; s < partial.size(); ++s) {
      if (known.has(s)) {
        if (partial[s] >= floor - margin) candidates.push_back(s);
        continue;
      }
      if (partial[s] + rest >= floor - margin) {
        candidates.push_back(s);
        ++unknown;
      }
      if (partial[s] + rest_after_next >= floor - margin) ++left_after_next;
    }
    // Reading the next phrase costs its rows; it pays when it leaves enough
    // fewer rows to score from their text.
    if (static_cast<double>(unknown - std::min(unknown, left_after_next)) * avgdl * kRowsPerToken >
        static_cast<double>(phrases[order[i + 1]].rows))
      continue;
    return score_candidates(db, *tokenizer, walk, phrases, phrase_of, known, std::move(candidates), avgdl, keep);
  }
  walk.hits = nullptr;
  if (!walk.have_totals) return Ranked{};  // no row matched

  // bm25 adds the phrases' shares in phrase order, a phrase not in the row
  // adding zero: the same sums, phrase by phrase over the rows it is in.
  const double mean = static_cast<double>(walk.tokens) / static_cast<double>(walk.rows);
  std::vector<double> score(walk.row_id.size(), 0.0);
  for (const auto p : phrase_of) {
    const double idf = phrase_idf(walk.rows, static_cast<sqlite3_int64>(phrases[p].hits.size()));
    for (const auto& [slot, hits] : phrases[p].hits)
      score[slot] += phrase_share(idf, static_cast<double>(hits), static_cast<double>(walk.length[slot]), mean);
  }
  std::vector<std::uint32_t> all(score.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  return best(walk, std::move(all), score, keep);
}

}  // namespace tessaryn
