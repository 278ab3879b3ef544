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
  // The library it began in: a wait for the store ends with it.
  Library library = manager.library();
  bool outcome_recorded = false;

  // The failure path (see steps::record_failure).
  void record_failure(const AppError& error, const AppError* refusal = nullptr) {
    outcome_recorded = true;
    steps::record_failure(manager, doc, doc.file_path, app, error, refusal, [&](const std::string& text) {
      logger()->error("Existing document ingestion failed: {} - {}", doc.id, text);
    });
  }

  Result<Document> run() {
    const std::string& path = doc.file_path;
    // Held through the cooldown after the loop.
    runtime::FifoSemaphore::Permit permit;
    for (bool queued = options.queued;; queued = false) {
      if (!queued) {
        manager.enqueue(path);
        manager.update_progress(doc.id, path, IngestionStage::Queued, 0.0, "Queued for processing");
        manager.emit_progress(app, doc.id);
      }
      permit = manager.semaphore().acquire(options.stop);
      if (!permit.held()) {
        // The program is ending: the document stays as stored, for the next start.
        outcome_recorded = true;
        manager.remove_queued_path(path);
        return AppError::ingestion("Ingestion cancelled");
      }
      manager.remove_queued_path(path);
      logger()->info("Starting ingestion for existing document: {}", doc.id);

      std::optional<AppError> ended;
      if (steps::process_round(
              manager, doc, path, app, library, permit, outcome_recorded, ended,
              [&] {
                outcome_recorded = true;
                logger()->info("Existing document ingestion complete: {}", doc.id);
              },
              [&](const AppError& error, const AppError* refusal) { record_failure(error, refusal); })) {
        continue;
      }
      if (ended) return std::move(*ended);
      break;
    }
    if (options.cooldown) steps::cooldown_while_others_wait(manager, options.stop);
    TRY_ASSIGN(stored, manager.db()->get_document(doc.id));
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
