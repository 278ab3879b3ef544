// The model service going away in the real program: stopped for a while
// during an import, down past what an import waits, failing while waiting
// chunks get their vectors, and refusing the key; and the store held by
// another program while waiting chunks get their vectors; and a store that
// refuses a file added from the page for good. Its waits run twenty
// times faster (TESSARYN_WAIT_SCALE, honoured under automation).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/page_test.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using e2e::xpath_string;
using tessaryn::testing::FakeGemini;
using tessaryn::testing::RecordedRequest;
using tessaryn::testing::ScriptedResponse;

namespace {

struct World {
  FakeGemini model;
  e2e::Session session;
};

World* d = nullptr;

class OutageE2E : public e2e::PageTest {
 protected:
  static void SetUpTestSuite() {
    d = new World;
    session = &d->session;
    e2e::SessionOptions options;
    options.api_key = "AIzaOutage-e2e-key-1357";
    options.extra_env = {"TESSARYN_API_BASE_URL=" + d->model.base_url(), "TESSARYN_WAIT_SCALE=20"};
    options.accessibility = true;  // a file is chosen in its dialog
    d->session.start(options);
  }
  static void TearDownTestSuite() {
    d->session.stop(::testing::UnitTest::GetInstance()->failed_test_count() > 0);
    delete d;
    d = nullptr;
    session = nullptr;
  }
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(d->model.start());
    d->model.reset();
  }

  fs::path note(const std::string& name, const std::string& text) {
    const fs::path p = d->session.dir / "work" / name;
    std::ofstream(p) << text;
    return p;
  }

