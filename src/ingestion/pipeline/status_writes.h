// How an ingestion ended, written again in the background when the store
// refused it (another program holding its write lock, a full disk): the
// document never stays "processing" in the store for the rest of the run,
// and nothing that waits here holds the processing slot.
//
//   writes.retry(doc.id, DocumentStatus::Failed, "Database error: database is locked");
//
// One task serves every waiting write, one attempt per document a round,
// with a pause between rounds that grows from the first pause by the
// store's rule (next_retry_pause) while the store keeps refusing. A write
// ends when the store takes it, or when the store takes no writes at all
// (is_unwritable_store); a document that is gone meanwhile takes it as well (nothing to
// change). Everything still waiting is given up when the owner goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/records.h"

namespace tessaryn::ingestion {

class StatusWrites {
 public:
  StatusWrites(std::shared_ptr<Database> db, std::chrono::milliseconds first_pause);
  // Stops the task and waits for it to end (at most one store call).
  ~StatusWrites();
  StatusWrites(const StatusWrites&) = delete;
  StatusWrites& operator=(const StatusWrites&) = delete;

  // Writes the status later; a later call for the same document replaces
  // what was still waiting for it.
  void retry(std::string document_id, DocumentStatus status, std::optional<std::string> error_message);
  // Writes still waiting for the store.
  std::size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn::ingestion
