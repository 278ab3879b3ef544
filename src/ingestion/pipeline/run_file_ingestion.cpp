// Per-file ingestion: change detection, registration, the wait for the
// slot, processing, the outcome, title, related content and cooldown.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "database/refusal.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/steps.h"
#include "util/id.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace {

using steps::logger;

AppError cancelled_error() { return AppError::ingestion("Ingestion cancelled"); }

std::string file_name_title(const std::string& path_text) {
  const std::string name = std::filesystem::path(path_text).filename().string();
  return !name.empty() && utf8::is_valid(name) ? name : "unknown";
}

// Whether the file a document was made from is no longer there as it was:
// gone (a folder in its place included), or holding other content.
bool left_its_path(const Document& doc, const std::string& hash) {
  if (file_gone(doc.file_path)) return true;
  auto now = compute_file_hash(doc.file_path);
  return now.ok() && *now != hash;
}

// The stored document of this content that the new file is a move of: a
// completed one whose own file left its path. A copy beside its original
// is none, and becomes a document of its own.
const Document* moved_from(const std::vector<Document>& same_content, const std::string& hash) {
  for (const Document& doc : same_content) {
    if (doc.status == DocumentStatus::Completed && left_its_path(doc, hash)) return &doc;
  }
  return nullptr;
}

// One call's ties to the library it began in: the caller's stop and the
// library's, as one, and whether the caller or a reset gave up the work.
class Road {
 public:
  Road(IngestionManager& manager, const RunOptions& options, bool tries_again = false)
      : manager_(manager),
        options_(options),
        tries_again_(tries_again),
        library_(manager.library()),
        stop_(options.stop, library_.stop) {}

  const RunOptions& options() const { return options_; }
  std::uint64_t library() const { return library_.number; }
  const Library& whole_library() const { return library_; }
  // Whether a registration the store refuses for now is tried again later.
  bool tries_again() const { return tries_again_; }
  std::stop_token stop() const { return stop_.token(); }
  bool abandoned() const { return (options_.abandoned && options_.abandoned()) || manager_.library_gone(library()); }

 private:
  IngestionManager& manager_;
  const RunOptions& options_;
  bool tries_again_;
  Library library_;
  runtime::EitherStop stop_;
};

// What one call works on, kept outside the part that may throw so that a
// registered document can still be recorded as failed.
struct Run {
  Run(IngestionManager& m, AppHandle& a, const Road& r, std::string path)
      : manager(m), app(a), road(r), path_text(std::move(path)) {}

  IngestionManager& manager;
  AppHandle& app;
  const Road& road;
  std::string path_text;
  std::string document_id;  // the id a new document takes; a new one when empty
  std::optional<PathLease> own_lease;
  std::optional<Document> registered;
  bool outcome_recorded = false;

  // The failure path (see steps::record_failure). Work given up by a reset
  // records nothing: its document went with the library.
  void record_failure(const AppError& error, const AppError* refusal = nullptr) {
    outcome_recorded = true;
    if (road.abandoned()) {
      logger()->info("Ingestion cancelled, the library it was for is gone: {}", path_text);
      return;
    }
    steps::record_failure(manager, *registered, path_text, app, error, refusal, [&](const std::string& message) {
      logger()->error("Ingestion failed, releasing semaphore: {} - {}", path_text, message);
    });
  }

  Result<Document> fail(AppError error) {
    record_failure(error);
    if (road.abandoned()) return cancelled_error();
    return error;
  }

  Result<Document> run();
  // Puts the registered document `id` in the queue with its progress; false
  // (and out of the queue again) when the work was given up.
  bool queue(const std::string& id, IngestionManager::QueueTicket& ticket);
  Result<Document> after_registration(IngestionManager::QueueTicket ticket);
};

