// Retrieval and related documents on a corpus made here from a seed, with
// vectors from a fixed function: the chunk ids and documents found are held
// exactly, so that faster statements cannot change what a question finds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ingestion/pipeline/manager.h"
#include "rag/retriever.h"
#include "support/temp_dir.h"
#include "util/hash.h"

using namespace tessaryn;

namespace {

constexpr int kDocuments = 160;
constexpr int kChunksPerDocument = 6;
constexpr int kTopics = 8;

// mt19937's sequence is fixed by the standard; the distributions are not,
// so values are made from its raw output.
double unit(std::mt19937& rng) { return static_cast<double>(rng()) / 4294967296.0; }

std::vector<float> unit_vector(std::mt19937& rng) {
  std::vector<double> v(kEmbeddingDimensions);
  double n = 0;
  for (auto& x : v) {
    x = unit(rng) - 0.5;
    n += x * x;
  }
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] / std::sqrt(n));
  return out;
}

// The topic's direction plus noise of the given size, made unit.
std::vector<float> near(const std::vector<float>& centre, double noise, std::mt19937& rng) {
  auto offset = unit_vector(rng);
  std::vector<double> v(centre.size());
  double n = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = centre[i] + noise * offset[i];
    n += v[i] * v[i];
  }
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] / std::sqrt(n));
  return out;
}

// Words that share prefixes and stems, so that prefix terms expand.
std::vector<std::string> vocabulary() {
  const char* syllables[] = {"ka", "lo", "mi", "ren", "sa", "tor", "vi", "del", "an", "qu", "ex", "po"};
  std::mt19937 rng(11);
  std::vector<std::string> words = {"a",     "an",   "the",     "to",      "of",       "garden",  "gardens",
                                    "run",   "runs", "running", "budget",  "budgets",  "review",  "reviewed",
                                    "water", "plan", "planned", "project", "projects", "quarter", "quarterly"};
  while (words.size() < 400) {
    std::string w;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < n; ++s) w += syllables[rng() % std::size(syllables)];
    words.push_back(w);
  }
  return words;
}

class FixedCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(dir_ / "tessaryn.db", std::getenv("TESSARYN_BINARY_DIR"));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = *db;
    std::mt19937 rng(2024);
    std::vector<std::vector<float>> topics;
    for (int t = 0; t < kTopics; ++t) topics.push_back(unit_vector(rng));
    const auto words = vocabulary();
    const double noise[] = {0.3, 0.45, 0.6, 0.75};
    std::vector<std::vector<float>> previous;
    for (int d = 0; d < kDocuments; ++d) {
      Document doc;
      // Fixed ids: documents of equal similarity keep one order.
      char id[40], title[16];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", d);
      std::snprintf(title, sizeof title, "doc%02d", d);
      doc.id = id;
      doc.title = title;
      doc.file_path = (dir_ / (doc.title + ".txt")).string();
      doc.file_type = DocumentType::Text;
      doc.file_hash = sha256_hex(doc.title);
      doc.status = DocumentStatus::Completed;
      ASSERT_TRUE(db_->insert_document(doc).ok());
      titles_.push_back(doc.title);
      ids_.push_back(doc.id);
      // A few short documents, and one that repeats its predecessor's vectors.
      const int count = d % 11 == 5 ? 2 : kChunksPerDocument;
      std::vector<Chunk> chunks;
      std::vector<std::vector<float>> vectors;
      for (int i = 0; i < count; ++i) {
        Chunk c;
        c.document_id = doc.id;
        c.chunk_index = i;
        const int length = 20 + static_cast<int>(rng() % 60);
        for (int w = 0; w < length; ++w) {
          // Low indices far more common.
          const double u = unit(rng);
          c.content += (w ? " " : "") + words[static_cast<std::size_t>(u * u * u * (words.size() - 1))];
        }
        c.token_count = length;
        chunks.push_back(std::move(c));
        if (d == 70 && i < static_cast<int>(previous.size()))
          vectors.push_back(previous[static_cast<std::size_t>(i)]);
        else
          vectors.push_back(near(topics[static_cast<std::size_t>(d % kTopics)], noise[(d / kTopics) % 4], rng));
      }
      auto ids = db_->insert_chunks(chunks);
      ASSERT_TRUE(ids.ok());
      ASSERT_TRUE(db_->insert_embeddings(*ids, vectors).ok());
      previous = vectors;
    }
  }

  rag::Retriever retriever(std::uint32_t seed) const {
    rag::Retriever r{llm::LlmClient("test-key"), db_};
    r.embedder = [seed](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
      std::mt19937 rng(seed);
      return std::vector<std::vector<float>>{unit_vector(rng)};
    };
    return r;
  }

  tessaryn::testing::TempDir dir_{"tessaryn-corpus"};
  std::shared_ptr<Database> db_;
  std::vector<std::string> titles_;
  std::vector<std::string> ids_;
};

std::string joined(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}

}  // namespace

