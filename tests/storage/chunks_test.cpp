// Chunk rows, vectors, full-text and nearest-neighbour searches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string_view>

#include "database/fts_rank.h"
#include "database/vector_scan.h"
#include "storage/store_test_util.h"

namespace tessaryn::testing {
namespace {

class Chunks : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
    doc = make_document("/data/a.txt");
    ASSERT_TRUE(db->insert_document(doc).ok());
  }

  std::vector<std::int64_t> add(const std::vector<std::string>& texts, int first_index = 0) {
    std::vector<Chunk> chunks;
    for (std::size_t i = 0; i < texts.size(); ++i)
      chunks.push_back(make_chunk(doc.id, first_index + static_cast<int>(i), texts[i]));
    auto ids = db->insert_chunks(chunks);
    EXPECT_TRUE(ids.ok()) << ids.error().to_string();
    return ids.ok() ? *ids : std::vector<std::int64_t>{};
  }

  TempDir dir;
  std::shared_ptr<Database> db;
  Document doc;
};

TEST_F(Chunks, InsertIsAllOrNothing) {
  EXPECT_TRUE(db->insert_chunks({})->empty());
  auto ids = add({"one", "two", "three"});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);

  // The same chunks again collide on (document_id, chunk_index).
  std::vector<Chunk> again = {make_chunk(doc.id, 5, "five"), make_chunk(doc.id, 0, "one")};
  auto dup = db->insert_chunks(again);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(),
            "Database error: UNIQUE constraint failed: chunks.document_id, chunks.chunk_index");
  EXPECT_EQ(db->get_chunks_for_document(doc.id)->size(), 3u);
  EXPECT_TRUE(db->search_fts("five", 5)->empty());

  auto missing = db->insert_chunks({make_chunk("no-such-doc", 0, "x")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Other);
  EXPECT_EQ(missing.error().message(), "Cannot insert chunks: document no-such-doc does not exist");

  // A later chunk naming a missing document fails on the foreign key.
  auto later = db->insert_chunks({make_chunk(doc.id, 9, "nine"), make_chunk("no-such-doc", 0, "x")});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(db->get_stats()->total_chunks, 3);
}

TEST_F(Chunks, RowsReadBackInEveryForm) {
  Chunk c = make_chunk(doc.id, 0, "media part");
  c.start_offset.reset();
  c.end_offset.reset();
  c.page_number = 3;
  c.timestamp_start = 1.25;
  c.timestamp_end = 9.0;
  c.metadata = {{"topics", {"a", "b"}}};
  Chunk bare = make_chunk(doc.id, 1, "plain part");
  auto ids = db->insert_chunks({c, bare});
  ASSERT_TRUE(ids.ok());

  auto got = db->get_chunk((*ids)[0]);
  ASSERT_TRUE(got.ok() && got->has_value());
  const Chunk& r = **got;
  EXPECT_EQ(r.id, (*ids)[0]);
  EXPECT_EQ(r.document_id, doc.id);
  EXPECT_EQ(r.content, "media part");
  EXPECT_EQ(r.token_count, c.token_count);
  EXPECT_FALSE(r.start_offset.has_value());
  EXPECT_EQ(r.page_number, 3);
  EXPECT_EQ(r.timestamp_start, 1.25);
  EXPECT_EQ(r.timestamp_end, 9.0);
  EXPECT_EQ(r.metadata, c.metadata);
  EXPECT_LT(utc_now() - r.created_at, std::chrono::minutes(1));
  EXPECT_FALSE(db->get_chunk(999999)->has_value());

  auto list = db->get_chunks_for_document(doc.id);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].start_offset, 100);
  EXPECT_TRUE(db->get_chunks_for_document("unknown")->empty());

  RawDb raw(dir / "tessaryn.db");
  // An integer timestamp reads as a float; bad metadata as {} with a warning.
  log::Capture cap;
  raw.exec("UPDATE chunks SET timestamp_start = 4, metadata = '{bad' WHERE id = " + std::to_string((*ids)[1]));
  auto second = db->get_chunk((*ids)[1])->value();
  EXPECT_EQ(second.timestamp_start, 4.0);
  EXPECT_EQ(second.metadata, nlohmann::json::object());
  EXPECT_EQ(
      count_lines(cap, "WARN tessaryn_lib::database::queries: Failed to parse chunk metadata, using empty object: "),
      1);

  // A page number beyond 32 bits fails the single read and is skipped in lists.
  raw.exec("UPDATE chunks SET page_number = 5000000000 WHERE id = " + std::to_string((*ids)[0]));
  EXPECT_FALSE(db->get_chunk((*ids)[0]).ok());
  EXPECT_EQ(db->get_chunks_for_document(doc.id)->size(), 1u);
  EXPECT_EQ(db->get_chunks_by_ids(*ids)->size(), 1u);
}

