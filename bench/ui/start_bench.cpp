// A start of the real program under Xvfb, driven through WebDriver, with a
// library of 10,000 documents and 100,000 chunks with their vectors (about
// a gigabyte of store) beside the same 10,000 documents without chunks:
//
//   start -> first rows   from the program's start to the library's first
//                         rows on screen, in a start where nothing else is
//                         asked of the program
//   first question        in another start, the first question, asked as
//                         soon as the window takes it: from its Enter to
//                         its answer on screen
//   second question       the next one, the same way (the later questions'
//                         figure, beside which the first is read)
//
// The chunk-less library has nothing to send the model, so its answer is
// the program's own "no information" text: its questions are the peer of
// the store's share only; the second question is the peer of the first.
// The model service is the fake one on 127.0.0.1. The two libraries take
// turns within each repeat (which goes first alternates); min and median
// over the repeats, and the ratios of the vectors library to the chunk-less
// one.
//
//   build/bench/start_bench [repeats]     (3 by default)
//
// TESSARYN_BINARY_DIR picks the build whose program runs (the bench's own
// by default). With TESSARYN_BENCH_KEEP=DIR the stores are made in DIR and
// kept, and a later run with the same DIR uses them again.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "e2e/harness.h"
#include "raw_store.h"
#include "support/fake_gemini.h"
#include "util/log.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tessaryn::testing::RecordedRequest;
using tessaryn::testing::ScriptedResponse;

namespace {

constexpr int kDocuments = 10'000;
constexpr int kChunksPerDocument = 10;
constexpr int kDocumentsPerTransaction = 250;
constexpr std::size_t kChunkChars = 2400;  // about 512 tokens of prose
constexpr const char* kAnswer = "Bench answer";

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s (%s)\n", err ? err : "?", sql);
    std::exit(1);
  }
}

void step_done(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) {
    std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_reset(st);
}

// A vocabulary of a few thousand made-up words, so the full-text index
// grows as it does over real prose rather than over a handful of words.
std::vector<std::string> vocabulary() {
  static const char* syllables[] = {"ka", "lo",  "mi",  "ren", "ta",  "vel", "sor", "un", "bri", "des",
                                    "fa", "gor", "hin", "ju",  "pel", "qua", "ros", "ti", "wen", "zal"};
  std::mt19937 rng(7);
  std::vector<std::string> words = {"the", "of", "and", "a", "to", "in", "is", "that", "for", "it"};
  while (words.size() < 6000) {
    std::string w;
    for (std::size_t n = 1 + rng() % 4; n > 0; --n) w += syllables[rng() % std::size(syllables)];
    words.push_back(w);
  }
  return words;
}

// Prose-like text of about `chars` characters; common words come often.
std::string text(std::mt19937& rng, const std::vector<std::string>& words, std::size_t chars) {
  std::string t;
  while (t.size() < chars) {
    if (!t.empty()) t += ' ';
    const std::size_t r = rng() % words.size();
    t += words[rng() % 3 == 0 ? r % 10 : r];
  }
  return t;
}

