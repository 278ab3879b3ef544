// The one place where a screenshot meets the ingestion pipeline.
#include "capture/ingest.h"
#include "database/database.h"
#include "ingestion/pipeline/ingest.h"
#include "llm/client_slot.h"
#include "runtime/runtime.h"

namespace tessaryn::capture {

void spawn_capture_ingestion(AppHandlePtr app, std::shared_ptr<ingestion::IngestionManager> ingestion, Document doc,
                             std::shared_ptr<Database> db, std::shared_ptr<LlmClientSlot> llm_client) {
  runtime::spawn([app = std::move(app), ingestion = std::move(ingestion), doc = std::move(doc), db = std::move(db),
                  llm = std::move(llm_client)] {
    ingest_capture(
        *app, [&](const Document& d) { return ingestion::ingest_existing_document(*ingestion, d, *app); }, doc, *db,
        *llm);
  });
}

}  // namespace tessaryn::capture
