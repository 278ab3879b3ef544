// The road of one document against a zero-latency fake model service: the
// time spent per stage for a 1 MB text file and a 200-page text-layer PDF,
// beside the same stage calls made directly (hash, extraction, chunking,
// store, embedding, indexing) without the pipeline around them. Then peak
// memory: ingesting a 100 MB text file, and hashing a 500 MB file.
//
//   build/bench/pipeline_bench                 # everything
//   build/bench/pipeline_bench --skip-memory   # the timings only
//   build/bench/pipeline_bench --memory-only   # the memory figures only
//   build/bench/pipeline_bench --rounds=N      # N runs a side (10 text, 6 PDF)
//   build/bench/pipeline_bench --corpus=DIR    # every file of DIR, CPU seconds
//   build/bench/pipeline_bench --library       # bulk ingestion into libraries
//
// --library: 1,000 text documents (--documents=N) ingested one after the
// other through run_file_ingestion, title and related step included, into
// libraries of 1,000, 10,000 and 100,000 chunks (--sizes=A,B,...), each
// filled beforehand in one transaction with prose and the fake service's
// own vectors. The model client's rate limiter is opened wide: its waits
// are the design's, not the program's time. Per document: wall and CPU ms,
// min / median over the run and the medians of its first and last tenth.
// Each document adds about five chunks, and its related step reads every
// stored vector once, so a document's time follows the library's size at
// that moment: the last tenth against the first shows that growth.
//
// The two sides run interleaved, each round in the other order; each stage
// is given as min and median, and both sides must leave the same chunks and
// make the same embedding requests (else the exit code is 1).
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "ingestion/chunking/chunker.h"
#include "ingestion/pdf/pdf_extractor.h"
#include "ingestion/pipeline/ingest.h"
#include "min_median.h"
#include "pdf_fixtures.h"
#include "raw_store.h"
#include "support/fake_gemini.h"
#include "util/file.h"
#include "util/id.h"
#include "util/log.h"

namespace {

using namespace tessaryn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The resident-set high-water mark in KiB, after resetting it where asked.
long vm_hwm_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
  return -1;
}
long vm_rss_kib() { return status_kib("VmRSS:"); }
// Memory of the program's own (heap, stacks), without the store file's pages
// that the read mapping brings in: the kernel can drop those at any time.
long rss_anon_kib() { return status_kib("RssAnon:"); }
bool reset_hwm() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return static_cast<bool>(f);
}

// Shows nothing; what an event does is the subclass's.
class BenchApp : public AppHandle {
 public:
  Status show_processing_notification(const std::optional<std::string>&) override { return {}; }
  Status show_related_notification(const std::string&, const std::string&,
                                   const std::vector<RelatedDocument>&) override {
    return {};
  }
  Result<fs::path> app_data_dir() override { return fs::path(); }
  Result<fs::path> resource_dir() override { return fs::path(); }
};

// Times each progress stage of the document being ingested, with the
// resident memory at that moment.
class TimingApp : public BenchApp {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (event != "ingestion-progress") return;
    std::lock_guard lock(mu_);
    stages_.push_back({payload["stage"].get<std::string>(), Clock::now(), rss_anon_kib()});
  }

  void reset() {
    std::lock_guard lock(mu_);
    stages_.clear();
  }
  std::optional<Clock::time_point> at(const std::string& stage) const {
    std::lock_guard lock(mu_);
    for (const auto& m : stages_)
      if (m.stage == stage) return m.at;
    return std::nullopt;
  }
  std::string last_stage() const {
    std::lock_guard lock(mu_);
    return stages_.empty() ? std::string("hash") : stages_.back().stage;
  }
  // "stage RSS" of each event, in order.
  std::string rss_trace() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& m : stages_) out += fmt::format("  {:<10} {:7.1f} MB\n", m.stage, m.rss_kib / 1024.0);
    return out;
  }

 private:
  mutable std::mutex mu_;
  struct Mark {
    std::string stage;
    Clock::time_point at;
    long rss_kib;
  };
  std::vector<Mark> stages_;
};

