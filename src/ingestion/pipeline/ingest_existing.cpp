// A document that is already stored (a screenshot) through the same
// processing: queue, slot, processing, outcome, title, related content.
#include <utility>

#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/steps.h"

namespace tessaryn::ingestion {

namespace {

using steps::logger;

struct ExistingRun {
  IngestionManager& manager;
  const Document& doc;
  AppHandle& app;
  bool outcome_recorded = false;

  Status record_failure(const AppError& error) {
    outcome_recorded = true;
    const std::string text = error.to_string();
    TRY_STATUS(manager.db()->update_document_status(doc.id, DocumentStatus::Failed, text));
    manager.update_progress(doc.id, doc.file_path, IngestionStage::Failed, 0.0, text);
    steps::run_guarded("Progress event", [&] { manager.emit_progress(app, doc.id); });
    logger()->error("Existing document ingestion failed: {} - {}", doc.id, text);
    return {};
  }

  Result<Document> run() {
    const std::string& path = doc.file_path;
    manager.enqueue(path);
    manager.update_progress(doc.id, path, IngestionStage::Queued, 0.0, "Queued for processing");
    manager.emit_progress(app, doc.id);
    runtime::FifoSemaphore::Permit permit = manager.semaphore().acquire();
    manager.remove_queued_path(path);
    logger()->info("Starting ingestion for existing document: {}", doc.id);

    if (Status processed = steps::process_guarded(manager, doc, app); !processed.ok()) {
      AppError error = std::move(processed).error();
      TRY_STATUS(record_failure(error));
      return error;
    }

    Database& db = *manager.db();
    outcome_recorded = true;
    TRY_STATUS(db.update_document_status(doc.id, DocumentStatus::Completed));
    manager.update_progress(doc.id, path, IngestionStage::Completed, 1.0, "Ingestion complete");
    steps::run_guarded("Progress event", [&] { manager.emit_progress(app, doc.id); });
    logger()->info("Existing document ingestion complete: {}", doc.id);
    steps::title_and_related_content(manager, doc, app);
    TRY_ASSIGN(stored, db.get_document(doc.id));
    if (!stored) return AppError::not_found("Document not found after ingestion");
    return std::move(*stored);
  }
};

}  // namespace

Result<Document> ingest_existing_document(IngestionManager& manager, const Document& document, AppHandle& app) {
  // Nothing else may change the document of this path meanwhile.
  PathLease lease = manager.lease_path(document.file_path);
  ExistingRun run{manager, document, app};
  return steps::catch_unexpected([&] { return run.run(); },
                                 [&](const AppError& error) {
                                   if (!run.outcome_recorded) (void)run.record_failure(error);
                                 });
}

}  // namespace tessaryn::ingestion