TEST_F(Chunks, ByIdsReturnsTheExistingOnesOnce) {
  auto ids = add({"a", "b", "c"});
  EXPECT_TRUE(db->get_chunks_by_ids({})->empty());
  auto got = db->get_chunks_by_ids({ids[2], 424242, ids[0], ids[2]});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  std::set<std::int64_t> seen;
  for (const auto& c : *got) seen.insert(c.id);
  EXPECT_EQ(seen, (std::set<std::int64_t>{ids[0], ids[2]}));
}

TEST_F(Chunks, FullTextSearchRanksAndBounds) {
  auto ids = add({"the cat sat on the mat", "cats and more cats chasing cats", "a dog running", "dogs run far", "cat",
                  "nothing here"});
  auto hits = db->search_fts("cat", 3);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 3u);
  for (std::size_t i = 0; i < hits->size(); ++i) {
    EXPECT_GT((*hits)[i].second, 0);
    if (i > 0) {
      EXPECT_LE((*hits)[i].second, (*hits)[i - 1].second);
    }
  }
  // Porter stemming: "running" and "run" meet.
  auto run = db->search_fts("running", 10);
  ASSERT_EQ(run->size(), 2u);

  EXPECT_TRUE(db->search_fts("cat", 0)->empty());
  EXPECT_TRUE(db->search_fts("cat", -1)->empty());  // not "no limit"
  EXPECT_EQ(db->search_fts("cat", std::numeric_limits<std::int64_t>::max())->size(), 3u);

  // Malformed query text: an empty list, the cause logged.
  log::Capture cap;
  for (const char* bad : {"\"unterminated", "AND OR", "cat)"}) {
    auto r = db->search_fts(bad, 5);
    ASSERT_TRUE(r.ok()) << bad;
    EXPECT_TRUE(r->empty()) << bad;
  }
  EXPECT_EQ(count_lines(cap, "WARN tessaryn_lib::database::queries: Reading rows stopped early: "), 3);

  // An edited chunk is found by its new words only.
  RawDb raw(dir / "tessaryn.db");
  ASSERT_EQ(raw.exec("UPDATE chunks SET content = 'giraffe' WHERE id = " + std::to_string(ids[5])), "");
  EXPECT_EQ(db->search_fts("giraffe", 5)->size(), 1u);
  EXPECT_TRUE(db->search_fts("nothing", 5)->empty());
  EXPECT_EQ(raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"), "");
}

