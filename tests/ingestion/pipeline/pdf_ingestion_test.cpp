// A real text-layer PDF along the whole road. Kept apart from the other
// pipeline tests: the PDF fixtures bring their own temporary folder type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "ingestion/pipeline/ingest.h"
#include "pdf_fixtures.h"
#include "support/fake_gemini.h"
#include "support/recording_app.h"
#include "util/hash.h"

namespace tessaryn::testing {
namespace {

class PdfIngestion : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir / "tessaryn.db", std::getenv("TESSARYN_BINARY_DIR"));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    db = *opened;
    manager = std::make_unique<ingestion::IngestionManager>(db, slot, std::make_shared<SharedSettings>());
  }

  TempDir dir;
  FakeGemini fake;
  ScopedBaseUrl url{fake.base_url()};
  std::shared_ptr<Database> db;
  std::shared_ptr<LlmClientSlot> slot = std::make_shared<LlmClientSlot>(llm::LlmClient("test-key"));
  std::unique_ptr<ingestion::IngestionManager> manager;
  RecordingApp app;
};

TEST_F(PdfIngestion, TextLayerPdfCompletesWithPageMessagesAtOneFraction) {
  std::vector<PdfPageSpec> pages(3);
  for (int p = 0; p < 3; ++p)
    for (int l = 0; l < 20; ++l)
      pages[p].lines.push_back("Page " + std::to_string(p + 1) + " line " + std::to_string(l) +
                               " of the harbour ledger");
  const auto path = dir / "Ledger.PDF";
  write_file(path, text_pdf(pages));

  auto doc = ingestion::run_file_ingestion(*manager, path, app);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->status, DocumentStatus::Completed);
  EXPECT_EQ(doc->file_type, DocumentType::Pdf);
  EXPECT_EQ(doc->mime_type, "application/pdf");

  std::vector<std::string> extracting;
  for (const auto& e : app.events("ingestion-progress")) {
    if (e.payload["stage"] != "extracting") continue;
    EXPECT_EQ(e.payload["progress"], 0.1);
    extracting.push_back(e.payload["message"]);
  }
  ASSERT_GE(extracting.size(), 2u);
  EXPECT_EQ(extracting[0], "Extracting PDF (may use OCR)...");
  EXPECT_EQ(extracting[1], "Reading PDF file...");
  auto chunks = db->get_chunks_for_document(doc->id);
  ASSERT_TRUE(chunks.ok());
  ASSERT_FALSE(chunks->empty());
  EXPECT_NE((*chunks)[0].content.find("harbour ledger"), std::string::npos);
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 1u);
}

// A PDF rewritten while it waits for the slot is stored with the hash and
// the size of the file that was read, not of the one that was queued.
TEST_F(PdfIngestion, APdfRewrittenWhileItWaitsKeepsTheSizeOfWhatWasRead) {
  const auto path = dir / "report.pdf";
  write_file(path, text_pdf({{{"Short report"}}}));

  auto busy = manager->semaphore().acquire();
  auto waiting = std::async(std::launch::async, [&] { return ingestion::run_file_ingestion(*manager, path, app); });
  ASSERT_TRUE(app.wait_for_event("ingestion-progress", "stage", "queued"));
  const std::string longer = text_pdf({{{"Longer report", "with a second line"}}, {{"and a second page"}}});
  write_file(path, longer);
  busy.release();

  auto doc = waiting.get();
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->file_hash, sha256_hex(longer));
  EXPECT_EQ(doc->file_size, static_cast<std::int64_t>(longer.size()));
  auto chunks = db->get_chunks_for_document(doc->id);
  ASSERT_TRUE(chunks.ok());
  ASSERT_FALSE(chunks->empty());
  EXPECT_NE((*chunks)[0].content.find("second page"), std::string::npos);
}

}  // namespace
}  // namespace tessaryn::testing