// For a whole folder: what the program's handle does on the ingesting thread
// with an event, its payload made JSON text (no window takes it here), and
// none of the per-stage timing and memory reads of TimingApp.
class FolderApp : public BenchApp {
 public:
  void emit(std::string_view, const nlohmann::json& payload) override { sent_bytes += payload.dump().size(); }
  std::size_t sent_bytes = 0;
};

// A fixed title answer: the default fake would echo the whole prompt back.
testing::ScriptedResponse title_answer(const testing::RecordedRequest&) {
  return testing::ScriptedResponse::text("A title");
}

struct Env {
  testing::TempDir dir;
  // In this process unless the service was started in a process of its own.
  std::optional<testing::FakeGemini> fake;
  std::optional<testing::ScopedBaseUrl> url;
  std::shared_ptr<Database> db;
  std::shared_ptr<LlmClientSlot> slot = std::make_shared<LlmClientSlot>(llm::LlmClient("bench-key"));
  std::shared_ptr<SharedSettings> settings = std::make_shared<SharedSettings>();
  std::shared_ptr<ingestion::IngestionManager> manager;
  TimingApp app;
  int serial = 0;

  explicit Env(const std::string* service_url) {
    if (service_url != nullptr) {
      url.emplace(*service_url);
    } else {
      fake.emplace();
      fake->set_handler("generateContent", title_answer);
      url.emplace(fake->base_url());
    }
    // The bench needs no log lines; formatting them would be counted.
    log::Filter quiet;
    log::set_filter(quiet);
    auto opened = Database::open(dir / "tessaryn.db", TESSARYN_BUILD_DIR);
    if (!opened.ok()) {
      std::fprintf(stderr, "store: %s\n", opened.error().to_string().c_str());
      std::exit(1);
    }
    db = opened.value();
    manager = std::make_shared<ingestion::IngestionManager>(db, slot, settings);
    // Built once per process; neither side should pay for it in its first run.
    ingestion::load_tokenizer();
  }
};

// The first call decides where the model service runs.
Env& env(const std::string* service_url = nullptr) {
  static Env e(service_url);
  return e;
}

// About `bytes` of prose; `salt` makes each file's content (and hash) its own.
std::string prose(std::size_t bytes, int salt) {
  static const char* words[] = {"ledger",  "harbour", "invoice", "quarter", "meeting", "storage", "engine", "report",
                                "summary", "budget",  "window",  "garden",  "river",   "signal",  "market", "letter"};
  std::string out = "Document " + std::to_string(salt) + ".\n";
  out.reserve(bytes + 64);
  unsigned k = static_cast<unsigned>(salt) * 7919u;
  while (out.size() < bytes) {
    k = k * 1103515245u + 12345u;
    out += words[(k >> 16) % 16];
    out += (k >> 8) % 13 == 0 ? ".\n" : " ";
  }
  return out;
}

std::string pdf_bytes(int pages, int salt) {
  std::vector<testing::PdfPageSpec> specs(static_cast<std::size_t>(pages));
  int n = 0;
  for (auto& p : specs) {
    p.font_size = 10;
    const std::string text = prose(45 * 80, salt * 1000 + n++);
    for (std::size_t i = 0; i + 80 <= text.size(); i += 80) {
      std::string line = text.substr(i, 80);
      for (char& c : line)
        if (c == '\n') c = ' ';
      p.lines.push_back(line);
    }
  }
  return testing::text_pdf(specs);
}

// Milliseconds per stage of each run, by side ("text 1 MB, pipeline").
std::map<std::string, std::map<std::string, std::vector<double>>> g_ms;

// What a run left in the store: both sides must have done the same work.
struct Work {
  std::size_t chunks = 0;
  std::size_t chunk_bytes = 0;
  std::size_t embed_requests = 0;
  bool operator==(const Work&) const = default;
};
std::map<std::string, std::vector<Work>> g_work;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU milliseconds of the calling thread, which does all of either side's own
// work (the fake service answers on threads of its own): a figure that other
// load on the machine does not stretch as it does the wall time.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Work work_of(Env& e, const std::string& doc_id, std::size_t embed_requests_before) {
  Work w;
  if (auto chunks = e.db->get_chunks_for_document(doc_id); chunks.ok()) {
    w.chunks = chunks->size();
    for (const auto& c : *chunks) w.chunk_bytes += c.content.size();
  }
  w.embed_requests = e.fake->requests("batchEmbedContents").size() - embed_requests_before;
  return w;
}