Result<Document> Run::run() {
  Database& db = *manager.db();
  TRY_ASSIGN(hash, compute_file_hash(path_text));
  // A road that tries again does not wait out another process's lock with
  // the store held: every file waiting so would hold up the page's reads.
  std::optional<Database::RefuseAtOnce> at_once;
  if (road.tries_again()) at_once.emplace();

  TRY_ASSIGN(by_path, db.get_document_by_path(path_text));
  if (by_path) {
    const bool hash_changed = by_path->file_hash != hash;
    if (!hash_changed && by_path->status == DocumentStatus::Completed) {
      logger()->info("File already ingested and unchanged: {}", path_text);
      return std::move(*by_path);
    }
    logger()->info("Re-ingesting file: {} (status: {}, hash_changed: {})", path_text, display_name(by_path->status),
                   hash_changed);
    TRY_STATUS(db.delete_document(by_path->id));
  }

  TRY_ASSIGN(same_content, db.get_documents_by_hash(hash));
  if (const Document* by_hash = moved_from(same_content, hash)) {
    logger()->info("File renamed: {} -> {} (updating path only)", by_hash->file_path, path_text);
    TRY_STATUS(db.update_document_path(by_hash->id, path_text, file_name_title(path_text)));
    TRY_ASSIGN(moved, db.get_document(by_hash->id));
    if (!moved) return AppError::not_found("Document not found after path update");
    return std::move(*moved);
  }

  TRY_ASSIGN(doc, new_document_from_file(path_text));
  if (!document_id.empty()) doc.id = document_id;
  TRY_STATUS(db.insert_document(doc));
  at_once.reset();
  IngestionManager::QueueTicket ticket;
  if (!queue(doc.id, ticket)) {
    TRY_STATUS(db.delete_document(doc.id));
    return cancelled_error();
  }
  registered = std::move(doc);
  return after_registration(ticket);
}

bool Run::queue(const std::string& id, IngestionManager::QueueTicket& ticket) {
  ticket = manager.enqueue(path_text);
  // Its progress is written only while its library is the store's: a reset
  // after this point forgets the entry with the rest.
  if (road.abandoned() || !manager.update_progress_of(road.library(), id, path_text, IngestionStage::Queued, 0.0,
                                                      steps::queued_message(manager.queue_len()))) {
    manager.remove_queue_ticket(ticket.id);
    return false;
  }
  return true;
}

Result<Document> Run::after_registration(IngestionManager::QueueTicket ticket) {
  const Document& doc = *registered;
  // Held through the cooldown after the loop.
  runtime::FifoSemaphore::Permit permit;
  for (bool first = true;; first = false) {
    // Back in the queue after a refusal that passed.
    if (!first && !queue(doc.id, ticket)) return cancelled_error();
    logger()->info("File queued for ingestion (position {}): {}", ticket.position, path_text);
    manager.emit_progress(app, doc.id);

    {
      // A wait that ends without the slot (abandoned, or an exception) takes
      // its own item with it, so positions and the cooldown stay true.
      struct TicketGuard {
        IngestionManager& manager;
        std::uint64_t id;
        ~TicketGuard() {
          if (id != 0) manager.remove_queue_ticket(id);
        }
      } guard{manager, ticket.id};
      permit = manager.semaphore().acquire(road.stop());
      if (!permit.held()) return fail(cancelled_error());
      guard.id = 0;
    }
    manager.remove_queued_path(path_text);
    logger()->info("Starting ingestion (semaphore acquired): {}", path_text);

    std::optional<AppError> ended;
    if (steps::process_round(
            manager, doc, path_text, app, road.whole_library(), permit, outcome_recorded, ended,
            [&] {
              outcome_recorded = true;
              logger()->info("Ingestion complete, releasing semaphore: {}", path_text);
            },
            [&](const AppError& error, const AppError* refusal) { record_failure(error, refusal); })) {
      continue;
    }
    if (road.abandoned()) return cancelled_error();
    if (ended) return std::move(*ended);
    break;
  }

  steps::cooldown_while_others_wait(manager, road.stop());

  TRY_ASSIGN(stored, manager.db()->get_document(doc.id));
  if (!stored) return AppError::not_found("Document not found after ingestion");
  return std::move(*stored);
}

