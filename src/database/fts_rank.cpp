#include "database/fts_rank.h"

#include <sqlite3.h>

#include <algorithm>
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

// The rows of the phrases read so far. Row ids index a table directly: they
// are the chunk ids, handed out in rising order.
struct Walk {
  bool have_totals = false;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  std::int64_t first_id = 0;
  std::vector<std::uint32_t> slot_of;  // row id - first_id -> slot + 1, 0 for none
  std::vector<std::int64_t> row_id;    // per slot
  std::vector<int> length;             // per slot: the row's tokens
  // The phrase being read: (slot, hits) in row id order.
  std::vector<std::pair<std::uint32_t, int>>* hits = nullptr;
};

// Called for each row of a query of one phrase: notes its hits, and the
// row's length the first time the row is seen.
void walk_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* walk = argc == 1 ? static_cast<Walk*>(sqlite3_value_pointer(argv[0], kWalkPointer)) : nullptr;
  if (walk == nullptr || walk->hits == nullptr) {
    sqlite3_result_error(ctx, "tessaryn_phrase_walk: no walk", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!walk->have_totals) {
    rc = api->xRowCount(fts, &walk->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &walk->tokens);
    walk->have_totals = rc == SQLITE_OK;
  }
  const std::int64_t id = api->xRowid(fts);
  if (rc == SQLITE_OK &&
      (id < walk->first_id || static_cast<std::uint64_t>(id - walk->first_id) >= walk->slot_of.size()))
    rc = SQLITE_RANGE;
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  auto& slot = walk->slot_of[static_cast<std::size_t>(id - walk->first_id)];
  if (slot == 0) {
    int tokens = 0;
    if ((rc = api->xColumnSize(fts, -1, &tokens)) != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    walk->row_id.push_back(id);
    walk->length.push_back(tokens);
    slot = static_cast<std::uint32_t>(walk->row_id.size());
  }
  walk->hits->emplace_back(slot - 1, phrase_hits(api, fts, 0));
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
      api->xCreateFunction(api, kWalkFunction, nullptr, walk_row, nullptr) != SQLITE_OK) {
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

std::optional<std::vector<std::pair<std::int64_t, double>>> rank_or_phrases(
    sqlite3* db, const std::vector<std::string_view>& phrases, std::int64_t limit) {
  // One snapshot for all the statements, as one statement would see.
  if (sqlite3_exec(db, "SAVEPOINT fts_rank", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
  struct Release {
    sqlite3* db;
    ~Release() { sqlite3_exec(db, "RELEASE fts_rank", nullptr, nullptr, nullptr); }
  } release{db};

  Walk walk;
  {
    auto ids = sql::Stmt::prepare(db, "SELECT (SELECT min(id) FROM chunks), (SELECT max(id) FROM chunks)");
    if (!ids.ok()) return std::nullopt;
    auto row = ids->step();
    if (!row.ok() || !*row) return std::nullopt;
    const auto first = ids->i64(0), last = ids->i64(1);
    if (!first || !last) return std::vector<std::pair<std::int64_t, double>>{};  // no chunks
    // A table of slots per id while that costs little beside the rows.
    const auto span = static_cast<std::uint64_t>(*last - *first) + 1;
    if (span > (std::uint64_t{1} << 23)) return std::nullopt;
    walk.first_id = *first;
    walk.slot_of.assign(static_cast<std::size_t>(span), 0);
  }

  auto st = sql::Stmt::prepare(
      db, std::string("SELECT ") + kWalkFunction + "(chunks_fts, ?2) FROM chunks_fts WHERE chunks_fts MATCH ?1");
  if (!st.ok()) return std::nullopt;
  // Each distinct phrase is read once; a repeated one counts again. The
  // tokenizer folds ASCII case, so "A*" and "a*" are one phrase.
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<std::vector<std::pair<std::uint32_t, int>>> lists;
  std::vector<std::size_t> list_of;
  for (const auto phrase : phrases) {
    std::string key(phrase);
    if (std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto [it, inserted] = seen.emplace(std::move(key), lists.size());
    list_of.push_back(it->second);
    if (!inserted) continue;
    lists.emplace_back();
    walk.hits = &lists.back();
    st->reset();
    if (!st->bind(1, phrase).ok() || sqlite3_bind_pointer(st->get(), 2, &walk, kWalkPointer, nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    while (true) {
      auto row = st->step();
      if (!row.ok()) return std::nullopt;
      if (!*row) break;
    }
  }
  walk.hits = nullptr;
  if (!walk.have_totals) return std::vector<std::pair<std::int64_t, double>>{};  // no row matched

  // bm25 adds the phrases' shares in phrase order, a phrase not in the row
  // adding zero: the same sums, phrase by phrase over the rows it is in.
  const double avgdl = static_cast<double>(walk.tokens) / static_cast<double>(walk.rows);
  std::vector<double> score(walk.row_id.size(), 0.0);
  for (const auto list : list_of) {
    const double idf = phrase_idf(walk.rows, static_cast<sqlite3_int64>(lists[list].size()));
    for (const auto& [slot, hits] : lists[list])
      score[slot] += phrase_share(idf, static_cast<double>(hits), static_cast<double>(walk.length[slot]), avgdl);
  }

  // ORDER BY score LIMIT k keeps equal scores in the order the rows came,
  // which is row id order.
  std::vector<std::uint32_t> order(score.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto keep = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0)), order.size()));
  auto better = [&](std::uint32_t a, std::uint32_t b) {
    const double ka = -1.0 * score[a], kb = -1.0 * score[b];
    if (ka != kb) return ka < kb;
    return walk.row_id[a] < walk.row_id[b];
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), better);
  std::vector<std::pair<std::int64_t, double>> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.emplace_back(walk.row_id[order[i]], -1.0 * score[order[i]]);
  return out;
}

}  // namespace tessaryn
