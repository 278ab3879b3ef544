// The one shared object of the ingestion pipeline: the handles processing
// needs, the progress of every document seen since start (or the last
// reset), the cancellation marks, the wait queue, the single processing slot
// and the per-path leases that keep two roads off the same file.
//
//   auto manager = std::make_shared<IngestionManager>(db, llm_client, settings);
//   Result<Document> doc = run_file_ingestion(*manager, "/home/me/notes.md", app);
//
// What the program has accepted to do outlives the program: a file is
// written to the store as a document before anything relies on it, and a
// write the store refuses for now (another process holding it, a full disk)
// is tried again later, never holding the processing slot, until it lands
// or its subject is gone. The document row is the record of intent; what
// this object keeps in memory only caches it, and a start takes up again
// whatever rows the last run left unfinished.
//
// A refusal of the store that passes (busy, locked, full: is_passing_refusal)
// never ends accepted work, at whatever step it comes: the work waits and is
// taken up again. A refusal that lasts is shown to the person, with the file
// it concerns. Nothing damaged is ever read as empty, and nothing a person
// wrote is overwritten because it could not be read.
//
// Lock rules: the progress map, the cancellation set, the queue and the
// lease table each have their own lock, held for a few statements only and
// never across a wait, a request or a call into another subsystem; no two of
// them are ever held at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/database.h"
#include "database/records.h"
#include "database/refusal.h"
#include "error/result.h"
#include "host/app_handle.h"
#include "ingestion/pipeline/status_writes.h"
#include "llm/client.h"
#include "llm/client_slot.h"
#include "runtime/clock.h"
#include "runtime/interval_gate.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "util/file.h"

namespace tessaryn::ingestion {

// Largest file that is hashed or read as text: 500 MiB (exactly this is accepted).
inline constexpr std::uint64_t kMaxIngestFileSize = 524'288'000;
// Pause after a completed file while others wait for the slot.
inline constexpr std::chrono::milliseconds kCooldown{2000};
// The pause rule for refused writes (an ingestion's status, a watched
// file's registration) is the store's own.
using tessaryn::kStatusRetryLongestPause;
using tessaryn::kStatusRetryPause;
using tessaryn::next_retry_pause;

// Related content: at most this many documents are reported...
inline constexpr std::uint64_t kRelatedLimit = 5;
// ...each with a cosine similarity of at least this between one of its
// chunks and one of the new document's first chunks. Unrelated texts under
// the embedding model sit well below it and rewordings of the same text
// above; it wants calibrating on real collections.
inline constexpr double kRelatedSimilarityThreshold = 0.75;
// A new related-content pop-up opens at most this often, so that each one
// shown can be read before the next; findings in between are still sent to
// the page and logged.
inline constexpr std::chrono::seconds kRelatedPopupInterval{5};

// One registered file waiting for the processing slot.
struct QueueItem {
  std::string path;  // the canonical path text, as in its progress entry
  DateTime queued_at{};
};
// {"path", "queued_at" (RFC 3339)}
void to_json(nlohmann::ordered_json& j, const QueueItem& v);

// Payload of "related-content-found".
struct RelatedContentFound {
  std::string new_document_id;
  std::string new_document_title;
  std::vector<RelatedDocument> related_documents;
};
void to_json(nlohmann::ordered_json& j, const RelatedContentFound& v);

// Waits that tests shorten. The program uses the defaults.
struct ManagerOptions {
  using Sleep = std::function<bool(std::stop_token, std::chrono::milliseconds)>;
  std::chrono::milliseconds cooldown = kCooldown;
  // Sleeps for the duration; returns false when the stop came first. Also
  // the pause between the rounds of the embedding run.
  Sleep sleep;
  // First pause before a refused status write or registration is tried again.
  std::chrono::milliseconds status_retry_pause = kStatusRetryPause;
  // The time by which related-content pop-ups are spaced; the steady
  // clock when none.
  std::shared_ptr<runtime::Clock> popup_clock;
};

class IngestionManager;

// The library a road of ingestion works for. A reset of the store begins a
// new one: the stop of the old one is requested, so its waits end, and what
// its roads would write after that is not wanted (library_gone).
struct Library {
  std::uint64_t number = 0;
  std::stop_token stop;
};

// Exclusive right to ingest, re-process or delete the document of one path.
// Every road that changes the document stored under a path holds the path's
// lease while it does: run_file_ingestion takes it itself (unless handed the
// caller's), and re-processing, deleting from the page, the watcher and the
// initial scan take it before they delete. Leases of one path are granted in
// the order they were asked for. Never ask for a lease while holding the
// processing slot (the slot is always taken second). A lease must not
// outlive its manager.
class PathLease {
 public:
  PathLease() = default;
  PathLease(PathLease&& other) noexcept;
  PathLease& operator=(PathLease&& other) noexcept;
  PathLease(const PathLease&) = delete;
  PathLease& operator=(const PathLease&) = delete;
  ~PathLease() { release(); }

