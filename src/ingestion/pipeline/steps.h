// Steps shared by the two roads through the slot: a file by its path and a
// document that is already stored.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "database/refusal.h"
#include "ingestion/pipeline/ingest.h"
#include "util/log.h"

namespace tessaryn::ingestion::steps {

inline const log::Logger logger{"tessaryn_lib::ingestion"};

inline AppError unexpected_failure(const char* what) {
  return AppError::ingestion(fmt::format("Unexpected failure: {}", what));
}

// Runs a step that must not end the ingestion; an exception is only logged.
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

// A failed status the store refused (`refusal`), written in the background
// once it takes it; the ingestion goes on to end its progress and give the
// slot back.
inline void store_failed_status_later(IngestionManager& manager, const std::string& document_id,
                                      const std::string& message, const AppError& refusal) {
  logger()->warn("Failed to store the status of document {}: {}; it is written once the store takes it", document_id,
                 refusal.to_string());
  manager.status_writes().retry(document_id, DocumentStatus::Failed, message);
}

// Status failed with the error's text, now or, when the store refuses it,
// later.
inline void store_failed_status(IngestionManager& manager, const std::string& document_id, const std::string& message) {
  Status stored = manager.db()->update_document_status(document_id, DocumentStatus::Failed, message);
  if (!stored.ok()) store_failed_status_later(manager, document_id, message, stored.error());
}

// process_file with an escaping exception turned into the failure it stands for.
inline Status process_guarded(IngestionManager& manager, const Document& doc, AppHandle& app) {
  try {
    return process_file(manager, doc, app);
  } catch (const std::exception& e) {
    return unexpected_failure(e.what());
  } catch (...) {
    return unexpected_failure("unknown exception");
  }
}

// After completion, still holding the slot: the content-aware title (a title
// that cannot be stored is only logged) and the related documents.
inline void title_and_related_content(IngestionManager& manager, const Document& doc, AppHandle& app) {
  run_guarded("Title generation", [&] {
    if (auto title = manager.generate_document_title(doc.id)) {
      if (Status stored = manager.db()->update_document_title(doc.id, *title); !stored.ok()) {
        logger()->warn("Failed to update document title: {}", stored.error().to_string());
      }
    }
  });
  run_guarded("Related-content detection", [&] { manager.find_related_content(doc, app); });
}

// The end of a failed ingestion: status failed (later when the store
// refuses it now, so the progress ends and the slot is given back all the
// same), progress failed, then the caller's error line. `refusal`: the store
// refused the completed status with it, and the failed one is not tried now.
template <typename Log>
void record_failure(IngestionManager& manager, const Document& doc, const std::string& path, AppHandle& app,
                    const AppError& error, const AppError* refusal, Log&& log_line) {
  const std::string message = error.to_string();
  if (refusal != nullptr) {
    store_failed_status_later(manager, doc.id, message, *refusal);
  } else {
    store_failed_status(manager, doc.id, message);
  }
  manager.update_progress(doc.id, path, IngestionStage::Failed, 0.0, message);
  run_guarded("Progress event", [&] { manager.emit_progress(app, doc.id); });
  std::forward<Log>(log_line)(message);
}

// The end of a processed document, still holding the slot: status
// completed, progress completed, the caller's line, then the content-aware
// title and the related documents. A completed status the store refuses
// ends the document failed with that refusal (`failed` records it), since it
// is not known as completed.
template <typename Log, typename Fail>
Status complete(IngestionManager& manager, const Document& doc, const std::string& path, AppHandle& app,
                Log&& completed_line, Fail&& failed) {
  if (Status completed = manager.db()->update_document_status(doc.id, DocumentStatus::Completed); !completed.ok()) {
    AppError refusal = std::move(completed).error();
    std::forward<Fail>(failed)(refusal);
    return refusal;
  }
  manager.update_progress(doc.id, path, IngestionStage::Completed, 1.0, "Ingestion complete");
  run_guarded("Progress event", [&] { manager.emit_progress(app, doc.id); });
  std::forward<Log>(completed_line)();
  title_and_related_content(manager, doc, app);
  return ok_status();
}

enum class Again { Process, Leave, Fail };

// After a refusal that passes (`error`), without the slot: the page sees the
// document waiting, and once the store takes writes it is made pending
// again with nothing of the refused attempt kept, as a start does with what
// a run before left unfinished (the same pauses). Process: queue it again.
// Leave: the manager goes (the document stays unfinished for the next
// start) or another road took the document meanwhile; `error` becomes
// "Ingestion cancelled". Fail: the store refused for good, with `error`.
Again wait_to_process_again(IngestionManager& manager, const Document& doc, const std::string& path, AppHandle& app,
                            const Library& library, AppError& error);

// One round of processing under the slot: process_file and the outcome.
// A store refusal that passes, at any step (the completed status included),
// records nothing: the slot is given back and wait_to_process_again waits.
// True: the document goes round again (queued anew). False: the call ends,
// with `ended` when it did not complete. A failure is recorded with
// fail(error, refusal) (see record_failure); a document left as it is sets
// `outcome_recorded`.
template <typename Log, typename Fail>
bool process_round(IngestionManager& manager, const Document& doc, const std::string& path, AppHandle& app,
                   const Library& library, runtime::FifoSemaphore::Permit& permit, bool& outcome_recorded,
                   std::optional<AppError>& ended, Log&& completed_line, Fail&& fail) {
  if (Status processed = process_guarded(manager, doc, app); !processed.ok()) {
    ended = std::move(processed).error();
    if (!is_passing_refusal(*ended)) {
      fail(*ended, nullptr);
      return false;
    }
  } else {
    Status completed = complete(manager, doc, path, app, std::forward<Log>(completed_line), [&](const AppError& r) {
      if (!is_passing_refusal(r)) fail(r, &r);
    });
    if (completed.ok()) return false;
    ended = std::move(completed).error();
    if (!is_passing_refusal(*ended)) return false;
  }
  permit.release();
  switch (wait_to_process_again(manager, doc, path, app, library, *ended)) {
    case Again::Process:
      ended.reset();
      return true;
    case Again::Leave:
      outcome_recorded = true;
      return false;
    case Again::Fail:
      fail(*ended, nullptr);
      return false;
  }
  return false;
}

// The queued stage's message for a file registered while `waiting` files
// (itself included) wait for the slot.
inline std::string queued_message(std::size_t waiting) {
  return waiting <= 1 ? std::string("Queued for processing")
                      : fmt::format("Queued (position {} of {})", waiting, waiting);
}

// After a completed file, still holding the slot: the pause before the next
// file, only while others wait for it.
inline void cooldown_while_others_wait(IngestionManager& manager, std::stop_token stop) {
  if (const std::size_t remaining = manager.queue_len(); remaining > 0) {
    const auto cooldown = manager.options().cooldown;
    logger()->info("Cooldown: waiting {}s before next file ({} remaining in queue)",
                   static_cast<double>(cooldown.count()) / 1000.0, remaining);
    manager.options().sleep(stop, cooldown);
  }
}

// f(), with an exception turned into an unexpected failure that
// record(error) may still write down.
template <typename F, typename R>
Result<Document> catch_unexpected(F&& f, R&& record) {
  auto failed = [&](const char* what) -> Result<Document> {
    AppError error = unexpected_failure(what);
    run_guarded("Recording the failure", [&] { record(error); });
    return error;
  };
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown exception");
  }
}

}  // namespace tessaryn::ingestion::steps