// The whole road through run_file_ingestion; stages from the progress events.
// "pipeline" ends at completion, where the direct side ends; the title and
// related step after it is given on its own.
bool run_pipeline(const std::string& kind, const std::string& ext, const std::string& bytes) {
  Env& e = env();
  const std::string row = kind + ", pipeline";
  const fs::path path = e.dir / ("pipeline-" + std::to_string(++e.serial) + ext);
  testing::write_file(path, bytes);
  e.app.reset();
  const std::size_t embeds = e.fake->requests("batchEmbedContents").size();

  const double cpu0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  auto doc = ingestion::run_file_ingestion(*e.manager, path, e.app);
  const auto t1 = Clock::now();
  const double cpu1 = thread_cpu_ms();
  if (!doc.ok()) {
    std::fprintf(stderr, "%s: %s\n", row.c_str(), doc.error().to_string().c_str());
    return false;
  }
  const auto queued = *e.app.at("queued"), extracting = *e.app.at("extracting"), chunking = *e.app.at("chunking"),
             embedding = *e.app.at("embedding"), indexing = *e.app.at("indexing"), completed = *e.app.at("completed");
  auto& ms = g_ms[row];
  ms["hash + lookup + register"].push_back(ms_between(t0, queued));
  ms["slot"].push_back(ms_between(queued, extracting));
  ms["extraction"].push_back(ms_between(extracting, chunking));
  ms["chunking + chunk store"].push_back(ms_between(chunking, embedding));
  ms["embedding"].push_back(ms_between(embedding, indexing));
  ms["indexing"].push_back(ms_between(indexing, completed));
  ms["total"].push_back(ms_between(t0, completed));
  ms["title + related + read back"].push_back(ms_between(completed, t1));
  ms["CPU, whole call"].push_back(cpu1 - cpu0);
  g_work[row].push_back(work_of(e, doc->id, embeds));
  (void)e.db->delete_document(doc->id);
  fs::remove(path);
  return true;
}

// The same work as direct calls, nothing around them.
bool run_direct(const std::string& kind, const std::string& ext, const std::string& bytes, bool pdf) {
  Env& e = env();
  const std::string row = kind + ", direct";
  const auto client = *e.slot->get();
  const fs::path path = e.dir / ("direct-" + std::to_string(++e.serial) + ext);
  testing::write_file(path, bytes);
  const std::size_t embeds = e.fake->requests("batchEmbedContents").size();
  auto& ms = g_ms[row];

  const double cpu0 = thread_cpu_ms();
  auto t = Clock::now();
  auto lap = [&](const char* stage) {
    const auto now = Clock::now();
    ms[stage].push_back(ms_between(t, now));
    t = now;
  };
  const auto t0 = t;
  auto hash = ingestion::compute_file_hash(path);
  lap("hash + lookup + register");
  ExtractedContent content;
  if (pdf) {
    content = ingestion::extract_pdf(path.string(), nullptr).value();
  } else {
    content = ExtractedContent::from_text(read_file(path).value());
  }
  lap("extraction");
  Document doc;
  doc.id = uuid_v4();
  doc.title = path.filename().string();
  doc.file_path = path.string();
  doc.file_hash = hash.value();
  (void)e.db->insert_document(doc);
  auto chunks = ingestion::chunk_content(content, doc.id, 512, 50);
  auto ids = e.db->insert_chunks(chunks).value();
  lap("chunking + chunk store");
  std::vector<std::string> texts;
  for (auto& c : chunks) texts.push_back(std::move(c.content));
  auto vectors = client.embed_texts(texts).value();
  lap("embedding");
  (void)e.db->insert_embeddings(ids, vectors);
  lap("indexing");
  ms["total"].push_back(ms_between(t0, Clock::now()));
  ms["CPU, whole call"].push_back(thread_cpu_ms() - cpu0);

  g_work[row].push_back(work_of(e, doc.id, embeds));
  (void)e.db->delete_document(doc.id);
  fs::remove(path);
  return true;
}

std::string text_1mb(int salt) { return prose(1 << 20, salt); }
std::string pdf_200(int salt) { return pdf_bytes(200, salt); }

