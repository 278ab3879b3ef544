#include "ingestion/pipeline/manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "ingestion/pipeline/steps.h"
#include "runtime/clock.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/id.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace {

using steps::logger;

}  // namespace

void to_json(nlohmann::ordered_json& j, const QueueItem& v) {
  j = nlohmann::ordered_json::object();
  j["path"] = v.path;
  j["queued_at"] = format_datetime(v.queued_at);
}

void to_json(nlohmann::ordered_json& j, const RelatedContentFound& v) {
  j = nlohmann::ordered_json::object();
  j["new_document_id"] = v.new_document_id;
  j["new_document_title"] = v.new_document_title;
  j["related_documents"] = v.related_documents;
}

// --- path leases ---------------------------------------------------------------

struct PathLease::Slot {
  runtime::FifoSemaphore sem{1};
  std::size_t users = 0;  // holders and waiters; guarded by the manager's leases_mu_
};

PathLease::PathLease(IngestionManager* manager, std::string path, std::shared_ptr<Slot> slot,
                     runtime::FifoSemaphore::Permit permit)
    : manager_(manager), path_(std::move(path)), slot_(std::move(slot)), permit_(std::move(permit)) {}

PathLease::PathLease(PathLease&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      path_(std::move(other.path_)),
      slot_(std::move(other.slot_)),
      permit_(std::move(other.permit_)) {}

PathLease& PathLease::operator=(PathLease&& other) noexcept {
  if (this != &other) {
    release();
    manager_ = std::exchange(other.manager_, nullptr);
    path_ = std::move(other.path_);
    slot_ = std::move(other.slot_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

void PathLease::release() {
  if (manager_ == nullptr) return;
  permit_.release();
  manager_->drop_lease_slot(path_, slot_);
  slot_.reset();
  manager_ = nullptr;
}

// --- manager ---------------------------------------------------------------------

IngestionManager::IngestionManager(std::shared_ptr<Database> db, std::shared_ptr<LlmClientSlot> llm_client,
                                   std::shared_ptr<SharedSettings> settings, ManagerOptions options)
    : db_(std::move(db)),
      llm_client_(std::move(llm_client)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      status_writes_(db_, options_.status_retry_pause),
      related_popups_(kRelatedPopupInterval, options_.popup_clock) {
  if (!options_.sleep) {
    options_.sleep = [](std::stop_token stop, std::chrono::milliseconds d) {
      return runtime::sleep_for(stop, runtime::scaled_wait(d));
    };
  }
}

std::optional<IngestionProgress> IngestionManager::get_progress(std::string_view document_id) const {
  std::shared_lock lock(progress_mu_);
  auto it = progress_.find(std::string(document_id));
  if (it == progress_.end()) return std::nullopt;
  return it->second;
}

std::vector<IngestionProgress> IngestionManager::get_all_progress() const {
  std::shared_lock lock(progress_mu_);
  std::vector<IngestionProgress> out;
  out.reserve(progress_.size());
  for (const auto& [id, p] : progress_) out.push_back(p);
  return out;
}

void IngestionManager::update_progress(std::string_view document_id, std::string_view file_path, IngestionStage stage,
                                       double progress, std::string message) {
  IngestionProgress p{std::string(document_id), std::string(file_path), stage, progress, std::move(message)};
  std::unique_lock lock(progress_mu_);
  if (forgotten_.count(p.document_id)) return;
  progress_[p.document_id] = std::move(p);
}

bool IngestionManager::update_progress_of(std::uint64_t library, std::string_view document_id,
                                          std::string_view file_path, IngestionStage stage, double progress,
                                          std::string message) {
  IngestionProgress p{std::string(document_id), std::string(file_path), stage, progress, std::move(message)};
  std::unique_lock lock(progress_mu_);
  if (library != library_) return false;
  progress_[p.document_id] = std::move(p);
  return true;
}

Library IngestionManager::library() const {
  std::shared_lock lock(progress_mu_);
  return Library{library_, library_stop_.get_token()};
}

bool IngestionManager::library_gone(std::uint64_t number) const {
  std::shared_lock lock(progress_mu_);
  return number != library_;
}

void IngestionManager::begin_new_library() {
  std::stop_source old;
  {
    std::unique_lock lock(progress_mu_);
    ++library_;
    old = std::exchange(library_stop_, std::stop_source());
    for (const auto& [id, p] : progress_) forgotten_.insert(id);
  }
  // Outside the lock: the waits it ends run their callbacks here.
  old.request_stop();
}

void IngestionManager::emit_progress(AppHandle& app, std::string_view document_id) const {
  // Copied out first: the event goes to foreign code, which may read the map.
  auto entry = get_progress(document_id);
  if (!entry) return;
  app.emit("ingestion-progress", nlohmann::ordered_json(*entry));
}

void IngestionManager::set_progress_message(AppHandle& app, std::string_view document_id, std::string message) {
  {
    std::unique_lock lock(progress_mu_);
    auto it = progress_.find(std::string(document_id));
    if (it == progress_.end()) return;
    it->second.message = std::move(message);
  }
  emit_progress(app, document_id);
}

void IngestionManager::request_cancellation(std::string_view document_id) {
  logger()->info("Cancellation requested for document: {}", document_id);
  std::unique_lock lock(cancelled_mu_);
  cancelled_.emplace(document_id);
}

bool IngestionManager::is_cancelled(std::string_view document_id) const {
  std::shared_lock lock(cancelled_mu_);
  return cancelled_.find(document_id) != cancelled_.end();
}

void IngestionManager::clear_cancellation(std::string_view document_id) {
  std::unique_lock lock(cancelled_mu_);
  if (auto it = cancelled_.find(document_id); it != cancelled_.end()) cancelled_.erase(it);
}

bool IngestionManager::take_cancellation(std::string_view document_id) {
  std::unique_lock lock(cancelled_mu_);
  auto it = cancelled_.find(document_id);
  if (it == cancelled_.end()) return false;
  cancelled_.erase(it);
  return true;
}

void IngestionManager::clear_all() {
  logger()->info("Clearing all ingestion progress");
  {
    std::unique_lock lock(progress_mu_);
    progress_.clear();
  }
  {
    std::unique_lock lock(cancelled_mu_);
    cancelled_.clear();
  }
  std::unique_lock lock(queue_mu_);
  queue_.clear();
}

IngestionManager::QueueTicket IngestionManager::enqueue(std::string path) {
  std::unique_lock lock(queue_mu_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back({ticket, QueueItem{std::move(path), utc_now()}});
  return {ticket, queue_.size()};
}

std::size_t IngestionManager::queue_len() const {
  std::shared_lock lock(queue_mu_);
  return queue_.size();
}

std::vector<QueueItem> IngestionManager::queue_items() const {
  std::shared_lock lock(queue_mu_);
  std::vector<QueueItem> out;
  out.reserve(queue_.size());
  for (const auto& e : queue_) out.push_back(e.item);
  return out;
}

void IngestionManager::remove_queued_path(std::string_view path) {
  std::unique_lock lock(queue_mu_);
  std::erase_if(queue_, [&](const QueueEntry& e) { return e.item.path == path; });
}

void IngestionManager::remove_queue_ticket(std::uint64_t ticket) {
  std::unique_lock lock(queue_mu_);
  std::erase_if(queue_, [&](const QueueEntry& e) { return e.ticket == ticket; });
}

PathLease IngestionManager::lease_path(std::string_view path) {
  auto lease = lease_path(path, std::stop_token());
  return std::move(*lease);  // a wait without a stop always ends with the lease
}

std::optional<PathLease> IngestionManager::lease_path(std::string_view path, std::stop_token stop) {
  std::string key = normalize_path(path);
  std::shared_ptr<PathLease::Slot> slot;
  {
    std::lock_guard lock(leases_mu_);
    auto& entry = leases_[key];
    if (!entry) entry = std::make_shared<PathLease::Slot>();
    ++entry->users;
    slot = entry;
  }
  auto permit = slot->sem.acquire(stop);
  if (!permit.held()) {
    drop_lease_slot(key, slot);
    return std::nullopt;
  }
  return PathLease(this, std::move(key), std::move(slot), std::move(permit));
}

std::size_t IngestionManager::lease_users(std::string_view path) const {
  const std::string key = normalize_path(path);
  std::lock_guard lock(leases_mu_);
  auto it = leases_.find(key);
  return it == leases_.end() ? 0 : it->second->users;
}

void IngestionManager::drop_lease_slot(const std::string& path, const std::shared_ptr<PathLease::Slot>& slot) {
  std::lock_guard lock(leases_mu_);
  if (--slot->users > 0) return;
  auto it = leases_.find(path);
  if (it != leases_.end() && it->second == slot) leases_.erase(it);
}

IngestionManager::~IngestionManager() {
  stopping_.request_stop();
  std::lock_guard lock(embedding_run_mu_);
  if (embedding_pause_) embedding_pause_->request_stop();
}

bool IngestionManager::claim_embedding_run() {
  std::lock_guard lock(embedding_run_mu_);
  if (embedding_running_) {
    // A run that waits out an outage tries again now: something changed.
    if (embedding_pause_)
      embedding_pause_->request_stop();
    else
      embedding_again_ = true;
    return false;
  }
  embedding_running_ = true;
  return true;
}

bool IngestionManager::finish_embedding_run() {
  std::lock_guard lock(embedding_run_mu_);
  if (std::exchange(embedding_again_, false)) return true;
  embedding_running_ = false;
  return false;
}

bool IngestionManager::embedding_run_active() const {
  std::lock_guard lock(embedding_run_mu_);
  return embedding_running_;
}

std::stop_token IngestionManager::begin_embedding_pause() {
  std::lock_guard lock(embedding_run_mu_);
  embedding_pause_.emplace();
  // A request that came while the round ran: the next round starts now.
  if (std::exchange(embedding_again_, false)) embedding_pause_->request_stop();
  return embedding_pause_->get_token();
}

void IngestionManager::end_embedding_pause() {
  std::lock_guard lock(embedding_run_mu_);
  embedding_pause_.reset();
}

void IngestionManager::embeddings_waiting() {
  std::function<void()> listener;
  {
    std::lock_guard lock(embedding_run_mu_);
    listener = on_embeddings_waiting_;
  }
  if (listener) listener();
}

void IngestionManager::on_embeddings_waiting(std::function<void()> listener) {
  std::lock_guard lock(embedding_run_mu_);
  on_embeddings_waiting_ = std::move(listener);
}

// --- files -------------------------------------------------------------------------

AppError file_too_large(std::uint64_t size) {
  return AppError::ingestion(fmt::format("File too large ({:.1f} MB). Maximum size is {} MB.",
                                         static_cast<double>(size) / 1048576.0, kMaxIngestFileSize / 1048576));
}

Result<RegularFile> open_for_hashing(const std::filesystem::path& path) {
  // A folder keeps the system's own error, as a read of it would give.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return AppError::io_errno(path.string(), EISDIR);
  auto file = RegularFile::open(path);
  if (!file.ok()) return file.open_error(path);
  if (file.size() > kMaxIngestFileSize) return file_too_large(file.size());
  return file;
}

Result<FileDigest> digest_file(const std::filesystem::path& path) {
  TRY_ASSIGN(file, open_for_hashing(path));
  FileDigest digest;
  TRY_ASSIGN(hash, sha256_file(file, path, &digest.size));
  digest.hash = std::move(hash);
  return digest;
}

Result<std::string> compute_file_hash(const std::filesystem::path& path) {
  TRY_ASSIGN(digest, digest_file(path));
  return std::move(digest.hash);
}

Result<Document> new_document_from_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return AppError::io_errno(path.string(), errno);
  Document doc;
  doc.file_size = static_cast<std::int64_t>(st.st_size);

  const std::string name = path.filename().string();
  doc.title = !name.empty() && utf8::is_valid(name) ? name : "unknown";

  doc.file_type = document_type_of(path);

  TRY_ASSIGN(hash, compute_file_hash(path));
  doc.file_hash = std::move(hash);
  doc.id = uuid_v4();
  doc.file_path = utf8::sanitize(path.string());
  doc.mime_type = mime_type_of(path);
  doc.created_at = utc_now();
  doc.updated_at = utc_now();
  doc.status = DocumentStatus::Pending;
  doc.metadata = nlohmann::json::object();
  return doc;
}

}  // namespace tessaryn::ingestion