// SQLite's own bm25 order of a MATCH text, on another connection: what the
// store's ranking must give, (rowid, score) best first.
std::vector<ScoredChunkId> plain_bm25(RawDb& raw, const std::string& query, int limit) {
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT rowid, bm25(chunks_fts) AS score FROM chunks_fts WHERE chunks_fts MATCH ? ORDER BY score LIMIT ?";
  if (sqlite3_prepare_v2(raw.get(), sql, -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(raw.get());
    return {};
  }
  sqlite3_bind_text(st, 1, query.c_str(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 2, limit);
  std::vector<ScoredChunkId> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(sqlite3_column_int64(st, 0), -sqlite3_column_double(st, 1));
  sqlite3_finalize(st);
  return out;
}

// The store's ranking gives bm25's own scores, double for double, in bm25's
// order: prefix terms, phrases, repeated and absent words, many ORed terms,
// equal scores cut at the limit (kept in row order), and forms other than
// phrases joined by OR.
TEST_F(Chunks, FullTextScoresAreBm25s) {
  add({"the cat sat on the mat", "cats and more cats chasing cats", "a dog running after the cat", "dogs run far",
       "cat", "the the the cat mat", "nothing here at all", "catalogue of cathedrals and catapults", "tied dog",
       "tied dog", "tied dog", "tied dog"});
  RawDb raw(dir / "tessaryn.db");
  const struct {
    std::string query;
    int limit;
  } cases[] = {{"cat", 100},
               {"cat*", 100},
               {"\"the cat\" OR the* OR cat*", 100},
               {"\"sat on\" OR dog* OR run*", 100},
               {"cat* OR cat* OR the", 100},
               {"Cat* OR cat* OR CAT* OR \"The cat\"", 100},
               {"zebra OR cat", 100},
               {"a* OR c* OR d* OR m* OR n* OR o* OR r* OR s* OR t*", 100},
               {"tied OR dog*", 2},
               {"tied OR dog* OR zebra", 5},
               {"\",\"* OR cat", 100},
               {"cat* NOT mat", 100},
               {"dog* AND tied", 3}};
  for (const auto& c : cases) {
    const auto want = plain_bm25(raw, c.query, c.limit);
    ASSERT_FALSE(want.empty()) << c.query;
    auto got = db->search_fts(c.query, c.limit);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want) << c.query;
  }
}

// Questions as the retriever asks them (the whole text as a phrase, then
// each word as a prefix), on a few thousand chunks of words of very unequal
// frequency that share prefixes, with chunks repeated so that scores tie at
// the cut: the store's ranking, which stops reading common words once they
// cannot change the best rows, gives SQLite's own bm25 rows, order and
// scores. Writes between questions, from the store and from another
// connection, change the counts it keeps.
TEST_F(Chunks, RankingOfManyQuestionsIsBm25s) {
  std::mt19937 rng(7);
  std::vector<std::string> words = {"a", "an", "and", "the", "then", "to", "of", "off", "offer", "on"};
  const char* syllables[] = {"ka", "lo", "mi", "ren", "sa", "tor", "vi", "del"};
  while (words.size() < 600) {
    std::string w;
    for (int s = 0, n = 1 + static_cast<int>(rng() % 3); s < n; ++s) w += syllables[rng() % std::size(syllables)];
    words.push_back(w);
  }
  // Low indices far more common.
  auto word = [&] {
    const double u = static_cast<double>(rng()) / 4294967296.0;
    return words[static_cast<std::size_t>(u * u * u * u * static_cast<double>(words.size() - 1))];
  };
  std::vector<std::string> texts;
  while (texts.size() < 2000) {
    if (!texts.empty() && rng() % 8 == 0) {
      texts.push_back(texts[rng() % texts.size()]);
      continue;
    }
    std::string t;
    for (int w = 0, n = 5 + static_cast<int>(rng() % 120); w < n; ++w) t += (w ? " " : "") + word();
    texts.push_back(std::move(t));
  }
  add(texts);
  RawDb raw(dir / "tessaryn.db");

  auto question = [&](int n) {
    std::vector<std::string> q;
    for (int i = 0; i < n; ++i) q.push_back(rng() % 5 == 0 && !q.empty() ? q[rng() % q.size()] : word());
    std::string phrase, out;
    for (const auto& w : q) phrase += (phrase.empty() ? "" : " ") + w;
    if (n > 1) out = "\"" + phrase + "\"";
    for (const auto& w : q) out += (out.empty() ? "" : " OR ") + w + (rng() % 6 == 0 ? "" : "*");
    return out;
  };
  int next_index = static_cast<int>(texts.size());
  for (int round = 0; round < 100; ++round) {
    const int sizes[] = {1, 2, 3, 5, 10, 20, 40, 64};
    const std::string q = question(sizes[rng() % std::size(sizes)]);
    const int limit = 1 + static_cast<int>(rng() % 60);
    for (int ask = 0; ask < 2; ++ask) {
      const auto want = plain_bm25(raw, q, limit);
      auto got = db->search_fts(q, limit);
      ASSERT_TRUE(got.ok()) << q;
      ASSERT_EQ(*got, want) << q << " limit " << limit << (ask ? " after a write" : "");
      // The same question after a write: its words' rows have changed.
      if (round % 4 == 1) {
        add({q.substr(0, 200), q.substr(0, 50)}, next_index);
        next_index += 2;
      } else if (round % 4 == 3) {
        ASSERT_EQ(raw.exec("DELETE FROM chunks WHERE id IN (SELECT id FROM chunks WHERE id % 53 = " +
                           std::to_string(round % 53) + " LIMIT 3)"),
                  "");
      }
    }
  }
  // Phrases of common words beside a rare one, which the ranking may stop
  // before reading; a phrase holding a word in no row; and rows that hold
  // two phrases of the same rare words.
  add({"zorblat quenfix zorblat", "quenfix zorblat"}, next_index);
  for (const std::string& q : std::vector<std::string>{
           "\"zorblat quenfix\" OR \"quenfix zorblat\" OR zorblat* OR quenfix* OR the*",
           "\"the a\" OR the* OR a* OR " + words[599], "\"of the\" OR of OR the* OR " + words[598] + "*",
           "\"a the an\" OR a* OR the* OR an* OR " + words[597], "\"zebra the\" OR zebra OR the*",
           "\"" + words[590] + " " + words[591] + "\" OR \"" + words[591] + " " + words[590] + "\" OR " + words[590] +
               "* OR " + words[591] + "* OR the*"}) {
    for (const int limit : {1, 5, 40}) {
      const auto want = plain_bm25(raw, q, limit);
      auto got = db->search_fts(q, limit);
      ASSERT_TRUE(got.ok()) << q;
      ASSERT_EQ(*got, want) << q << " limit " << limit;
    }
  }
}

// Only phrases joined by OR are ranked phrase by phrase; anything else goes
// to the plain statement.
TEST(FullTextPhrases, OnlyPhrasesJoinedByOr) {
  using List = std::vector<std::string_view>;
  EXPECT_EQ(or_phrases("cat"), List{"cat"});
  EXPECT_EQ(or_phrases("\"the cat\" OR the* OR cat"), (List{"\"the cat\"", "the*", "cat"}));
  EXPECT_EQ(or_phrases("\"don't\"* OR \",\"* OR caf\xc3\xa9*"), (List{"\"don't\"*", "\",\"*", "caf\xc3\xa9*"}));
  for (const char* other : {"", "cat AND dog", "cat NOT dog", "cat dog", "cat  OR dog", "cat OR", "OR cat",
                            "\"a\"\"b\"", "\"open", "NEAR(a b)", "NEAR", "content:cat", "cat)", "-cat", "^cat"}) {
    EXPECT_FALSE(or_phrases(other).has_value()) << other;
  }
}

TEST_F(Chunks, VectorsAndNearestNeighbours) {
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back("chunk " + std::to_string(i));
  auto ids = add(texts);
  std::vector<std::vector<float>> vecs;
  for (unsigned i = 0; i < ids.size(); ++i) vecs.push_back(make_vector(i));
  ASSERT_TRUE(db->insert_embeddings(ids, vecs).ok());
  EXPECT_TRUE(db->insert_embeddings({}, {}).ok());

  auto mismatch = db->insert_embeddings({ids[0], ids[1]}, {vecs[0]});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "Mismatched chunk_ids and embeddings length");
  // A second vector for a chunk, or a wrong length, is the table's error; nothing of the call stays.
  Document other = make_document("/data/b.txt");
  ASSERT_TRUE(db->insert_document(other).ok());
  auto extra = db->insert_chunks({make_chunk(other.id, 0, "x")});
  EXPECT_FALSE(db->insert_embeddings({(*extra)[0], ids[0]}, {vecs[1], vecs[1]}).ok());
  EXPECT_FALSE(db->insert_embeddings({(*extra)[0]}, {std::vector<float>(10, 1.0f)}).ok());
  EXPECT_TRUE(db->find_similar_chunks((*extra)[0], 3)->empty());

  // Vectors only for chunks that exist: an unknown id fails the whole call
  // inside its transaction, the valid pairs before it included.
  auto orphan = db->insert_embeddings({(*extra)[0], ids.back() + 1000}, {vecs[1], vecs[2]});
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().to_string(),
            "Cannot insert embeddings: chunk " + std::to_string(ids.back() + 1000) + " does not exist");
  EXPECT_TRUE(db->find_similar_chunks((*extra)[0], 3)->empty());

  // Cosine distance of two stored vectors: 0 for the same one, none without a vector.
  EXPECT_NEAR(db->vector_cosine_distance(ids[2], ids[2])->value(), 0.0, 1e-6);
  const double cosine = 1.0 - db->vector_cosine_distance(ids[2], ids[3])->value();
  double dot = 0;
  for (std::size_t i = 0; i < kEmbeddingDimensions; ++i) dot += double(vecs[2][i]) * vecs[3][i];
  EXPECT_NEAR(cosine, dot, 1e-5);
  EXPECT_FALSE(db->vector_cosine_distance(ids[2], (*extra)[0])->has_value());

  auto near = db->vector_search(vecs[6], 3);
  ASSERT_TRUE(near.ok());
  ASSERT_EQ(near->size(), 3u);
  EXPECT_EQ((*near)[0].first, ids[6]);
  EXPECT_NEAR((*near)[0].second, 0.0, 1e-5);
  EXPECT_LE((*near)[1].second, (*near)[2].second);

  auto similar = db->find_similar_chunks(ids[6], 4);
  ASSERT_TRUE(similar.ok());
  EXPECT_EQ(similar->size(), 3u);
  for (const auto& [id, dist] : *similar) EXPECT_NE(id, ids[6]);

  // k from callers: nothing for k <= 0, capped rather than refused when huge.
  EXPECT_TRUE(db->vector_search(vecs[0], 0)->empty());
  EXPECT_TRUE(db->vector_search(vecs[0], -5)->empty());
  EXPECT_EQ(db->vector_search(vecs[0], std::numeric_limits<std::int64_t>::max())->size(), 8u);
  EXPECT_EQ(db->vector_search(vecs[0], kMaxVectorK)->size(), 8u);
  EXPECT_EQ(db->find_similar_chunks(ids[0], std::int64_t{1} << 40)->size(), 7u);

  // After the document goes, neither search returns its chunks.
  ASSERT_TRUE(db->delete_document(doc.id).ok());
  EXPECT_TRUE(db->vector_search(vecs[6], 10)->empty());
  EXPECT_TRUE(db->search_fts("chunk", 10)->empty());
  EXPECT_TRUE(db->find_similar_chunks(ids[6], 4)->empty());
}

