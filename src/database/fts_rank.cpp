#include "database/fts_rank.h"

#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <vector>

#include "database/sqlite_util.h"

namespace tessaryn {

namespace {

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
    if (rc == SQLITE_OK) {
      double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      owned->idf[static_cast<std::size_t>(i)] = idf;
    }
  }
  if (rc != SQLITE_OK) return rc;
  data = owned.release();
  rc = api->xSetAuxdata(fts, data, [](void* p) { delete static_cast<QueryData*>(p); });
  if (rc == SQLITE_OK) *out = data;
  return rc;
}

// bm25's own arithmetic in its own order, so that the scores are the same
// doubles and equal scores stay equal.
void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  const double k1 = 1.2;
  const double b = 0.75;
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
    Fts5PhraseIter it;
    int column = 0, offset = 0;
    double freq = 0.0;
    for (api->xPhraseFirst(fts, static_cast<int>(i), &it, &column, &offset); column >= 0;
         api->xPhraseNext(fts, &it, &column, &offset)) {
      freq += 1.0;
    }
    score += data->idf[i] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * d / data->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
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
  if (api->xCreateFunction(api, kFtsRankFunction, nullptr, rank, nullptr) != SQLITE_OK) return sql::error(db);
  return {};
}

}  // namespace tessaryn