  // The canonical path text the lease is for.
  const std::string& path() const { return path_; }
  bool held() const { return manager_ != nullptr; }
  void release();

 private:
  friend class IngestionManager;
  struct Slot;
  PathLease(IngestionManager* manager, std::string path, std::shared_ptr<Slot> slot,
            runtime::FifoSemaphore::Permit permit);

  IngestionManager* manager_ = nullptr;
  std::string path_;
  std::shared_ptr<Slot> slot_;
  runtime::FifoSemaphore::Permit permit_;
};

class IngestionManager {
 public:
  IngestionManager(std::shared_ptr<Database> db, std::shared_ptr<LlmClientSlot> llm_client,
                   std::shared_ptr<SharedSettings> settings, ManagerOptions options = {});
  IngestionManager(const IngestionManager&) = delete;
  IngestionManager& operator=(const IngestionManager&) = delete;
  // Ends a pause of the embedding run under way.
  ~IngestionManager();

  const std::shared_ptr<Database>& db() const { return db_; }
  const std::shared_ptr<LlmClientSlot>& llm_client_slot() const { return llm_client_; }
  const std::shared_ptr<SharedSettings>& settings() const { return settings_; }
  const ManagerOptions& options() const { return options_; }
  // A copy of the configured client, taken under the slot's lock; none while no key is known.
  std::optional<llm::LlmClient> llm_client() const { return llm_client_->get(); }

  // --- progress ---
  std::optional<IngestionProgress> get_progress(std::string_view document_id) const;
  // No defined order.
  std::vector<IngestionProgress> get_all_progress() const;
  // Replaces the entry of the id; emits nothing. Nothing for a document of a
  // library a reset left behind.
  void update_progress(std::string_view document_id, std::string_view file_path, IngestionStage stage, double progress,
                       std::string message);
  // "ingestion-progress" with the stored entry to every window; nothing without one.
  void emit_progress(AppHandle& app, std::string_view document_id) const;
  // Replaces only the message of an existing entry, then emits it; nothing
  // when the id has no entry (the progress was cleared meanwhile).
  void set_progress_message(AppHandle& app, std::string_view document_id, std::string message);

  // --- cancellation ---
  void request_cancellation(std::string_view document_id);
  bool is_cancelled(std::string_view document_id) const;
  void clear_cancellation(std::string_view document_id);
  // True when the id was marked; the mark is removed in the same step.
  bool take_cancellation(std::string_view document_id);

  // Empties progress, cancellation marks and queue in turn. The slot and
  // the leases are untouched: a document being processed goes on.
  void clear_all();

  // --- the library ---
  Library library() const;
  // True once a reset began another library than `number`.
  bool library_gone(std::uint64_t number) const;
  // Called by the reset before the store is emptied: the roads of the old
  // library are stopped, and the progress of its documents is no longer
  // written (update_progress passes over their ids), so that what ends
  // after clear_all leaves no entry behind.
  void begin_new_library();
  // update_progress for a road of the library `number`: nothing is written,
  // and false returned, once that library is gone.
  bool update_progress_of(std::uint64_t library, std::string_view document_id, std::string_view file_path,
                          IngestionStage stage, double progress, std::string message);

  // --- queue and slot ---
  struct QueueTicket {
    std::uint64_t id = 0;
    std::size_t position = 0;  // the queue's length after the append
  };
  // Appends an item stamped with the current UTC time.
  QueueTicket enqueue(std::string path);
  std::size_t queue_len() const;
  std::vector<QueueItem> queue_items() const;
  // Every item of the path (its file obtained the slot).
  void remove_queued_path(std::string_view path);
  // The one item of an abandoned wait.
  void remove_queue_ticket(std::uint64_t ticket);

  // One permit for the whole program, handed out in arrival order.
  runtime::FifoSemaphore& semaphore() { return semaphore_; }
  // True while a document holds the slot.
  bool is_processing() const { return semaphore_.available() == 0; }

  // --- path leases ---
  // Waits for the lease of the path (normalised with normalize_path first).
  PathLease lease_path(std::string_view path);
  // The same; none when the stop is requested before the lease comes.
  std::optional<PathLease> lease_path(std::string_view path, std::stop_token stop);
  // How many hold or wait for the path's lease (for diagnostics and tests).
  std::size_t lease_users(std::string_view path) const;