// The vector table's own answer: its MATCH, on a second connection.
std::vector<ScoredChunkId> table_match(RawDb& raw, const std::vector<float>& query, std::int64_t k) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw.get(),
                               "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? "
                               "ORDER BY distance",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(st, 1, query.data(), static_cast<int>(query.size() * sizeof(float)), SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, k);
  std::vector<ScoredChunkId> out;
  // A distance that is no number comes back as NULL, a row the store leaves out.
  while (sqlite3_step(st) == SQLITE_ROW)
    if (sqlite3_column_type(st, 1) != SQLITE_NULL)
      out.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1));
  sqlite3_finalize(st);
  return out;
}

// Stores a vector behind the store's back, as an older version of it did
// without looking at the values.
void store_raw_vector(RawDb& raw, std::int64_t chunk_id, const std::vector<float>& v) {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?, vec_f32(?))", -1, &st,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(st, 1, chunk_id);
  sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw.get());
  sqlite3_finalize(st);
}

// The store's search and each width of its pass against the table's MATCH.
void expect_search_is_match(Database& db, RawDb& raw, const std::vector<float>& query, std::int64_t k,
                            const std::string& what) {
  const auto want = table_match(raw, query, std::min(k, kMaxVectorK));
  auto got = db.vector_search(query, k);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, want) << what << ", k " << k;
  for (std::size_t rows : {8u, 4u, 2u}) {
    auto pass =
        vec_scan::nearest(raw.get(), {&query, 1}, static_cast<std::size_t>(std::min(k, kMaxVectorK)), false, rows);
    ASSERT_TRUE(pass.ok() && pass->has_value());
    std::vector<ScoredChunkId> listed;
    for (const auto& n : (**pass)[0]) listed.emplace_back(n.id, n.distance);
    EXPECT_EQ(listed, want) << what << ", k " << k << ", " << rows << " rows at once";
  }
}