  // How many of a document's chunks have a vector, and how many it has, read
  // from the program's store beside it.
  std::pair<long long, long long> vectors_and_chunks(const std::string& id) {
    const fs::path store = d->session.dir / "data" / "com.tessaryn.app" / "tessaryn.db";
    sqlite3* db = nullptr;
    std::pair<long long, long long> out{-1, -1};
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
      const fs::path vec0 = d->session.bin / "resources" / "vec0.so";
      if (sqlite3_load_extension(db, vec0.c_str(), nullptr, nullptr) == SQLITE_OK) {
        const std::string chunks = "(SELECT id FROM chunks WHERE document_id = ?)";
        out = {count(db, "SELECT count(*) FROM vec_chunks WHERE chunk_id IN " + chunks, id),
               count(db, "SELECT count(*) FROM chunks WHERE document_id = ?", id)};
      }
    }
    sqlite3_close_v2(db);
    return out;
  }
  static long long count(sqlite3* db, const std::string& sql, const std::string& param) {
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  std::size_t log_count(const std::string& line) {
    const std::string log = e2e::read_text(d->session.app_log);
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  json document(const std::string& id) {
    for (const auto& doc : call("get_documents"))
      if (doc.value("id", "") == id) return doc;
    return nullptr;
  }
  std::string row(const std::string& id) { return "//aside//div[@data-document-id=" + xpath_string(id) + "]"; }
};

// (a) The service stops during an import and comes back within the wait:
// the document completes with its vectors, not failed.
TEST_F(OutageE2E, AServiceStoppedDuringAnImportIsWaitedFor) {
  const std::string retry_line = "Embedding request failed, trying again";
  const std::size_t before = log_count(retry_line);
  d->model.stop();
  std::thread back([&] {
    // Back once the program has met the outage twice.
    e2e::wait_until([&] { return log_count(retry_line) >= before + 2; }, 60s);
    d->model.start();
  });
  json doc =
      call("ingest_file", {{"path", note("heron.md", "# Heron\n\nThe grey heron waits at the weir at dawn.\n")}});
  back.join();
  ASSERT_EQ(doc["status"], "completed") << doc;
  EXPECT_EQ(doc["embeddings_pending"], false);
  const auto [vectors, chunks] = vectors_and_chunks(doc["id"]);
  EXPECT_GT(chunks, 0);
  EXPECT_EQ(vectors, chunks);
  EXPECT_GE(log_count(retry_line), before + 2);
}

// (b) Still down when the import stops waiting: the document is kept,
// completed and waiting for its vectors, and gets them once the service is back.
TEST_F(OutageE2E, AServiceDownPastTheWaitLeavesTheDocumentWaitingThenEmbedsIt) {
  d->model.set_handler("batchEmbedContents",
                       [](const RecordedRequest&) { return ScriptedResponse::json("down", 503); });
  json doc = call("ingest_file", {{"path", note("otter.md", "# Otter\n\nAn otter slides down the muddy bank.\n")}});
  ASSERT_EQ(doc["status"], "completed") << doc;
  EXPECT_EQ(doc["embeddings_pending"], true);
  const std::string id = doc["id"];
  const std::string mark = row(id) + "//*[@data-testid='embeddings-pending']";
  EXPECT_FALSE(el(mark, 20s).empty()) << "the document is not shown as waiting for its vectors";
  EXPECT_FALSE(present(row(id) + "//*[@data-testid='document-error']"));
  shot("outage-waiting-for-vectors");

  d->model.set_handler("batchEmbedContents", FakeGemini::default_embed);
  const auto chunks = vectors_and_chunks(id).second;
  EXPECT_TRUE(e2e::wait_until([&] { return vectors_and_chunks(id) == std::pair(chunks, chunks); }, 60s))
      << vectors_and_chunks(id).first << " of " << chunks << " chunks have vectors";
  EXPECT_EQ(document(id)["embeddings_pending"], false);
  EXPECT_EQ(document(id)["status"], "completed");
}

// (c) Chunks stored before the key; the key is saved while the service
// answers 500, then 429 with Retry-After: the vectors come once it recovers.
TEST_F(OutageE2E, WaitingChunksGetTheirVectorsWhenTheServiceRecoversAfterTheKeyIsSaved) {
  ASSERT_EQ(call("clear_api_key"), nullptr);
  json doc = call("ingest_file", {{"path", note("newt.md", "# Newt\n\nA newt crosses the lane after the rain.\n")}});
  ASSERT_EQ(doc["status"], "completed") << doc;
  ASSERT_EQ(doc["embeddings_pending"], true);
  const std::string id = doc["id"];
  for (int i = 0; i < 3; ++i) d->model.push("batchEmbedContents", ScriptedResponse::error(500, "internal"));
  auto limited = ScriptedResponse::error(429, "quota");
  limited.headers.push_back({"Retry-After", "2"});
  d->model.push("batchEmbedContents", limited);
  call("validate_api_key", {{"apiKey", "AIzaOutage-e2e-key-1357"}});
  const auto chunks = vectors_and_chunks(id).second;
  EXPECT_TRUE(e2e::wait_until([&] { return vectors_and_chunks(id) == std::pair(chunks, chunks); }, 60s))
      << vectors_and_chunks(id).first << " of " << chunks << " chunks have vectors";
  std::size_t asked = 0;
  for (const auto& r : d->model.requests("batchEmbedContents"))
    asked += r.body.find("A newt crosses") != std::string::npos;
  EXPECT_EQ(asked, 5u);
  EXPECT_EQ(document(id)["embeddings_pending"], false);
}

// (d) A refused key fails the document at once, and its row says why.
TEST_F(OutageE2E, ARefusedKeyFailsTheDocumentAndItsRowSaysWhy) {
  d->model.set_handler("batchEmbedContents",
                       [](const RecordedRequest&) { return ScriptedResponse::error(401, "API key not valid"); });
  const fs::path file = note("toad.md", "# Toad\n\nA toad sits under the flowerpot all summer.\n");
  json answer = wd().invoke("ingest_file", {{"path", file.string()}});
  ASSERT_EQ(answer["ok"], false) << answer;
  const std::string error = answer.value("error", "");
  EXPECT_EQ(error.rfind("Embedding error: Batch API error 401 Unauthorized", 0), 0u) << error;
  EXPECT_EQ(d->model.requests("batchEmbedContents").size(), 1u);
  std::string id;
  for (const auto& doc : call("get_documents"))
    if (doc.value("file_path", "") == file.string()) id = doc.value("id", "");
  ASSERT_FALSE(id.empty());
  const std::string line = row(id) + "//*[@data-testid='document-error']";
  // The library reads its rows again every 30 s.
  ASSERT_FALSE(el(line, 40s).empty()) << "the failed row does not say why";
  // The row may be drawn again meanwhile (the failure's own reload), and
  // an element read from the row before is then gone.
  EXPECT_TRUE(e2e::wait_until([&] { return wd().property(el(line), "textContent") == error; }, 10s))
      << wd().property(el(line), "textContent");
  EXPECT_EQ(wd().property(el(row(id)), "title"), "toad.md");
  shot("outage-refused-key");
}

// (e) Chunks waiting for their vectors while the sqlite3 tool holds the
// store past its wait: the vectors come back but cannot be stored. The
// documents stay completed and get their vectors once the tool lets go,
// whether it held on for one refused write or for several.
TEST_F(OutageE2E, WaitingChunksGetTheirVectorsOnceAnotherProgramLetsGoOfTheStore) {
  if (e2e::capture("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 (package sqlite3) is not installed";
  const fs::path store = d->session.dir / "data" / "com.tessaryn.app" / "tessaryn.db";
  for (const std::size_t refusals : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(refusals) + " refused writes");
    d->model.set_handler("batchEmbedContents",
                         [](const RecordedRequest&) { return ScriptedResponse::json("down", 503); });
    std::vector<std::string> ids;
    for (const char* bird : {"plover", "dunlin"}) {
      const std::string name = std::string(bird) + "-" + std::to_string(refusals);
      json doc = call("ingest_file",
                      {{"path", note(name + ".md", "# " + name + "\n\nA " + bird + " runs along the tideline.\n")}});
      ASSERT_EQ(doc["status"], "completed") << doc;
      ASSERT_EQ(doc["embeddings_pending"], true);
      ids.push_back(doc["id"]);
    }
    e2e::HeldStore holder(store, d->session.dir, d->session.env);
    ASSERT_TRUE(holder.hold()) << holder.log();
    const std::size_t before = log_count("database is locked");
    d->model.set_handler("batchEmbedContents", FakeGemini::default_embed);
    EXPECT_TRUE(e2e::wait_until([&] { return log_count("database is locked") >= before + refusals; }, 120s));
    EXPECT_EQ(holder.release(), std::optional<int>(0)) << holder.log();
    for (const std::string& id : ids) {
      const auto chunks = vectors_and_chunks(id).second;
      EXPECT_GT(chunks, 0);
      EXPECT_TRUE(e2e::wait_until([&] { return vectors_and_chunks(id) == std::pair(chunks, chunks); }, 120s))
          << vectors_and_chunks(id).first << " of " << chunks << " chunks have vectors";
      const json doc = document(id);
      EXPECT_EQ(doc["status"], "completed") << doc;
      EXPECT_EQ(doc["embeddings_pending"], false) << doc;
      EXPECT_TRUE(doc["error_message"].is_null()) << doc;
    }
  }
}

// (f) A file added from the page that the store refuses for good: the page
// says so, with the file's name and the error, and nothing is stored.
TEST_F(OutageE2E, AFileTheStoreRefusesForGoodIsShownWithItsNameAndTheError) {
  const fs::path store = d->session.dir / "data" / "com.tessaryn.app" / "tessaryn.db";
  auto exec = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) error = "cannot open";
    sqlite3_busy_timeout(db, 5000);
    if (error.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      error = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return error;
  };
  ASSERT_EQ(
      exec("CREATE TRIGGER refuse_added BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'refused for good'); "
           "END"),
      "");
  const fs::path file = note("curlew.md", "# Curlew\n\nA curlew calls over the saltmarsh at dusk.\n");
  click("//aside//button[@title='Add Files']");
  ASSERT_NO_FATAL_FAILURE(choose_in_dialog("Open File", file));
  const std::string said = "Could not add curlew.md: Database error: refused for good";
  const bool shown = !el("//div[@role='status']//span[normalize-space(.)=" + xpath_string(said) + "]", 30s).empty();
  if (shown) shot("outage-add-refused-for-good");
  EXPECT_EQ(exec("DROP TRIGGER refuse_added"), "");
  EXPECT_TRUE(shown) << e2e::read_text(d->session.app_log);
  EXPECT_EQ(log_count("Failed to ingest \"" + file.string() + "\": Database error: refused for good"), 1u);
  for (const auto& doc : call("get_documents")) EXPECT_NE(doc.value("file_path", ""), file.string());
}

}  // namespace