struct Kind {
  const char* name;
  const char* ext;
  std::string (*make)(int);  // the file's bytes for a round
  bool pdf;
  int rounds;
};

double min_of(std::vector<double> v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Each round runs both sides once on the same file content, the first side
// alternating from round to round, so neither is always the colder or the
// warmer one.
bool run_rounds(const Kind& k) {
  for (int r = 0; r < k.rounds; ++r) {
    const std::string bytes = k.make(r + 1);
    const bool pipeline_first = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool ok =
          (side == 0) == pipeline_first ? run_pipeline(k.name, k.ext, bytes) : run_direct(k.name, k.ext, bytes, k.pdf);
      if (!ok) return false;
    }
  }
  return true;
}

// Min and median milliseconds per stage, then the ratio of the two sides;
// false when they did not do the same work.
bool print_kind(const std::string& kind) {
  const std::string p = kind + ", pipeline", d = kind + ", direct";
  const char* stages[] = {"hash + lookup + register",
                          "slot",
                          "extraction",
                          "chunking + chunk store",
                          "embedding",
                          "indexing",
                          "total",
                          "title + related + read back",
                          "CPU, whole call"};
  std::printf("\n%s: milliseconds per document, min / median of %zu runs a side\n", kind.c_str(),
              g_ms[p]["total"].size());
  std::printf("%-28s | %21s | %21s\n", "stage", "pipeline", "direct");
  for (const char* s : stages) {
    auto cell = [&](const std::string& row) {
      auto it = g_ms[row].find(s);
      return it == g_ms[row].end() ? std::string("-")
                                   : fmt::format("{:9.2f} / {:9.2f}", min_of(it->second), median_of(it->second));
    };
    std::printf("%-28s | %21s | %21s\n", s, cell(p).c_str(), cell(d).c_str());
  }
  auto ratio = [&](const char* what, const char* label, auto stat) {
    const double r = stat(g_ms[p][what]) / stat(g_ms[d][what]);
    std::printf("%s: pipeline / direct, %s (%s) = %.3f (%+.1f %%)\n", kind.c_str(), what, label, r, (r - 1) * 100);
  };
  ratio("total", "min", min_of);
  ratio("total", "median", median_of);
  ratio("CPU, whole call", "min", min_of);
  ratio("CPU, whole call", "median", median_of);
  // The embedding round trips to the fake vary by more than the whole
  // pipeline adds, so the comparison is also given without them.
  auto own = [&](const std::string& row) {
    std::vector<double> v;
    for (std::size_t i = 0; i < g_ms[row]["total"].size(); ++i)
      v.push_back(g_ms[row]["total"][i] - g_ms[row]["embedding"][i]);
    return v;
  };
  const double r = median_of(own(p)) / median_of(own(d));
  std::printf("%s, without the embedding requests: pipeline / direct (median) = %.3f (%+.1f %%)\n", kind.c_str(), r,
              (r - 1) * 100);

  // Round i of one side against round i of the other: the same file.
  const auto& wp = g_work[p];
  const auto& wd = g_work[d];
  bool same = !wp.empty() && wp.size() == wd.size();
  for (std::size_t i = 0; same && i < wp.size(); ++i) same = wp[i] == wd[i];
  if (!wp.empty())
    std::printf("%s: %s (first round: %zu chunks, %zu bytes of chunk text, %zu embedding requests)\n", kind.c_str(),
                same ? "both sides did the same work in every round" : "THE SIDES DID DIFFERENT WORK",
                wp.front().chunks, wp.front().chunk_bytes, wp.front().embed_requests);
  return same;
}

// --- a whole folder ---------------------------------------------------------------