// A vector holding a NaN or an infinity (a number beyond a float's range in
// a service's answer) is refused, with the whole call. One that an older
// version stored anyway takes nobody's place: a distance that is no number
// is never a neighbour, and the others keep the table's order wherever that
// vector lies.
TEST_F(Chunks, VectorsThatAreNotFinite) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back("chunk " + std::to_string(i));
  auto ids = add(texts);
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    auto v = make_vector(3);
    v[100] = bad;
    auto refused = db->insert_embeddings({ids[0], ids[1]}, {make_vector(0), v});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().to_string(),
              "Cannot insert embeddings: the vector of chunk " + std::to_string(ids[1]) + " is not finite");
  }
  RawDb raw(dir / "tessaryn.db");
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vec_chunks"), 0);

  // Early, middle and late rows holding a NaN, one all NaN, and one an
  // infinity (infinitely far, so last). Not the first slot: the table's
  // own search puts a NaN there first of all.
  const std::set<std::size_t> nan_rows = {5, 500, 995, 997};
  ASSERT_EQ(raw.exec("BEGIN"), "");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto v = make_vector(static_cast<unsigned>(i));
    if (nan_rows.contains(i)) v[i % kEmbeddingDimensions] = std::nanf("");
    if (i == 997) std::fill(v.begin(), v.end(), std::nanf(""));
    if (i == 700) v[0] = std::numeric_limits<float>::infinity();
    store_raw_vector(raw, ids[i], v);
  }
  ASSERT_EQ(raw.exec("COMMIT"), "");
  const std::vector<std::vector<float>> queries = {make_vector(5), make_vector(500), make_vector(4242)};
  for (std::int64_t k : {1, 10, 40, 5000}) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      expect_search_is_match(*db, raw, queries[q], k, "query " + std::to_string(q));
      const auto found = db->vector_search(queries[q], k);
      for (const auto& [id, distance] : *found) EXPECT_FALSE(std::isnan(distance)) << id;
      if (k == 5000) {
        EXPECT_EQ(found->size(), ids.size() - nan_rows.size());
        EXPECT_EQ(found->back().first, ids[700]);
      }
    }
  }
  // No neighbours for a query that is no vector, nor for a stored vector
  // whose every distance is no number.
  auto nan_query = make_vector(1);
  nan_query[0] = std::nanf("");
  EXPECT_TRUE(db->vector_search(nan_query, 10)->empty());
  // Similar chunks: the source's MATCH without itself and without the
  // infinite vector, whose cosine the table's function gives as NULL.
  auto each = db->find_similar_chunks_each(std::vector<std::int64_t>{ids[997], ids[1]}, 5000);
  ASSERT_TRUE(each.ok());
  EXPECT_TRUE((*each)[0].empty());
  EXPECT_FALSE(db->vector_cosine_distance(ids[1], ids[700])->has_value());
  auto want = table_match(raw, make_vector(1), kMaxVectorK);
  std::erase_if(want, [&](const ScoredChunkId& h) { return h.first == ids[1] || h.first == ids[700]; });
  std::vector<ScoredChunkId> listed;
  for (const auto& n : (*each)[1]) {
    listed.emplace_back(n.id, n.distance);
    EXPECT_EQ(n.cosine_distance, db->vector_cosine_distance(ids[1], n.id)->value_or(-1)) << n.id;
  }
  EXPECT_EQ(listed, want);
}