// One try of run_file_ingestion; `registered` tells whether the file's
// document was stored (what follows is recorded on the document itself).
Result<Document> ingest_once(IngestionManager& manager, const std::filesystem::path& path, AppHandle& app,
                             const Road& road, bool& registered, const std::string& document_id = {}) {
  // A lossy stored path could not be opened again, and two such names could
  // collide: refused, also when only the canonical form (through a link) is.
  const std::string& raw = path.native();
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  for (const std::string* text : {&raw, &canonical.native()}) {
    if (!utf8::is_valid(*text)) {
      return AppError::ingestion("File path is not valid UTF-8 and cannot be stored: " + utf8::sanitize(*text));
    }
  }
  Run run(manager, app, road, normalize_path(raw));
  run.document_id = document_id;
  const PathLease* lease = road.options().lease;
  if (lease == nullptr || !lease->held() || lease->path() != run.path_text) {
    run.own_lease = manager.lease_path(run.path_text, road.stop());
    if (!run.own_lease) return cancelled_error();
  }
  auto result = steps::catch_unexpected([&] { return run.run(); },
                                        [&](const AppError& error) {
                                          if (run.registered && !run.outcome_recorded) run.record_failure(error);
                                        });
  registered = run.registered.has_value();
  return result;
}

}  // namespace

bool file_gone(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISDIR(st.st_mode);
}

Result<Document> run_file_ingestion(IngestionManager& manager, const std::filesystem::path& path, AppHandle& app,
                                    const RunOptions& options) {
  const Road road(manager, options);
  bool registered = false;
  return ingest_once(manager, path, app, road, registered);
}

Result<Document> ingest_when_store_takes_it(IngestionManager& manager, const std::filesystem::path& path,
                                            AppHandle& app, const RunOptions& options) {
  // The library of the first try, also for the later ones.
  const Road road(manager, options, true);
  auto pause = manager.options().status_retry_pause;
  // The id under which the page sees the file wait; its document takes it.
  std::string waiting_id;
  const std::string path_text = normalize_path(path.native());
  bool registered = false;
  auto result = [&]() -> Result<Document> {
    for (;;) {
      auto attempt = ingest_once(manager, path, app, road, registered, waiting_id);
      if (attempt.ok() || registered || !is_passing_refusal(attempt.error())) return attempt;
      if (road.abandoned()) return cancelled_error();
      // Nothing of the file is stored yet, and nothing is held while waiting:
      // neither the slot nor (unless the caller holds it) the path's lease.
      logger()->warn("The store refused to register {}: {}; trying again in {} s", path_text,
                     attempt.error().to_string(), static_cast<double>(pause.count()) / 1000.0);
      if (options.show_waiting && waiting_id.empty()) {
        waiting_id = uuid_v4();
        manager.update_progress_of(road.library(), waiting_id, path_text, IngestionStage::Queued, 0.0,
                                   "Waiting for the database");
        manager.emit_progress(app, waiting_id);
      }
      const bool slept = manager.options().sleep(road.stop(), pause);
      if (road.abandoned()) return cancelled_error();
      if (!slept) return attempt;
      pause = next_retry_pause(pause, manager.options().status_retry_pause);
    }
  }();
  // A registered document shows its own end under the id; a file found
  // unchanged or moved keeps its stored document, and one never registered
  // ends with why. Work a reset gave up leaves no row.
  if (!waiting_id.empty() && !registered) {
    if (road.abandoned()) return result;
    if (result.ok()) {
      manager.update_progress_of(road.library(), waiting_id, path_text, IngestionStage::Completed, 1.0,
                                 "Ingestion complete");
    } else {
      manager.update_progress_of(road.library(), waiting_id, path_text, IngestionStage::Failed, 0.0,
                                 result.error().to_string());
    }
    manager.emit_progress(app, waiting_id);
  }
  return result;
}

}  // namespace tessaryn::ingestion
