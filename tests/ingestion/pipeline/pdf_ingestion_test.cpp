// A real text-layer PDF along the whole road. Kept apart from the other
// pipeline tests: the PDF fixtures bring their own temporary folder type.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ingestion/pipeline/ingest.h"
#include "pdf_fixtures.h"
#include "support/fake_gemini.h"
#include "support/recording_app.h"

namespace tessaryn::testing {
namespace {

TEST(PdfIngestion, TextLayerPdfCompletesWithPageMessagesAtOneFraction) {
  TempDir dir;
  FakeGemini fake;
  ScopedBaseUrl url(fake.base_url());
  auto db = Database::open(dir / "tessaryn.db", std::getenv("TESSARYN_BINARY_DIR"));
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  auto slot = std::make_shared<LlmClientSlot>(llm::LlmClient("test-key"));
  ingestion::IngestionManager manager(*db, slot, std::make_shared<SharedSettings>());
  RecordingApp app;

  std::vector<PdfPageSpec> pages(3);
  for (int p = 0; p < 3; ++p)
    for (int l = 0; l < 20; ++l)
      pages[p].lines.push_back("Page " + std::to_string(p + 1) + " line " + std::to_string(l) +
                               " of the harbour ledger");
  const auto path = dir / "Ledger.PDF";
  write_file(path, text_pdf(pages));

  auto doc = ingestion::run_file_ingestion(manager, path, app);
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
  auto chunks = (*db)->get_chunks_for_document(doc->id);
  ASSERT_TRUE(chunks.ok());
  ASSERT_FALSE(chunks->empty());
  EXPECT_NE((*chunks)[0].content.find("harbour ledger"), std::string::npos);
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 1u);
}

}  // namespace
}  // namespace tessaryn::testing
