// retrieve_context over a filled store with an embedder that answers at
// once, beside its parts run alone: the vector query, the full-text query
// and the chunk read. The difference is what fusion and assembly cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "rag/retriever.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/id.h"

namespace fs = std::filesystem;
using namespace tessaryn;

namespace {

constexpr std::uint64_t kLimit = 20;
const char* kQuery = "quarterly budget review for the garden project";

const char* kWords[] = {"budget", "garden", "project", "review", "quarterly", "water", "plan",   "team",
                        "launch", "report", "design",  "cost",   "meeting",   "notes", "travel", "summary"};

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(768);
  double n = 0;
  for (auto& x : v) {
    x = d(rng);
    n += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

struct Store {
  fs::path dir;
  std::shared_ptr<Database> db;
  std::vector<float> query_vec;
};

Store& store_of(std::size_t chunks) {
  static std::map<std::size_t, Store> stores;
  auto it = stores.find(chunks);
  if (it != stores.end()) return it->second;
  Store s;
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-bench-XXXXXX").string();
  s.dir = mkdtemp(tmpl.data());
  const char* bin = std::getenv("TESSARYN_BINARY_DIR");
  s.db = *Database::open(s.dir / "tessaryn.db", bin ? bin : ".");
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  const std::size_t per_doc = 500;
  for (std::size_t done = 0; done < chunks; done += per_doc) {
    Document doc;
    doc.id = uuid_v4();
    doc.title = "doc";
    doc.file_path = "/bench/" + doc.id;
    doc.file_hash = sha256_hex(doc.id);
    doc.status = DocumentStatus::Completed;
    (void)s.db->insert_document(doc);
    std::vector<Chunk> batch;
    std::vector<std::vector<float>> vecs;
    for (std::size_t i = 0; i < per_doc && done + i < chunks; ++i) {
      Chunk c;
      c.document_id = doc.id;
      c.chunk_index = static_cast<std::int32_t>(i);
      for (int w = 0; w < 60; ++w) c.content += std::string(kWords[pick(rng)]) + " ";
      c.token_count = 60;
      batch.push_back(std::move(c));
      vecs.push_back(random_unit(rng));
    }
    auto ids = s.db->insert_chunks(batch);
    (void)s.db->insert_embeddings(*ids, vecs);
  }
  s.query_vec = random_unit(rng);
  return stores.emplace(chunks, std::move(s)).first->second;
}

rag::Retriever make_retriever(Store& s) {
  rag::Retriever r{llm::LlmClient("bench"), s.db};
  auto vec = s.query_vec;
  r.embedder = [vec](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
    return std::vector<std::vector<float>>{vec};
  };
  return r;
}

void BM_RetrieveContext(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  auto r = make_retriever(s);
  for (auto _ : state) {
    auto res = r.retrieve_context(kQuery, kLimit, std::nullopt);
    benchmark::DoNotOptimize(res);
  }
}

// The same store calls in sequence, without fusion or assembly.
void BM_SumOfParts(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  const auto match = rag::build_match_text(kQuery);
  for (auto _ : state) {
    auto v = s.db->vector_search(s.query_vec, 2 * kLimit);
    auto f = s.db->search_fts(match, 2 * kLimit);
    std::vector<std::int64_t> ids;
    for (const auto& [id, d] : *v) ids.push_back(id);
    for (const auto& [id, d] : *f) ids.push_back(id);
    ids.resize(std::min<std::size_t>(ids.size(), kLimit));
    auto c = s.db->get_chunks_by_ids(ids);
    benchmark::DoNotOptimize(c);
  }
}

// Real prose for the cost of long pasted questions: the licence texts every
// Debian system carries, as a word list.
const std::vector<std::string>& prose_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (const char* name : {"GPL-3", "LGPL-2.1", "GPL-2", "Apache-2.0", "MPL-2.0", "GFDL-1.3", "Artistic"}) {
      auto text = read_file(fs::path("/usr/share/common-licenses") / name);
      if (!text.ok()) continue;
      std::size_t at = 0;
      while (at < text->size()) {
        std::size_t end = text->find_first_of(" \n\t", at);
        if (end == std::string::npos) end = text->size();
        if (end > at) out.push_back(text->substr(at, end - at));
        at = end + 1;
      }
    }
    if (out.empty()) out = {"no", "licence", "texts", "found"};
    return out;
  }();
  return words;
}

// `n` words of the prose from word `from` on (wrapping round).
std::string passage(std::size_t from, std::size_t n) {
  const auto& w = prose_words();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += w[(from + i) % w.size()] + " ";
  return out;
}

Store& prose_store(std::size_t chunks) {
  static std::map<std::size_t, Store> stores;
  auto it = stores.find(chunks);
  if (it != stores.end()) return it->second;
  Store s;
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-bench-XXXXXX").string();
  s.dir = mkdtemp(tmpl.data());
  const char* bin = std::getenv("TESSARYN_BINARY_DIR");
  s.db = *Database::open(s.dir / "tessaryn.db", bin ? bin : ".");
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> start(0, prose_words().size() - 1);
  const std::size_t per_doc = 500;
  for (std::size_t done = 0; done < chunks; done += per_doc) {
    Document doc;
    doc.id = uuid_v4();
    doc.title = "prose";
    doc.file_path = "/bench/" + doc.id;
    doc.file_hash = sha256_hex(doc.id);
    doc.status = DocumentStatus::Completed;
    (void)s.db->insert_document(doc);
    std::vector<Chunk> batch;
    for (std::size_t i = 0; i < per_doc && done + i < chunks; ++i) {
      Chunk c;
      c.document_id = doc.id;
      c.chunk_index = static_cast<std::int32_t>(i);
      c.content = passage(start(rng), 380);
      c.token_count = 512;
      batch.push_back(std::move(c));
    }
    (void)s.db->insert_chunks(batch);
  }
  return stores.emplace(chunks, std::move(s)).first->second;
}

// The full-text query of a pasted text of range(1) words of the same prose.
void BM_FullTextLongQuestion(benchmark::State& state) {
  auto& s = prose_store(static_cast<std::size_t>(state.range(0)));
  const auto match = rag::build_match_text(passage(1000, static_cast<std::size_t>(state.range(1))));
  for (auto _ : state) {
    auto f = s.db->search_fts(match, 2 * kLimit);
    benchmark::DoNotOptimize(f);
  }
  // Prefix terms in the query, and how many of them differ.
  std::set<std::string> distinct;
  std::size_t terms = 0;
  for (std::size_t at = match.find(" OR "); at != std::string::npos; at = match.find(" OR ", at + 4)) {
    std::size_t end = match.find(" OR ", at + 4);
    distinct.insert(match.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4));
    ++terms;
  }
  state.counters["terms"] = static_cast<double>(terms);
  state.counters["distinct"] = static_cast<double>(distinct.size());
}

}  // namespace

BENCHMARK(BM_FullTextLongQuestion)->ArgsProduct({{10000}, {8, 16, 64, 20000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveContext)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumOfParts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
