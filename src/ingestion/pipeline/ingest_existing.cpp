// A document that is already stored (a screenshot) through the same
// processing: queue, slot, processing, outcome, title, related content.
#include <optional>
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
  const ExistingOptions& options;
  bool outcome_recorded = false;

  // Status failed (later when the store refuses it now, see run_file_ingestion),
  // progress failed, the error line. `refusal`: the completed status was refused.
  void record_failure(const AppError& error, const AppError* refusal = nullptr) {
    outcome_recorded = true;
    const std::string text = error.to_string();
    if (refusal != nullptr) {
      steps::store_failed_status_later(manager, doc.id, text, *refusal);
    } else {
      steps::store_failed_status(manager, doc.id, text);
    }
    manager.update_progress(doc.id, doc.file_path, IngestionStage::Failed, 0.0, text);
    steps::run_guarded("Progress event", [&] { manager.emit_progress(app, doc.id); });
    logger()->error("Existing document ingestion failed: {} - {}", doc.id, text);
  }

  Result<Document> run() {
    const std::string& path = doc.file_path;
    if (!options.queued) {
      manager.enqueue(path);
      manager.update_progress(doc.id, path, IngestionStage::Queued, 0.0, "Queued for processing");
      manager.emit_progress(app, doc.id);
    }
    runtime::FifoSemaphore::Permit permit = manager.semaphore().acquire(options.stop);
    if (!permit.held()) {
      // The program is ending: the document stays as stored, for the next start.
      outcome_recorded = true;
      manager.remove_queued_path(path);
      return AppError::ingestion("Ingestion cancelled");
    }
    manager.remove_queued_path(path);
    logger()->info("Starting ingestion for existing document: {}", doc.id);

    if (Status processed = steps::process_guarded(manager, doc, app); !processed.ok()) {
      AppError error = std::move(processed).error();
      record_failure(error);
      return error;
    }

    Database& db = *manager.db();
    if (Status completed = db.update_document_status(doc.id, DocumentStatus::Completed); !completed.ok()) {
      AppError refusal = std::move(completed).error();
      record_failure(refusal, &refusal);
      return refusal;
    }
    outcome_recorded = true;
    manager.update_progress(doc.id, path, IngestionStage::Completed, 1.0, "Ingestion complete");
    steps::run_guarded("Progress event", [&] { manager.emit_progress(app, doc.id); });
    logger()->info("Existing document ingestion complete: {}", doc.id);
    steps::title_and_related_content(manager, doc, app);
    if (options.cooldown) steps::cooldown_while_others_wait(manager, options.stop);
    TRY_ASSIGN(stored, db.get_document(doc.id));
    if (!stored) return AppError::not_found("Document not found after ingestion");
    return std::move(*stored);
  }
};

}  // namespace

Result<Document> ingest_existing_document(IngestionManager& manager, const Document& document, AppHandle& app,
                                          const ExistingOptions& options) {
  // Nothing else may change the document of this path meanwhile.
  std::optional<PathLease> lease;
  if (options.lease == nullptr || !options.lease->held()) lease = manager.lease_path(document.file_path);
  ExistingRun run{manager, document, app, options};
  return steps::catch_unexpected([&] { return run.run(); },
                                 [&](const AppError& error) {
                                   if (!run.outcome_recorded) run.record_failure(error);
                                 });
}

}  // namespace tessaryn::ingestion