// Several storage blocks (1,024 slots each) with repeated vectors within and
// across blocks (equal distances: the order of ties shows), slots freed by
// deleted chunks, a later document's vectors and a chunk with no vector.
class Neighbours : public Chunks {
 protected:
  void SetUp() override {
    Chunks::SetUp();
    raw_ = std::make_unique<RawDb>(dir / "tessaryn.db");
    RawDb& raw = *raw_;
    std::vector<std::string> texts;
    std::vector<std::vector<float>> vecs;
    for (int i = 0; i < 2300; ++i) {
      texts.push_back("chunk " + std::to_string(i));
      vecs.push_back(make_vector(i % 97 == 0 ? 0u : static_cast<unsigned>(i % 400 == 1 ? 1 : i)));
    }
    ids = add(texts);
    ASSERT_TRUE(db->insert_embeddings(ids, vecs).ok());
    ASSERT_EQ(raw.exec("DELETE FROM vec_chunks WHERE chunk_id % 13 = 0"), "");
    Document other = make_document("/data/b.txt");
    ASSERT_TRUE(db->insert_document(other).ok());
    auto more = db->insert_chunks({make_chunk(other.id, 0, "again"), make_chunk(other.id, 1, "no vector")});
    ASSERT_TRUE(more.ok());
    more_ids = *more;
    ASSERT_TRUE(db->insert_embeddings({more_ids[0]}, {make_vector(0)}).ok());
    ASSERT_GE(raw.count("SELECT COUNT(*) FROM vec_chunks_chunks"), 3);
  }
  std::optional<std::vector<float>> stored(std::int64_t chunk_id) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_->get(), "SELECT embedding FROM vec_chunks WHERE chunk_id = ?", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, chunk_id);
    std::optional<std::vector<float>> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      out.emplace(kEmbeddingDimensions);
      EXPECT_EQ(sqlite3_column_bytes(st, 0), static_cast<int>(kEmbeddingDimensions * sizeof(float)));
      std::memcpy(out->data(), sqlite3_column_blob(st, 0), kEmbeddingDimensions * sizeof(float));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::unique_ptr<RawDb> raw_;
  std::vector<std::int64_t> ids, more_ids;
};

