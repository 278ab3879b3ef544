// The road of one document against a zero-latency fake model service: the
// time spent per stage for a 1 MB text file and a 200-page text-layer PDF,
// beside the same stage calls made directly (hash, extraction, chunking,
// store, embedding, indexing) without the pipeline around them. Then peak
// memory: ingesting a 100 MB text file, and hashing a 500 MB file.
//
//   build/bench/pipeline_bench                 # everything
//   build/bench/pipeline_bench --skip-memory   # the timings only
//   build/bench/pipeline_bench --memory-only   # the memory figures only
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingestion/chunking/chunker.h"
#include "ingestion/pdf/pdf_extractor.h"
#include "ingestion/pipeline/ingest.h"
#include "pdf_fixtures.h"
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

// Times each progress stage of the document being ingested, with the
// resident memory at that moment.
class TimingApp : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (event != "ingestion-progress") return;
    std::lock_guard lock(mu_);
    stages_.push_back({payload["stage"].get<std::string>(), Clock::now(), rss_anon_kib()});
  }
  Status show_processing_notification(const std::optional<std::string>&) override { return {}; }
  Status show_related_notification(const std::string&, const std::string&,
                                   const std::vector<RelatedDocument>&) override {
    return {};
  }
  Result<fs::path> app_data_dir() override { return fs::path(); }
  Result<fs::path> resource_dir() override { return fs::path(); }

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

struct Env {
  testing::TempDir dir;
  testing::FakeGemini fake;
  testing::ScopedBaseUrl url{fake.base_url()};
  std::shared_ptr<Database> db;
  std::shared_ptr<LlmClientSlot> slot = std::make_shared<LlmClientSlot>(llm::LlmClient("bench-key"));
  std::shared_ptr<SharedSettings> settings = std::make_shared<SharedSettings>();
  std::shared_ptr<ingestion::IngestionManager> manager;
  TimingApp app;
  int serial = 0;

  Env() {
    // The bench needs no log lines; formatting them would be counted.
    log::Filter quiet;
    log::set_filter(quiet);
    auto opened = Database::open(dir / "tessaryn.db", TESSARYN_BUILD_DIR);
    if (!opened.ok()) {
      std::fprintf(stderr, "store: %s\n", opened.error().to_string().c_str());
      std::exit(1);
    }
    db = opened.value();
    // A fixed title answer: the default fake would echo the whole prompt back.
    fake.set_handler("generateContent",
                     [](const testing::RecordedRequest&) { return testing::ScriptedResponse::text("A title"); });
    manager = std::make_shared<ingestion::IngestionManager>(db, slot, settings);
    // Built once per process; neither side should pay for it in its first run.
    ingestion::load_tokenizer();
  }
};

