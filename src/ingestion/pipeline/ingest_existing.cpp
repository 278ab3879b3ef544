// A document that is already stored (a screenshot) through the same
// processing: queue, slot, processing, outcome, title, related content.
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "ingestion/pipeline/ingest.h"
#include "util/log.h"

namespace tessaryn::ingestion {

namespace {

auto& logger() {
  static auto lg = log::get("tessaryn_lib::ingestion");
  return lg;
}

AppError unexpected_failure(const char* what) {
  return AppError::ingestion(fmt::format("Unexpected failure: {}", what));
}

// An emission or a search that fails must not end the ingestion.
template <typename F>
void run_guarded(const char* step, F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    logger()->warn("{} failed: {}", step, e.what());
  } catch (...) {
    logger()->warn("{} failed", step);
  }
}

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
    run_guarded("Progress event", [&] { manager.emit_progress(app, doc.id); });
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

    Status processed = [&]() -> Status {
      try {
        return process_file(manager, doc, app);
      } catch (const std::exception& e) {
        return unexpected_failure(e.what());
      } catch (...) {
        return unexpected_failure("unknown exception");
      }
    }();
    if (!processed.ok()) {
      AppError error = std::move(processed).error();
      TRY_STATUS(record_failure(error));
      return error;
    }

    Database& db = *manager.db();
    outcome_recorded = true;
    TRY_STATUS(db.update_document_status(doc.id, DocumentStatus::Completed));
    manager.update_progress(doc.id, path, IngestionStage::Completed, 1.0, "Ingestion complete");
    run_guarded("Progress event", [&] { manager.emit_progress(app, doc.id); });
    logger()->info("Existing document ingestion complete: {}", doc.id);
    run_guarded("Title generation", [&] {
      if (auto title = manager.generate_document_title(doc.id)) {
        if (Status stored = db.update_document_title(doc.id, *title); !stored.ok()) {
          logger()->warn("Failed to update document title: {}", stored.error().to_string());
        }
      }
    });
    run_guarded("Related-content detection", [&] { manager.find_related_content(doc, app); });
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
  try {
    return run.run();
  } catch (const std::exception& e) {
    AppError error = unexpected_failure(e.what());
    if (!run.outcome_recorded) run_guarded("Recording the failure", [&] { (void)run.record_failure(error); });
    return error;
  } catch (...) {
    AppError error = unexpected_failure("unknown exception");
    if (!run.outcome_recorded) run_guarded("Recording the failure", [&] { (void)run.record_failure(error); });
    return error;
  }
}

}  // namespace tessaryn::ingestion