// The fake service in a child process, as the real service is another
// machine: its CPU is not the program's. Returns its base URL; the child ends
// when `*stop` (the write end of its pipe) is closed.
std::string start_service_process(int* stop, pid_t* child) {
  int ready[2], quit[2];
  if (::pipe(ready) != 0 || ::pipe(quit) != 0) return {};
  *child = ::fork();
  if (*child == 0) {
    ::close(ready[0]);
    ::close(quit[1]);
    {
      testing::FakeGemini fake;
      fake.set_handler("generateContent", title_answer);
      const std::string url = fake.base_url();
      (void)!::write(ready[1], url.data(), url.size());
      ::close(ready[1]);
      char c;
      while (::read(quit[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(quit[0]);
  *stop = quit[1];
  std::string url;
  char buf[256];
  for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) url.append(buf, static_cast<std::size_t>(n));
  ::close(ready[0]);
  return url;
}

// Every file of `dir` through the pipeline, one after another as a folder
// walk hands them over (bench/ingest/run.sh sets the peer beside it). cpu_s
// is this whole process, from its start (store, tokenizer) to the last file,
// like the peer's; the fake service's own CPU is given apart.
int ingest_folder(const fs::path& dir) {
  int stop = -1;
  pid_t child = -1;
  const std::string url = start_service_process(&stop, &child);
  if (url.empty()) {
    std::fprintf(stderr, "the fake service did not start\n");
    return 1;
  }
  Env& e = env(&url);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  const auto t0 = Clock::now();
  FolderApp app;
  std::size_t chunks = 0, bytes = 0, failed = 0;
  for (const auto& path : files) {
    auto doc = ingestion::run_file_ingestion(*e.manager, path, app);
    if (!doc.ok()) {
      ++failed;
      std::fprintf(stderr, "%s: %s\n", path.c_str(), doc.error().to_string().c_str());
      continue;
    }
    if (auto stored = e.db->get_chunks_for_document(doc->id); stored.ok()) {
      chunks += stored->size();
      for (const auto& c : *stored) bytes += c.content.size();
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = bench::cpu_seconds(RUSAGE_SELF);
  ::close(stop);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("files: %zu chunks: %zu bytes: %zu failed: %zu cpu_s: %.2f service_cpu_s: %.2f wall_s: %.2f\n",
              files.size(), chunks, bytes, failed, cpu, bench::cpu_seconds(RUSAGE_CHILDREN), wall);
  return failed == 0 ? 0 : 1;
}

// --- bulk ingestion into a library -------------------------------------------------

// A library of `chunks` chunks in documents of ten, written by one raw
// transaction: the vector table and the full-text index as the store keeps
// them, without a commit per document.
void fill_library(const fs::path& file, int chunks) {
  sqlite3* raw = bench::open_raw_store(file, TESSARYN_BUILD_DIR);
  // A scratch library: nothing to keep safe from a crash, and no spilling
  // of the transaction's pages before its end.
  sqlite3_exec(raw, "PRAGMA synchronous = OFF; PRAGMA cache_size = -2000000; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* doc = bench::raw_prepare(raw,
                                         "INSERT INTO documents (id, title, file_path, file_type, file_size, "
                                         "file_hash, status) VALUES (?, ?, ?, 'text', 1000, ?, 'completed')");
  sqlite3_stmt* chunk = bench::raw_prepare(
      raw, "INSERT INTO chunks (document_id, chunk_index, content, token_count) VALUES (?, ?, ?, 500)");
  sqlite3_stmt* vec = bench::raw_prepare(raw, "INSERT INTO vec_chunks (chunk_id, embedding) VALUES (?, ?)");
  for (int i = 0; i < chunks; ++i) {
    const std::string id = "library-" + std::to_string(i / 10);
    if (i % 10 == 0) {
      const std::string path = "/library/" + id + ".txt";
      sqlite3_bind_text(doc, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(doc, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(doc, 3, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(doc, 4, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(doc);
      sqlite3_reset(doc);
    }
    const std::string text = prose(2000, 100000 + i);
    sqlite3_bind_text(chunk, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(chunk, 2, i % 10);
    sqlite3_bind_text(chunk, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(chunk) != SQLITE_DONE) {
      std::fprintf(stderr, "library fill: %s\n", sqlite3_errmsg(raw));
      std::exit(1);
    }
    sqlite3_reset(chunk);
    const auto v = testing::FakeGemini::embed_text(text);
    sqlite3_bind_int64(vec, 1, sqlite3_last_insert_rowid(raw));
    sqlite3_bind_blob(vec, 2, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_TRANSIENT);
    if (sqlite3_step(vec) != SQLITE_DONE) {
      std::fprintf(stderr, "library fill: %s\n", sqlite3_errmsg(raw));
      std::exit(1);
    }
    sqlite3_reset(vec);
  }
  for (auto* st : {doc, chunk, vec}) sqlite3_finalize(st);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_close_v2(raw);
}

bool ingest_into_library(int chunks, int documents) {
  Env& e = env();  // the fake service, its address and the tokenizer
  testing::TempDir dir;
  {
    auto created = Database::open(dir / "tessaryn.db", TESSARYN_BUILD_DIR);  // the schema
    if (!created.ok()) return false;
  }
  const auto f0 = Clock::now();
  fill_library(dir / "tessaryn.db", chunks);
  const double fill_s = std::chrono::duration<double>(Clock::now() - f0).count();
  auto opened = Database::open(dir / "tessaryn.db", TESSARYN_BUILD_DIR);
  if (!opened.ok()) return false;
  auto db = opened.value();
  llm::LlmClientOptions wide;
  wide.rate_capacity = 1u << 30;
  wide.refill_rate = 1e9;
  auto slot = std::make_shared<LlmClientSlot>(llm::LlmClient("bench-key", wide));
  auto manager = std::make_shared<ingestion::IngestionManager>(db, slot, e.settings);

  std::vector<double> wall, cpu;
  for (int d = 0; d < documents; ++d) {
    const fs::path path = dir / ("new-" + std::to_string(d) + ".txt");
    testing::write_file(path, prose(6000, 200000 + d));
    const double c0 = thread_cpu_ms();
    const auto t0 = Clock::now();
    auto doc = ingestion::run_file_ingestion(*manager, path, e.app);
    wall.push_back(ms_between(t0, Clock::now()));
    cpu.push_back(thread_cpu_ms() - c0);
    if (!doc.ok() || doc->status != DocumentStatus::Completed) {
      std::fprintf(stderr, "document %d: %s\n", d, doc.ok() ? "not completed" : doc.error().to_string().c_str());
      return false;
    }
  }
  auto stats = db->get_stats();
  const std::size_t tenth = std::max<std::size_t>(1, wall.size() / 10);
  auto part = [&](const std::vector<double>& v, bool last) {
    return bench::min_median(last ? std::vector<double>(v.end() - static_cast<std::ptrdiff_t>(tenth), v.end())
                                  : std::vector<double>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(tenth)))
        .second;
  };
  const auto [wmin, wmed] = bench::min_median(wall);
  const auto [cmin, cmed] = bench::min_median(cpu);
  std::printf("%8d %9d %8.1f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %10lld\n", chunks, documents, fill_s, wmin,
              wmed, part(wall, false), part(wall, true), cmin, cmed, part(cpu, false), part(cpu, true),
              stats.ok() ? static_cast<long long>(stats->total_chunks) : -1LL);
  std::fflush(stdout);
  return true;
}

int ingest_libraries(std::vector<int> sizes, int documents) {
  std::printf("Bulk ingestion: ms per document (wall, then CPU of the ingesting thread)\n");
  std::printf("%8s %9s %8s %8s %8s %8s %8s %8s %8s %8s %8s %10s\n", "library", "documents", "fill s", "wall min",
              "median", "1st 10%", "last 10%", "CPU min", "median", "1st 10%", "last 10%", "chunks end");
  bool ok = true;
  for (int n : sizes) ok = ingest_into_library(n, documents) && ok;
  return ok ? 0 : 1;
}

// --- memory ---------------------------------------------------------------------

void measure_memory() {
  Env& e = env();
  std::printf("\nPeak resident memory\n");

  // Hashing 500 MB: the read buffer, never the file.
  {
    const fs::path big = e.dir / "hash-500mb.bin";
    {
      std::ofstream f(big, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
      for (int i = 0; i < 500; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const long base = vm_rss_kib();
    reset_hwm();
    const auto t0 = Clock::now();
    auto h = ingestion::compute_file_hash(big);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peak = vm_hwm_kib();
    std::printf("hash 500 MB file: %s, %.2f s, peak RSS %.1f MB, above the RSS before %.1f MB\n",
                h.ok() ? "ok" : h.error().to_string().c_str(), secs, peak / 1024.0, (peak - base) / 1024.0);
    fs::remove(big);
  }

  // Ingesting 100 MB of text: text, chunks and vectors, no further whole copy.
  {
    const fs::path path = e.dir / "text-100mb.txt";
    {
      std::ofstream f(path, std::ios::binary);
      for (int i = 0; i < 100; ++i) f << prose(1 << 20, 5000 + i);
    }
    const double file_mb = static_cast<double>(fs::file_size(path)) / (1 << 20);
    e.app.reset();
    const long base = vm_rss_kib();
    const long base_anon = rss_anon_kib();
    reset_hwm();
    // The highest resident memory seen in each stage, sampled.
    std::map<std::string, long> stage_peak;  // anonymous memory
    std::mutex peak_mu;
    std::jthread sampler([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const long rss = rss_anon_kib();
        const std::string stage = e.app.last_stage();
        {
          std::lock_guard lock(peak_mu);
          stage_peak[stage] = std::max(stage_peak[stage], rss);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto t0 = Clock::now();
    auto doc = ingestion::run_file_ingestion(*e.manager, path, e.app);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    sampler.request_stop();
    sampler.join();
    const long peak = vm_hwm_kib();
    const double above = (peak - base) / 1024.0;
    std::printf(
        "ingest %.0f MB text file: %s, %.1f s, peak RSS %.1f MB, above the RSS before %.1f MB (%.2f x the file)\n",
        file_mb, doc.ok() ? "completed" : doc.error().to_string().c_str(), secs, peak / 1024.0, above, above / file_mb);
    if (doc.ok()) {
      auto chunks = e.db->get_chunks_for_document(doc->id);
      std::printf("  %zu chunks; anonymous resident memory when each stage began:\n%s",
                  chunks.ok() ? chunks->size() : 0, e.app.rss_trace().c_str());
      long anon_peak = 0;
      std::printf("  highest anonymous resident memory sampled in each stage (above the start):\n");
      for (const char* st : {"hash", "queued", "extracting", "chunking", "embedding", "indexing", "completed"}) {
        if (!stage_peak.count(st)) continue;
        anon_peak = std::max(anon_peak, stage_peak[st]);
        std::printf("  %-10s %7.1f MB\n", st, (stage_peak[st] - base_anon) / 1024.0);
      }
      std::printf(
          "  anonymous peak above the start: %.1f MB (%.2f x the file); the rest of the total peak is the\n"
          "  store file's pages seen through its read mapping\n",
          (anon_peak - base_anon) / 1024.0, (anon_peak - base_anon) / 1024.0 / file_mb);
      (void)e.db->delete_document(doc->id);
    }
    fs::remove(path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool skip_memory = false, memory_only = false, library = false;
  int rounds = 0, documents = 1000;
  std::vector<int> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--skip-memory") {
      skip_memory = true;
    } else if (a == "--memory-only") {
      memory_only = true;
    } else if (a.starts_with("--corpus=")) {
      return ingest_folder(fs::path(a.substr(9)));
    } else if (a == "--library") {
      library = true;
    } else if (a.starts_with("--documents=")) {
      documents = std::atoi(argv[i] + 12);
    } else if (a.starts_with("--sizes=")) {
      sizes.clear();
      for (std::string_view rest = a.substr(8); !rest.empty();) {
        const auto comma = rest.find(',');
        sizes.push_back(std::atoi(std::string(rest.substr(0, comma)).c_str()));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (a.starts_with("--rounds=")) {
      rounds = std::atoi(argv[i] + 9);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--skip-memory | --memory-only] [--rounds=N] | --corpus=DIR | --library "
                   "[--documents=N] [--sizes=A,B,...]\n",
                   argv[0]);
      return 2;
    }
  }
  if (library) return ingest_libraries(sizes, documents);
  // Memory first: memory the timings leave with the allocator would hide peaks.
  if (!skip_memory) measure_memory();
  if (memory_only) return 0;
  const Kind kinds[] = {{"text 1 MB", ".txt", text_1mb, false, rounds > 0 ? rounds : 10},
                        {"pdf 200 pages", ".pdf", pdf_200, true, rounds > 0 ? rounds : 6}};
  bool ok = true;
  for (const Kind& k : kinds) ok = run_rounds(k) && ok;
  for (const Kind& k : kinds) ok = print_kind(k.name) && ok;
  return ok ? 0 : 1;
}