  // How a document's ingestion ended when the store refused to take it at
  // once: written in the background, outside the slot. They stop with the
  // manager.
  StatusWrites& status_writes() { return status_writes_; }
  // Requested when the manager goes: background work waiting for the store
  // or the slot ends.
  std::stop_token stopping() const { return stopping_.get_token(); }

  // --- the background run that embeds chunks stored without vectors ---
  // True when the caller is to start a run; false when one is under way,
  // which then goes round once more.
  bool claim_embedding_run();
  // True when another run was asked for meanwhile: the caller goes round
  // again. False once the run is over.
  bool finish_embedding_run();
  bool embedding_run_active() const;
  // The run's pause between two rounds, waited with options().sleep on the
  // token begin_embedding_pause() gives: a new request for a run (a new
  // key, a document left waiting) and the manager's end stop it early.
  std::stop_token begin_embedding_pause();
  void end_embedding_pause();
  // A document was kept without its vectors because the service could not
  // be reached: tells the listener, which starts the run.
  void embeddings_waiting();
  // Called by embeddings_waiting(); must return at once.
  void on_embeddings_waiting(std::function<void()> listener);

  // --- steps run while holding the slot, after a document completed ---
  // A short title from the first chunks, or none; never fails, stores nothing.
  std::optional<std::string> generate_document_title(std::string_view document_id) const;
  // Looks for other documents close to this one and, when some are found,
  // sends "related-content-found" and opens the pop-up. Never fails.
  void find_related_content(const Document& document, AppHandle& app) const;

 private:
  friend class PathLease;
  void drop_lease_slot(const std::string& path, const std::shared_ptr<PathLease::Slot>& slot);

  std::shared_ptr<Database> db_;
  std::shared_ptr<LlmClientSlot> llm_client_;
  std::shared_ptr<SharedSettings> settings_;
  ManagerOptions options_;

  mutable std::shared_mutex progress_mu_;
  std::unordered_map<std::string, IngestionProgress> progress_;
  // Under progress_mu_: the current library, and the ids of documents that
  // had progress in an earlier one.
  std::uint64_t library_ = 0;
  std::stop_source library_stop_;
  std::unordered_set<std::string> forgotten_;

  mutable std::shared_mutex cancelled_mu_;
  std::set<std::string, std::less<>> cancelled_;

  struct QueueEntry {
    std::uint64_t ticket;
    QueueItem item;
  };
  mutable std::shared_mutex queue_mu_;
  std::vector<QueueEntry> queue_;
  std::uint64_t next_ticket_ = 1;

  runtime::FifoSemaphore semaphore_{1};

  mutable std::mutex leases_mu_;
  std::map<std::string, std::shared_ptr<PathLease::Slot>, std::less<>> leases_;

  mutable std::mutex embedding_run_mu_;
  bool embedding_running_ = false;
  bool embedding_again_ = false;
  std::optional<std::stop_source> embedding_pause_;
  std::function<void()> on_embeddings_waiting_;
  std::stop_source stopping_;

  // Last: its task ends before anything else of the manager goes.
  StatusWrites status_writes_;
  mutable runtime::IntervalGate related_popups_;
};

// The file opened for reading its content, with the errors hashing gives:
// Io for a missing, unreadable or non-regular file, Ingestion above
// kMaxIngestFileSize. Checks a file before anything is given up for it.
Result<RegularFile> open_for_hashing(const std::filesystem::path& path);

// A file's content hash with the number of bytes it covers.
struct FileDigest {
  std::string hash;
  std::uint64_t size = 0;
};
// compute_file_hash with the size of what was hashed, with its errors.
Result<FileDigest> digest_file(const std::filesystem::path& path);

// Lowercase hex SHA-256 of the file's content, read in 1 MiB pieces.
// Io for a missing or unreadable file ("Is a directory" for a folder, "Not a
// regular file" for a FIFO or a device, which is never waited on);
// Ingestion "File too large ({:.1} MB). Maximum size is 500 MB." above
// kMaxIngestFileSize.
Result<std::string> compute_file_hash(const std::filesystem::path& path);

// The pending record of a file about to be registered (hashes it); stores nothing.
Result<Document> new_document_from_file(const std::filesystem::path& path);

// "File too large ({:.1} MB). Maximum size is 500 MB."
AppError file_too_large(std::uint64_t size);

}  // namespace tessaryn::ingestion