// The same documents for both libraries (one seed); with `chunks`, each
// with its chunks and their vectors, in the order the pipeline stores them.
void fill(const fs::path& file, const fs::path& resource_dir, bool chunks) {
  { auto made = tessaryn::Database::open(file, resource_dir); }  // the schema, made by the store
  sqlite3* db = tessaryn::bench::open_raw_store(file, resource_dir);
  const auto words = vocabulary();
  std::mt19937 rng(42);
  std::normal_distribution<float> nd;
  sqlite3_stmt* doc = tessaryn::bench::raw_prepare(
      db,
      "INSERT INTO documents (id, title, file_path, file_type, file_size, file_hash, mime_type, status, metadata, "
      "created_at, updated_at, ingested_at) VALUES (?, ?, ?, 'text', ?, ?, 'text/plain', 'completed', ?, "
      "datetime('now', ?), datetime('now', ?), datetime('now', ?))");
  sqlite3_stmt* chunk = tessaryn::bench::raw_prepare(
      db,
      "INSERT INTO chunks (document_id, chunk_index, content, token_count, start_offset, end_offset, page_number, "
      "metadata) VALUES (?, ?, ?, 512, ?, ?, ?, '{}')");
  sqlite3_stmt* vec =
      tessaryn::bench::raw_prepare(db, "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?, vec_f32(?))");
  std::vector<float> v(tessaryn::kEmbeddingDimensions);
  for (int d = 0; d < kDocuments; ++d) {
    if (d % kDocumentsPerTransaction == 0) exec(db, "BEGIN");
    char id[40];
    std::snprintf(id, sizeof id, "d0000000-0000-4000-8000-%012d", d);
    const std::string path =
        "/home/person/Documents/library/" + std::to_string(d % 97) + "/report-" + std::to_string(d) + ".txt";
    const std::string title = "Report " + std::to_string(d) + ": " + text(rng, words, 40);
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", d);
    const std::string metadata = R"({"content_category":"report","pages":)" + std::to_string(d % 40) + "}";
    const std::string age = "-" + std::to_string(kDocuments - d) + " minutes";
    sqlite3_bind_text(doc, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(doc, 4, 20'000 + d);
    sqlite3_bind_text(doc, 5, hash, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 6, metadata.c_str(), -1, SQLITE_TRANSIENT);
    for (int p = 7; p <= 9; ++p) sqlite3_bind_text(doc, p, age.c_str(), -1, SQLITE_TRANSIENT);
    step_done(db, doc);
    for (int c = 0; chunks && c < kChunksPerDocument; ++c) {
      const std::string content = text(rng, words, kChunkChars);
      sqlite3_bind_text(chunk, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(chunk, 2, c);
      sqlite3_bind_text(chunk, 3, content.c_str(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(chunk, 4, c * static_cast<int>(kChunkChars));
      sqlite3_bind_int(chunk, 5, c * static_cast<int>(kChunkChars) + static_cast<int>(content.size()));
      sqlite3_bind_int(chunk, 6, c + 1);
      step_done(db, chunk);
      for (auto& f : v) f = nd(rng);
      sqlite3_bind_int64(vec, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_blob(vec, 2, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_STATIC);
      step_done(db, vec);
    }
    if (d % kDocumentsPerTransaction == kDocumentsPerTransaction - 1) exec(db, "COMMIT");
  }
  sqlite3_finalize(doc);
  sqlite3_finalize(chunk);
  sqlite3_finalize(vec);
  // Everything in the main file: each start copies that file alone.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_close_v2(db);
}

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The page's clock (the same wall clock as ours) when the library's first
// row is there, polled every 5 ms; with when the poll began and whether the
// rows were there already (then the figure is an upper bound).
const char* kRowsJs = R"js(
var cb = arguments[arguments.length - 1], began = Date.now();
var already = !!document.querySelector('[data-document-id]');
(function poll() {
  if (document.querySelector('[data-document-id]')) return cb({ at: Date.now(), began: began, already: already });
  setTimeout(poll, 5);
})();
)js";

// The page's clock when the n-th answer is on screen, and its text. A
// library without chunks has nothing to send the model: its answer is the
// program's own "no information" text, given without the model.
const char* kAnswerJs = R"js(
var n = arguments[0], cb = arguments[arguments.length - 1];
(function poll() {
  var all = document.querySelectorAll('[data-testid=messages] [data-role=assistant]');
  if (all.length >= n && all[n - 1].textContent.trim()) return cb({ at: Date.now(), text: all[n - 1].textContent });
  setTimeout(poll, 5);
})();
)js";

struct Figures {
  std::map<std::string, std::vector<double>> values;
  void add(const std::string& name, double v) { values[name].push_back(v); }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print(const Figures& f, const std::string& a, const std::string& b) {
  auto line = [](const std::string& name, const std::vector<double>& v) {
    std::printf("  %-52s min %9.0f  median %9.0f  (n=%zu)\n", name.c_str(), *std::min_element(v.begin(), v.end()),
                median(v), v.size());
  };
  auto ia = f.values.find(a), ib = f.values.find(b);
  if (ia == f.values.end() || ib == f.values.end()) {
    std::printf("  %-52s not measured\n", (ia == f.values.end() ? a : b).c_str());
    return;
  }
  line(a, ia->second);
  line(b, ib->second);
  const auto min = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("  %-52s min %8.2fx  median %8.2fx\n", "ratio", min(ia->second) / min(ib->second),
              median(ia->second) / median(ib->second));
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (auto filter = tessaryn::log::Filter::parse("warn")) tessaryn::log::set_filter(*filter);
  fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path();
  setenv("TESSARYN_BINARY_DIR", bin.c_str(), 0);
  bin = std::getenv("TESSARYN_BINARY_DIR");
  std::fprintf(stderr, "program: %s\n", (bin / "tessaryn").c_str());

  std::string tmpl = (fs::temp_directory_path() / "tessaryn-start-bench-XXXXXX").string();
  const char* keep = std::getenv("TESSARYN_BENCH_KEEP");
  if (keep)
    tmpl = keep;
  else if (!mkdtemp(tmpl.data()))
    return 1;
  const fs::path files = tmpl;
  fs::create_directories(files);
  const std::map<std::string, fs::path> stores = {{"vectors", files / "vectors.db"},
                                                  {"chunk-less", files / "chunkless.db"}};
  for (const auto& [name, file] : stores) {
    if (keep && fs::exists(file)) continue;
    std::fprintf(stderr, "filling the %s library in %s...\n", name.c_str(), file.c_str());
    fs::path part = file;
    part += ".part";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(part.string() + suffix);
    fill(part, bin, name == "vectors");
    fs::rename(part, file);
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(part.string() + suffix);
  }
  for (const auto& [name, file] : stores)
    std::fprintf(stderr, "%s: %.0f MB\n", name.c_str(), static_cast<double>(fs::file_size(file)) / 1e6);

  tessaryn::testing::FakeGemini model;
  model.set_handler("generateContent", [](const RecordedRequest& r) {
    if (r.body.find("Write a very short title") != std::string::npos) return ScriptedResponse::text("Notes");
    return ScriptedResponse::text(std::string(kAnswer) + ".");
  });
  e2e::Session session;
  e2e::SessionOptions options;
  options.extra_env = {"TESSARYN_API_BASE_URL=" + model.base_url(), "GEMINI_API_KEY=bench-key"};
  if (!session.start(options)) {
    std::fprintf(stderr, "no session: %s\n", session.failure().c_str());
    return 1;
  }

  Figures f;
  const std::string input = "//textarea[@placeholder='Ask a question about your documents...']";
  std::int64_t started = 0;  // the wall clock of the last start
  auto rows_shown = [&] {
    return session.wd->execute("return !!document.querySelector('[data-document-id]');") == true;
  };
  auto ask = [&](const std::string& question, int nth) -> double {
    std::string el;
    e2e::wait_until([&] { return !(el = session.wd->find(input)).empty(); }, 60s);
    if (el.empty() || !session.wd->click_element(el) || !session.wd->type(el, question)) return -1;
    // Whether the library was still loading when the question went.
    if (nth == 1)
      std::fprintf(stderr, "  asked %.0f ms after start, the library's rows %s\n",
                   static_cast<double>(epoch_ms() - started), rows_shown() ? "shown" : "not yet shown");
    const std::int64_t t0 = epoch_ms();
    if (!session.wd->type(el, "\xee\x80\x87")) return -1;  // Enter
    json at = session.wd->execute_async(kAnswerJs, json::array({nth}));
    if (!at.is_object() || !at.contains("at")) {
      std::fprintf(stderr, "no answer: %s\n", at.dump().c_str());
      return -1;
    }
    if (nth == 1) std::fprintf(stderr, "  answer: %.60s\n", at.value("text", "").c_str());
    return static_cast<double>(at["at"].get<std::int64_t>() - t0);
  };
  // Starts the program on a fresh copy of the library; the wall clock just
  // before it starts.
  auto start = [&](const std::string& name) -> std::int64_t {
    std::int64_t t0 = 0;
    if (!session.restart([&](const fs::path& dir) {
          const fs::path store = e2e::put_store(dir, stores.at(name));
          // On disk before the start, so no write-back of the copy runs
          // beside the program.
          const int fd = ::open(store.c_str(), O_RDONLY);
          if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
          }
          t0 = started = epoch_ms();  // the program starts next
        })) {
      std::fprintf(stderr, "restart failed: %s\n", session.failure().c_str());
      return 0;
    }
    session.wd->set_script_timeout(300s);
    return t0;
  };
  // One start for the first rows, with nothing else asked of the program.
  auto first_rows = [&](const std::string& name) -> bool {
    const std::int64_t t0 = start(name);
    if (!t0) return false;
    json rows = session.wd->execute_async(kRowsJs);
    if (!rows.is_object() || !rows.contains("at")) {
      std::fprintf(stderr, "no rows: %s\n", rows.dump().c_str());
      return false;
    }
    const double ms = static_cast<double>(rows["at"].get<std::int64_t>() - t0);
    const double attached = static_cast<double>(rows["began"].get<std::int64_t>() - t0);
    f.add("start -> first rows ms, " + name, ms);
    f.add("start -> page reachable by the driver ms, " + name, attached);
    std::fprintf(stderr, "  %s: first rows %.0f ms (the driver reached the page at %.0f ms%s)\n", name.c_str(), ms,
                 attached, rows["already"] == true ? "; the rows were there already: an upper bound" : "");
    return true;
  };
  // Another for the questions: the first asked as soon as the window takes
  // it, as a person who opens the program to ask does, then a second.
  auto questions = [&](const std::string& name) -> bool {
    if (!start(name)) return false;
    // Short, so that it goes while the start's own reads may still run.
    const double first = ask("Review?", 1);
    const double second = first < 0 ? -1 : ask("Figures?", 2);
    if (first < 0 || second < 0) return false;
    f.add("first question after start ms, " + name, first);
    f.add("second question ms, " + name, second);
    std::fprintf(stderr, "  %s: first question %.0f ms, second %.0f ms\n", name.c_str(), first, second);
    return true;
  };
  for (int r = 0; r < repeats; ++r) {
    std::fprintf(stderr, "repeat %d of %d\n", r + 1, repeats);
    const std::vector<std::string> order = r % 2 == 0 ? std::vector<std::string>{"vectors", "chunk-less"}
                                                      : std::vector<std::string>{"chunk-less", "vectors"};
    for (const auto& name : order)
      if (!first_rows(name)) return 1;
    for (const auto& name : order)
      if (!questions(name)) return 1;
  }
  session.stop();
  if (!keep) fs::remove_all(files);

  std::printf("\nStart of the real program, %d repeats (ms); vectors: 10,000 documents, %d chunks with vectors;\n",
              repeats, kDocuments * kChunksPerDocument);
  std::printf("chunk-less: the same 10,000 documents without chunks\n");
  print(f, "start -> first rows ms, vectors", "start -> first rows ms, chunk-less");
  print(f, "start -> page reachable by the driver ms, vectors", "start -> page reachable by the driver ms, chunk-less");
  print(f, "first question after start ms, vectors", "first question after start ms, chunk-less");
  print(f, "first question after start ms, vectors", "second question ms, vectors");
  print(f, "first question after start ms, chunk-less", "second question ms, chunk-less");
  return 0;
}
