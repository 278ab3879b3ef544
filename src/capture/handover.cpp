#include "capture/ingest.h"
#include "database/database.h"
#include "rag/client_slot.h"
#include "runtime/runtime.h"

namespace tessaryn::capture {

void spawn_capture_ingestion(AppHandlePtr app, std::shared_ptr<ingestion::IngestionManager> ingestion, Document doc,
                             std::shared_ptr<Database> db, std::shared_ptr<LlmClientSlot> llm_client) {
  // TEMPORARY until the pipeline's ingest_existing_document exists.
  (void)ingestion;
  runtime::spawn([app = std::move(app), doc = std::move(doc), db = std::move(db), llm = std::move(llm_client)] {
    ingest_capture(
        *app, [](const Document&) -> Result<Document> { return AppError::ingestion("pipeline not built yet"); }, doc,
        *db, *llm);
  });
}

}  // namespace tessaryn::capture