Env& env() {
  static Env e;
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

// Mean milliseconds per stage, for the table at the end.
std::map<std::string, std::map<std::string, double>> g_ms;

void add_ms(const std::string& row, const std::string& stage, double ms, std::int64_t n) {
  g_ms[row][stage] += ms / static_cast<double>(n);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The whole road through run_file_ingestion; stages from the progress events.
void run_pipeline(benchmark::State& state, const std::string& row, const std::string& ext,
                  const std::function<std::string(int)>& make) {
  Env& e = env();
  std::vector<std::pair<std::string, double>> totals;
  const std::int64_t iterations = state.max_iterations;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = e.dir / ("pipeline-" + std::to_string(++e.serial) + ext);
    testing::write_file(path, make(e.serial));
    e.app.reset();
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto doc = ingestion::run_file_ingestion(*e.manager, path, e.app);
    const auto t1 = Clock::now();
    if (!doc.ok()) {
      state.SkipWithError(doc.error().to_string().c_str());
      return;
    }

    state.PauseTiming();
    const auto queued = *e.app.at("queued"), extracting = *e.app.at("extracting"), chunking = *e.app.at("chunking"),
               embedding = *e.app.at("embedding"), indexing = *e.app.at("indexing"), completed = *e.app.at("completed");
    const std::int64_t n = iterations;
    add_ms(row, "hash + lookup + register", ms_between(t0, queued), n);
    add_ms(row, "slot", ms_between(queued, extracting), n);
    add_ms(row, "extraction", ms_between(extracting, chunking), n);
    add_ms(row, "chunking + chunk store", ms_between(chunking, embedding), n);
    add_ms(row, "embedding", ms_between(embedding, indexing), n);
    add_ms(row, "indexing", ms_between(indexing, completed), n);
    add_ms(row, "title + related + read back", ms_between(completed, t1), n);
    add_ms(row, "total", ms_between(t0, t1), n);
    (void)e.db->delete_document(doc->id);
    fs::remove(path);
    state.ResumeTiming();
  }
}

// The same work as direct calls, nothing around them.
void run_direct(benchmark::State& state, const std::string& row, const std::string& ext,
                const std::function<std::string(int)>& make, bool pdf) {
  Env& e = env();
  const auto client = *e.slot->get();
  const std::int64_t n = state.max_iterations;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = e.dir / ("direct-" + std::to_string(++e.serial) + ext);
    testing::write_file(path, make(e.serial));
    state.ResumeTiming();

    auto t = Clock::now();
    auto lap = [&](const char* stage) {
      const auto now = Clock::now();
      add_ms(row, stage, ms_between(t, now), n);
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
    add_ms(row, "total", ms_between(t0, Clock::now()), n);

    state.PauseTiming();
    (void)e.db->delete_document(doc.id);
    fs::remove(path);
    state.ResumeTiming();
  }
}

std::string text_1mb(int salt) { return prose(1 << 20, salt); }
std::string pdf_200(int salt) { return pdf_bytes(200, salt); }

void BM_PipelineText1MB(benchmark::State& s) { run_pipeline(s, "text 1 MB, pipeline", ".txt", text_1mb); }
void BM_DirectText1MB(benchmark::State& s) { run_direct(s, "text 1 MB, direct", ".txt", text_1mb, false); }
void BM_PipelinePdf200(benchmark::State& s) { run_pipeline(s, "pdf 200 pages, pipeline", ".pdf", pdf_200); }
void BM_DirectPdf200(benchmark::State& s) { run_direct(s, "pdf 200 pages, direct", ".pdf", pdf_200, true); }

BENCHMARK(BM_DirectText1MB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_PipelineText1MB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_DirectPdf200)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PipelinePdf200)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void print_stage_table() {
  const char* stages[] = {"hash + lookup + register",    "slot",      "extraction",
                          "chunking + chunk store",      "embedding", "indexing",
                          "title + related + read back", "total"};
  std::printf("\nMean milliseconds per document and stage\n%-28s", "stage");
  std::vector<std::string> rows;
  for (const auto& [row, _] : g_ms) rows.push_back(row);
  for (const auto& r : rows) std::printf(" | %24s", r.c_str());
  std::printf("\n");
  for (const char* s : stages) {
    std::printf("%-28s", s);
    for (const auto& r : rows) {
      auto it = g_ms[r].find(s);
      if (it == g_ms[r].end())
        std::printf(" | %24s", "-");
      else
        std::printf(" | %24.2f", it->second);
    }
    std::printf("\n");
  }
  for (const char* kind : {"text 1 MB", "pdf 200 pages"}) {
    const std::string p = std::string(kind) + ", pipeline", d = std::string(kind) + ", direct";
    if (g_ms.count(p) && g_ms.count(d)) {
      const double ratio = g_ms[p]["total"] / g_ms[d]["total"];
      std::printf("%s: pipeline / direct = %.3f (%+.1f %%)\n", kind, ratio, (ratio - 1) * 100);
      // The embedding round trips to the fake vary by more than the whole
      // pipeline adds, so the comparison is also given without them.
      const double own = (g_ms[p]["total"] - g_ms[p]["embedding"]) / (g_ms[d]["total"] - g_ms[d]["embedding"]);
      std::printf("%s, without the embedding requests: pipeline / direct = %.3f (%+.1f %%)\n", kind, own,
                  (own - 1) * 100);
    }
  }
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
  bool skip_memory = false, memory_only = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--skip-memory") == 0)
      skip_memory = true;
    else if (std::strcmp(argv[i], "--memory-only") == 0)
      memory_only = true;
    else
      args.push_back(argv[i]);
  }
  // Memory first: memory the timings leave with the allocator would hide peaks.
  if (!skip_memory) measure_memory();
  if (memory_only) return 0;
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_stage_table();
  return 0;
}