TEST_F(FixedCorpus, QuestionsFindTheSameChunksInTheSameOrder) {
  struct Case {
    const char* question;
    std::uint32_t seed;
    const char* keyword_ids;  // the full-text side, best first
    const char* fused_ids;    // the whole retrieval, best first
  };
  const Case cases[] = {
      {"garden", 1,
       "200 373 832 43 657 157 829 127 728 642 313 386 255 19 417 720 760 41 183 742 693 94 287 222 654 334 554 688 "
       "424 62 614 519 448 770 473 575 358 42 812 674",
       "157 386 654 293 200 433 373 294 832 116 43 885 657 882 613 829 431 127 432 728"},
      {"the quarterly budget review of the garden project to run a plan", 2,
       "430 201 639 129 485 661 786 55 593 406 190 664 640 722 505 857 892 107 210 18 40 599 408 571 508 684 498 688 "
       "187 216 247 417 285 343 165 17 156 180 293 65",
       "661 850 430 212 201 639 893 129 295 485 703 528 786 884 55 475 593 166 406 386"},
      {"kalo mi renvi a", 3,
       "728 547 863 668 504 36 242 524 278 404 445 739 826 355 857 385 474 266 527 215 772 806 80 159 178 779 140 "
       "737 810 815 334 835 381 219 206 821 154 8 298 516",
       "815 215 708 728 258 547 678 863 710 668 479 504 576 36 257 242 167 524 348 278"},
      {"What's the budget, and the water plan? Kasa-lo; toran.", 4,
       "581 70 9 427 91 185 199 239 570 398 679 259 475 686 258 269 144 684 416 807 434 24 271 465 725 600 833 674 "
       "18 864 25 374 692 7 728 525 704 180 583 545",
       "199 283 581 163 70 336 9 519 427 830 91 877 185 23 79 239 110 570 693 398"},
      {"a an the to of garden gardens run runs running budget budgets review reviewed water plan planned project "
       "projects quarter quarterly ka lo mi ren sa tor vi del an qu ex po kalo lomi mire rensa sator torvi videl "
       "delan anqu quex expo poka kaka lolo mimi renren sasa tortor vivi deldel anan ququ exex popo kalomi "
       "lomiren mirensa rensator satorvi torvidel",
       5,
       "327 456 749 485 297 736 403 785 271 131 874 205 187 193 404 798 38 522 507 223 216 546 722 40 878 476 492 69 "
       "732 220 634 344 6 727 561 189 437 832 88 166",
       "456 722 40 285 327 682 749 330 485 809 297 673 736 692 403 320 785 724 271 50"},
  };
  for (const auto& c : cases) {
    auto r = retriever(c.seed);
    auto keywords = r.search_keywords(c.question, 40);
    ASSERT_TRUE(keywords.ok());
    std::vector<std::int64_t> keyword_ids;
    for (const auto& h : *keywords) keyword_ids.push_back(h.chunk_id);
    auto fused = r.retrieve_context(c.question, 20, std::nullopt);
    ASSERT_TRUE(fused.ok());
    std::vector<std::int64_t> fused_ids;
    for (const auto& h : *fused) fused_ids.push_back(h.chunk.id);
    EXPECT_EQ(joined(keyword_ids), c.keyword_ids) << c.question;
    EXPECT_EQ(joined(fused_ids), c.fused_ids) << c.question;
  }
}

TEST_F(FixedCorpus, RelatedDocumentsAreTheSame) {
  struct Case {
    int document;
    const char* related;  // title:similarity, best first
  };
  const Case cases[] = {{0, "doc128:0.927458 doc32:0.925299 doc64:0.924256 doc96:0.922908"},
                        {5, "doc133:0.924416 doc101:0.922324 doc37:0.922091 doc69:0.919708 doc70:0.919708"},
                        {13, "doc101:0.883080 doc05:0.883021 doc37:0.880096 doc69:0.878254 doc70:0.878254"},
                        {69, "doc70:1.000000 doc133:0.926454 doc37:0.921480 doc101:0.920587"},
                        {70, "doc69:1.000000 doc133:0.926454 doc37:0.921480 doc101:0.920587"},
                        {101, "doc69:0.924527 doc70:0.924527 doc37:0.923199 doc05:0.922324 doc133:0.921767"},
                        {159, "doc07:0.780258 doc39:0.776723 doc103:0.776573 doc135:0.768268 doc71:0.766486"}};
  for (const auto& c : cases) {
    auto r = retriever(0);
    auto related = r.find_related_documents(ids_[static_cast<std::size_t>(c.document)], ingestion::kRelatedLimit,
                                            ingestion::kRelatedSimilarityThreshold);
    ASSERT_TRUE(related.ok());
    std::string got;
    for (const auto& doc : *related) {
      char similarity[32];
      std::snprintf(similarity, sizeof similarity, "%.6f", doc.similarity);
      got += (got.empty() ? "" : " ") + doc.title + ":" + similarity;
    }
    EXPECT_EQ(got, c.related) << titles_[static_cast<std::size_t>(c.document)];
  }
}