// The store's search is the table's MATCH, ids, distances and ties, with
// every width of the pass (8 rows at once where the processor has AVX2, 4,
// and 2); k beyond the table's cap is capped.
TEST_F(Neighbours, SearchIsTheTablesMatch) {
  RawDb& raw = *raw_;
  const std::vector<std::vector<float>> queries = {make_vector(0), make_vector(1), make_vector(1500),
                                                   make_vector(99999)};
  for (std::int64_t k : {1, 10, 40, 5000}) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      ASSERT_FALSE(table_match(raw, queries[q], std::min(k, kMaxVectorK)).empty());
      expect_search_is_match(*db, raw, queries[q], k, "query " + std::to_string(q));
    }
  }
  // A query of another width is the table's to refuse: nothing is found.
  EXPECT_TRUE(db->vector_search(std::vector<float>(10, 0.5f), 5)->empty());
}

// The neighbours of several chunks from one pass are each chunk's own MATCH
// without itself, each with the table's cosine distance to its source.
TEST_F(Neighbours, SimilarChunksOfSeveralAreEachChunksOwn) {
  RawDb& raw = *raw_;
  const std::vector<std::int64_t> sources = {ids[0], ids[1], ids[1500], more_ids[1], more_ids[0], ids[12], ids[25]};
  for (std::int64_t k : {1, 10, 40, 5000}) {
    auto each = db->find_similar_chunks_each(sources, k);
    ASSERT_TRUE(each.ok()) << each.error().to_string();
    ASSERT_EQ(each->size(), sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
      // A chunk with no vector (one never had one, some were deleted) has no neighbours.
      std::vector<ScoredChunkId> want;
      if (auto v = stored(sources[s])) {
        want = table_match(raw, *v, std::min(k, kMaxVectorK));
        std::erase_if(want, [&](const ScoredChunkId& h) { return h.first == sources[s]; });
      }
      std::vector<ScoredChunkId> listed;
      for (const auto& n : (*each)[s]) {
        listed.emplace_back(n.id, n.distance);
        auto cosine = db->vector_cosine_distance(sources[s], n.id);
        ASSERT_TRUE(cosine.ok() && cosine->has_value());
        EXPECT_EQ(n.cosine_distance, **cosine) << "source " << s << ", neighbour " << n.id;
      }
      EXPECT_EQ(listed, want) << "source " << s << ", k " << k;
      auto alone = db->find_similar_chunks(sources[s], k);
      ASSERT_TRUE(alone.ok());
      EXPECT_EQ(*alone, want);
    }
  }
  EXPECT_TRUE((*db->find_similar_chunks_each(sources, 0))[0].empty());
  EXPECT_TRUE(db->find_similar_chunks_each({}, 10)->empty());
}

