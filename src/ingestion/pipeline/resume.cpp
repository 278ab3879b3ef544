// The documents a previous run accepted and did not finish, taken up again
// at start: the rows are the record of what was asked for.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "database/refusal.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/steps.h"
#include "runtime/runtime.h"

namespace tessaryn::ingestion {

namespace {

using steps::logger;

constexpr const char* kInterrupted = "Ingestion was interrupted";
// Processing that began this often and never ended is not begun again: one
// file that ends the program must not end every start.
constexpr std::int64_t kMostAttempts = 2;

enum class Fate { Removed, Interrupted, Resumed };

Fate fate_of(const UnfinishedDocument& d) {
  if (file_gone(d.file_path)) return Fate::Removed;
  if (d.status == DocumentStatus::Processing && d.attempts >= kMostAttempts) return Fate::Interrupted;
  return Fate::Resumed;
}

// f(manager) until the store takes it: a passing refusal is tried again
// after a pause that doubles up to the longest, as a refused status write
// is, with no manager held during it. False when the manager went, the
// library was reset or the store refused for good (logged).
template <typename Lock, typename F>
bool until_the_store_takes_it(const Lock& lock, const Library& library, const char* what, F&& f) {
  std::optional<std::chrono::milliseconds> pause;
  for (;;) {
    ManagerOptions::Sleep sleep;
    std::stop_token stop;
    {
      auto manager = lock();
      if (!manager || manager->stopping().stop_requested() || manager->library_gone(library.number)) return false;
      Status done = f(*manager);
      if (done.ok()) return true;
      if (!is_passing_refusal(done.error())) {
        logger()->error("{} failed: {}", what, done.error().to_string());
        return false;
      }
      const auto first = manager->options().status_retry_pause;
      pause = pause ? next_retry_pause(*pause, first) : first;
      logger()->warn("{} waits for the store, tried again in {} s: {}", what,
                     std::chrono::duration_cast<std::chrono::seconds>(*pause).count(), done.error().to_string());
      sleep = manager->options().sleep;
      stop = manager->stopping();
    }
    if (!sleep(runtime::EitherStop(stop, library.stop).token(), *pause)) return false;
  }
}

template <typename Lock>
void resume(const Lock& lock, AppHandle& app) {
  // What was unfinished belongs to the library of now: a reset ends it.
  Library library;
  if (auto manager = lock()) library = manager->library();
  std::vector<UnfinishedDocument> docs;
  if (!until_the_store_takes_it(lock, library, "Reading the unfinished documents", [&](IngestionManager& m) -> Status {
        TRY_ASSIGN(listed, m.db()->list_unfinished_documents());
        docs = std::move(listed);
        return {};
      }))
    return;
  if (docs.empty()) return;
  std::vector<Fate> fates;
  UnfinishedPlan plan;
  for (const UnfinishedDocument& d : docs) {
    fates.push_back(fate_of(d));
    switch (fates.back()) {
      case Fate::Removed:
        plan.removed.push_back(d.id);
        break;
      case Fate::Interrupted:
        plan.interrupted.push_back(d.id);
        break;
      case Fate::Resumed:
        plan.resumed.push_back(d.id);
        break;
    }
  }

  // The page sees at once what is to come, also while the store still
  // refuses the writes below.
  struct Queued {
    const UnfinishedDocument* doc;
    std::uint64_t ticket;
  };
  std::vector<Queued> resumed;
  {
    auto manager = lock();
    if (!manager) return;
    logger()->info("The previous session left {} documents unfinished: {} resumed, {} interrupted twice, {} gone",
                   docs.size(), plan.resumed.size(), plan.interrupted.size(), plan.removed.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const UnfinishedDocument& d = docs[i];
      if (fates[i] == Fate::Interrupted) {
        if (!manager->update_progress_of(library.number, d.id, d.file_path, IngestionStage::Failed, 0.0, kInterrupted))
          return;
      } else if (fates[i] == Fate::Resumed) {
        const auto ticket = manager->enqueue(d.file_path);
        resumed.push_back({&d, ticket.id});
        if (!manager->update_progress_of(library.number, d.id, d.file_path, IngestionStage::Queued, 0.0,
                                         steps::queued_message(ticket.position))) {
          for (const Queued& q : resumed) manager->remove_queue_ticket(q.ticket);
          return;
        }
      } else {
        continue;
      }
      manager->emit_progress(app, d.id);
    }
  }

  std::string refusal;
  const bool settled =
      until_the_store_takes_it(lock, library, "Settling the unfinished documents", [&](IngestionManager& m) {
        auto done = m.db()->settle_unfinished_documents(plan, kInterrupted);
        if (done.ok()) return Status{};
        refusal = done.error().to_string();
        return Status(std::move(done).error());
      });
  auto manager = lock();
  if (!manager) return;
  if (!settled) {
    // A store that refuses for good: what was shown queued ends with why.
    for (const Queued& q : resumed) {
      manager->remove_queue_ticket(q.ticket);
      if (refusal.empty()) continue;
      if (manager->update_progress_of(library.number, q.doc->id, q.doc->file_path, IngestionStage::Failed, 0.0,
                                      refusal))
        manager->emit_progress(app, q.doc->id);
    }
    return;
  }
  for (const std::string& id : plan.removed) app.emit("document-deleted", id);

  const runtime::EitherStop ends(manager->stopping(), library.stop);
  const std::stop_token stop = ends.token();
  for (const auto& [d, ticket] : resumed) {
    if (stop.stop_requested()) return;
    auto lease = manager->lease_path(d->file_path, stop);
    if (!lease) return;
    // Another road may have taken the document meanwhile (a re-import, a
    // reset, a delete): it is theirs then.
    auto stored = manager->db()->get_document(d->id);
    if (!stored.ok() || !stored->has_value() || (*stored)->status != DocumentStatus::Pending) {
      manager->remove_queue_ticket(ticket);
      continue;
    }
    logger()->info("Resuming the ingestion of {}", d->file_path);
    ExistingOptions options;
    options.stop = stop;
    options.lease = &*lease;
    options.queued = true;
    options.cooldown = true;
    (void)ingest_existing_document(*manager, **stored, app, options);
  }
}

}  // namespace

void start_resuming_unfinished_documents(const std::shared_ptr<IngestionManager>& manager, AppHandlePtr app) {
  try {
    // Weak: a wait for the store must not keep the manager alive.
    runtime::spawn([weak = std::weak_ptr<IngestionManager>(manager), app = std::move(app)] {
      steps::run_guarded("Resuming unfinished documents", [&] { resume([&weak] { return weak.lock(); }, *app); });
    });
  } catch (const std::exception& e) {
    logger()->warn("Unfinished documents could not be resumed: {}", e.what());
  }
}

steps::Again steps::wait_to_process_again(IngestionManager& manager, const Document& doc, const std::string& path,
                                          AppHandle& app, const Library& library, AppError& error) {
  logger()->warn("The store refused a step of processing {}: {}; it is processed again once the store takes writes",
                 path, error.to_string());
  manager.update_progress(doc.id, path, IngestionStage::Queued, 0.0, "Waiting for the database");
  run_guarded("Progress event", [&] { manager.emit_progress(app, doc.id); });
  UnfinishedPlan plan;
  plan.resumed.push_back(doc.id);
  std::optional<AppError> lasting;
  const std::string what = "Taking up " + path + " again";
  const bool settled = until_the_store_takes_it([&manager] { return &manager; }, library, what.c_str(),
                                                [&](IngestionManager& m) -> Status {
                                                  auto done = m.db()->settle_unfinished_documents(plan, kInterrupted);
                                                  if (done.ok()) return {};
                                                  if (!is_passing_refusal(done.error())) lasting = done.error();
                                                  return Status(std::move(done).error());
                                                });
  if (!settled && lasting) {
    error = std::move(*lasting);
    return Again::Fail;
  }
  if (settled) {
    auto stored = manager.db()->get_document(doc.id);
    if (stored.ok() && stored->has_value() && (*stored)->status == DocumentStatus::Pending) return Again::Process;
  }
  error = AppError::ingestion("Ingestion cancelled");
  return Again::Leave;
}

}  // namespace tessaryn::ingestion