// A vector table declared otherwise than the store declares it (another
// distance, another spelling) is not read behind its back: the store's
// searches are its MATCH.
TEST(VectorTableDeclaredOtherwise, SearchesAreItsMatch) {
  for (const std::string columns : {"chunk_id INTEGER PRIMARY KEY, embedding FLOAT[768] distance_metric=cosine",
                                    "chunk_id INTEGER PRIMARY KEY, embedding FLOAT[768] distance_metric=l1",
                                    "chunk_id INTEGER PRIMARY KEY, embedding float[768]"}) {
    SCOPED_TRACE(columns);
    TempDir dir;
    std::ofstream(dir / "tessaryn.db").close();
    {
      RawDb before(dir / "tessaryn.db");
      ASSERT_EQ(before.exec("CREATE VIRTUAL TABLE vec_chunks USING vec0(" + columns + ")"), "");
    }
    auto db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
    const Document doc = make_document("/data/a.txt");
    ASSERT_TRUE(db->insert_document(doc).ok());
    std::vector<Chunk> chunks;
    std::vector<std::vector<float>> vecs;
    for (int i = 0; i < 300; ++i) {
      chunks.push_back(make_chunk(doc.id, i, "chunk " + std::to_string(i)));
      vecs.push_back(make_vector(i % 50 == 0 ? 0u : static_cast<unsigned>(i)));
    }
    auto ids = db->insert_chunks(chunks);
    ASSERT_TRUE(ids.ok());
    ASSERT_TRUE(db->insert_embeddings(*ids, vecs).ok());
    RawDb raw(dir / "tessaryn.db");

    const std::vector<float> query = make_vector(7);
    auto pass = vec_scan::nearest(raw.get(), {&query, 1}, 10, false);
    ASSERT_TRUE(pass.ok());
    EXPECT_FALSE(pass->has_value());
    for (const auto& q : {query, make_vector(0), make_vector(5000)}) {
      for (std::int64_t k : {1, 10, 400}) {
        auto got = db->vector_search(q, k);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, table_match(raw, q, k)) << "k " << k;
      }
    }
    const std::size_t at[] = {0, 7, 299};
    std::vector<std::int64_t> sources;
    for (const std::size_t i : at) sources.push_back((*ids)[i]);
    auto each = db->find_similar_chunks_each(sources, 10);
    ASSERT_TRUE(each.ok()) << each.error().to_string();
    for (std::size_t s = 0; s < sources.size(); ++s) {
      auto want = table_match(raw, vecs[at[s]], 10);
      std::erase_if(want, [&](const ScoredChunkId& h) { return h.first == sources[s]; });
      std::vector<ScoredChunkId> listed;
      for (const auto& n : (*each)[s]) {
        listed.emplace_back(n.id, n.distance);
        EXPECT_EQ(n.cosine_distance, db->vector_cosine_distance(sources[s], n.id)->value());
      }
      EXPECT_EQ(listed, want) << "source " << s;
    }
  }
}

}  // namespace
}  // namespace tessaryn::testing
