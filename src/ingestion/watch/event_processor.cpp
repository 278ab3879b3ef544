#include "ingestion/watch/event_processor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/manager.h"
#include "ingestion/watch/folder_walk.h"
#include "ingestion/watch/reconcile.h"
#include "runtime/runtime.h"
#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn::ingestion {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const log::Logger log_event_processor{"tessaryn_lib::ingestion::watcher_manager"};

// What the drain thread, the ingestion and the loop share.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<FileChangeEvent, Clock::time_point>> inbox;
  bool closed = false;
  bool resync = false;
  // An ingestion's end; none inside when an edited file's content turned
  // out unchanged and nothing was ingested.
  std::optional<std::optional<Result<Document>>> outcome;
};

class Processor {
 public:
  Processor(AppHandlePtr app, std::shared_ptr<Database> db, std::shared_ptr<IngestionManager> ingestion,
            WatchProcessorOptions options)
      : app_(std::move(app)),
        db_(std::move(db)),
        ingestion_(std::move(ingestion)),
        opts_(std::move(options)),
        sh_(std::make_shared<Shared>()) {}

  void run(WatchReceiver& rx) {
    log_event_processor()->info("File watcher event processor started - waiting for events");
    // A resync asked for before the processor started is looked at first.
    sh_->resync = true;
    std::weak_ptr<Shared> weak = sh_;
    rx.set_waker([weak] {
      if (auto sh = weak.lock()) {
        std::lock_guard lock(sh->mu);
        sh->resync = true;
        sh->cv.notify_all();
      }
    });
    std::thread drain([sh = sh_, &rx] {
      while (auto ev = rx.recv()) {
        std::lock_guard lock(sh->mu);
        sh->inbox.emplace_back(std::move(*ev), Clock::now());
        sh->cv.notify_all();
      }
      std::lock_guard lock(sh->mu);
      sh->closed = true;
      sh->cv.notify_all();
    });

    for (;;) {
      std::deque<std::pair<FileChangeEvent, Clock::time_point>> events;
      std::optional<std::optional<Result<Document>>> outcome;
      bool closed = false;
      bool resync = false;
      {
        std::unique_lock lock(sh_->mu);
        sh_->cv.wait_until(lock, next_wake(), [&] {
          return !sh_->inbox.empty() || (sh_->closed && !closed_seen_) || sh_->outcome.has_value() || sh_->resync;
        });
        events.swap(sh_->inbox);
        outcome.swap(sh_->outcome);
        closed = sh_->closed;
        closed_seen_ = closed;
        resync = sh_->resync;
        sh_->resync = false;
      }
      for (auto& [ev, at] : events) handle(ev, at);
      if (outcome) finish(std::move(*outcome));
      if (resync && !closed) apply(rx.take_resync());
      if (closed && !in_flight_) break;
      if (!closed && !in_flight_) start_next();
    }
    drain.join();
    rx.set_waker(nullptr);
    log_event_processor()->info("File watcher event processor stopped");
  }

 private:
  Clock::time_point next_wake() const {
    Clock::time_point wake = Clock::now() + opts_.idle_tick;
    if (in_flight_) return wake;
    for (const auto& [path, at] : pending_) wake = std::min(wake, at + opts_.quiet_period);
    return wake;
  }

  void handle(const FileChangeEvent& ev, Clock::time_point at) {
    if (ev.kind != FileChangeEvent::Kind::Deleted) {
      pending_[ev.path.native()] = at;
      log_event_processor()->debug("Debouncing file event: {}", quoted_path(ev.path));
      return;
    }
    // Created and removed within the quiet period: never ingested.
    pending_.erase(ev.path.native());
    log_event_processor()->info("File deleted, removing from index: {}", quoted_path(ev.path));
    if (in_flight_ && *in_flight_ == ev.path) {
      // Its ingestion is running: delete what it stores once it ends.
      delete_after_ = true;
      return;
    }
    delete_stored(ev.path);
  }

  // No other road may be ingesting or deleting the path meanwhile: an
  // ingestion of it elsewhere is waited for.
  std::optional<PathLease> lease(std::string_view path) {
    if (!ingestion_) return std::nullopt;
    return ingestion_->lease_path(path);
  }

  void delete_stored(const fs::path& path) {
    // Nothing is ever stored under a name that is not UTF-8, and its lossy
    // text could name another file.
    if (!has_exact_text(path)) return;
    auto held = lease(path_text(path));
    auto found = db_->get_document_by_path(path_text(path));
    if (!found.ok() || !found->has_value()) return;
    delete_document(**found);
  }

  void delete_document(const Document& doc) {
    auto done = db_->delete_document(doc.id);
    if (!done.ok()) {
      log_event_processor()->error("Failed to delete document: {}", done.error().to_string());
      return;
    }
    app_->emit("document-deleted", doc.id);
  }

  void start_next() {
    const Clock::time_point now = Clock::now();
    for (;;) {
      auto due = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (now - it->second < opts_.quiet_period) continue;
        if (due == pending_.end() || it->second < due->second) due = it;
      }
      if (due == pending_.end()) return;
      fs::path path = due->first;
      pending_.erase(due);
      std::error_code ec;
      const fs::file_status st = fs::status(path, ec);
      if (ec || !fs::exists(st)) {
        log_event_processor()->debug("File no longer exists after debounce, skipping: {}", quoted_path(path));
        continue;
      }
      if (!fs::is_regular_file(st)) {
        log_event_processor()->debug("Not a regular file, skipping: {}", quoted_path(path));
        continue;
      }
      std::optional<Document> stored;
      if (has_exact_text(path)) {
        auto found = db_->get_document_by_path(path_text(path));
        if (found.ok() && found->has_value()) stored = std::move(**found);
      }
      launch(std::move(path), std::move(stored));
      return;
    }
  }

  // Ingests the file in the background. A stored file is ingested again
  // only when its content changed (a touch changes nothing); the hash that
  // tells is read there too, not in this loop.
  void launch(fs::path path, std::optional<Document> stored) {
    in_flight_ = path;
    delete_after_ = false;
    runtime::spawn([sh = sh_, app = app_, ingest = opts_.ingest, path = std::move(path), stored = std::move(stored)] {
      std::optional<Result<Document>> r;
      try {
        if (!stored || changed(path, *stored)) {
          log_event_processor()->info("Auto-ingesting file (after debounce): {}", quoted_path(path));
          app->emit("auto-ingest-start", path_text(path));
          r.emplace(ingest(path));
        }
      } catch (const std::exception& e) {
        r.emplace(AppError::ingestion(e.what()));
      } catch (...) {
        r.emplace(AppError::ingestion("unexpected failure"));
      }
      std::lock_guard lock(sh->mu);
      sh->outcome = std::move(r);
      sh->cv.notify_all();
    });
  }

  // Whether a stored file's content is other than its document's. One that
  // cannot be read now is left alone: its removal or next change is an
  // event of its own.
  static bool changed(const fs::path& path, const Document& stored) {
    auto hash = compute_file_hash(path);
    if (hash.ok() && *hash != stored.file_hash) return true;
    log_event_processor()->debug("Document already exists: {} (status: {})", stored.title, display_name(stored.status));
    return false;
  }

  void finish(std::optional<Result<Document>> ingested) {
    const fs::path path = std::move(*in_flight_);
    in_flight_.reset();
    if (!ingested) {
      if (delete_after_) delete_stored(path);
      delete_after_ = false;
      return;
    }
    Result<Document>& r = *ingested;
    if (r.ok()) {
      log_event_processor()->info("Auto-ingested successfully: {}", r->title);
      app_->emit("auto-ingest-complete", nlohmann::json(nlohmann::ordered_json(r.value())));
    } else {
      const std::string text = r.error().to_string();
      log_event_processor()->error("Auto-ingest failed for {}: {}", quoted_path(path), text);
      app_->emit("auto-ingest-error", path_text(path) + ": " + text);
    }
    if (delete_after_) delete_stored(path);
    delete_after_ = false;
  }

  // Lost events and folders that left the trees: bring the store in step
  // with what is on disk.
  void apply(const WatchResync& resync) {
    if (resync.empty()) return;
    for (const auto& folder : resync.lost_roots) {
      // Nothing watches it any more: the page is told, and watching it again
      // (at the next start, or when watching is turned on) takes it back.
      log_event_processor()->warn("Watched folder is gone and no longer watched: {}", quoted_path(folder));
      app_->emit("auto-ingest-error", path_text(folder) + ": " + std::string(kWatchedFolderGone));
    }
    if (!resync.rescan && resync.gone_folders.empty()) return;
    auto listed = db_->list_documents();
    if (!listed.ok()) {
      log_event_processor()->error("Cannot compare the watched folders with the store: {}", listed.error().to_string());
      return;
    }
    const std::vector<Document>& docs = listed.value();
    const std::string busy = in_flight_ ? normalize_path(path_text(*in_flight_)) : std::string();
    std::unordered_set<std::string> removed;
    // A folder that left the trees is known gone: every document under it goes.
    auto remove_vanished = [&](const std::string& prefix) {
      std::vector<DocumentFile> vanished;
      for (const auto& doc : docs) {
        if (!under(doc.file_path, prefix) || doc.file_path == busy || removed.count(doc.id)) continue;
        if (doc.file_type == DocumentType::Screenshot || !file_gone(doc.file_path)) continue;
        vanished.push_back(DocumentFile{doc.id, doc.file_path, doc.file_type});
      }
      for (auto& id : forget_vanished_documents(*app_, *db_, ingestion_.get(), std::move(vanished), prefix))
        removed.insert(std::move(id));
    };

    for (const auto& folder : resync.gone_folders) {
      log_event_processor()->info("Folder left the watched folders, removing its documents: {}", quoted_path(folder));
      const std::string raw = folder.native() + "/";
      for (auto it = pending_.begin(); it != pending_.end();)
        it = under(it->first, raw) ? pending_.erase(it) : std::next(it);
      remove_vanished(folder_prefix(folder));
    }
    if (!resync.rescan) return;

    log_event_processor()->warn("Watcher events were lost, rescanning watched folders");
    std::unordered_set<std::string> stored;
    for (const auto& doc : docs) stored.insert(doc.file_path);
    const Clock::time_point now = Clock::now();
    std::size_t queued = 0;
    ForgetOptions forgetting;
    forgetting.spare = [&](const std::string& path) { return path == busy; };
    forgetting.held_back = [](const std::string& dir) {
      log_event_processor()->warn("Rescan: {} holds no file, its documents are kept", quoted_path(dir));
    };
    for (const auto& root : resync.roots) {
      std::error_code ec;
      if (!fs::is_directory(root, ec)) continue;
      // Walked as the start-up scan walks, links below the folder followed.
      FolderWalk walk(root, WalkOptions{.follow_links = true, .max_depth = std::nullopt});
      while (auto entry = walk.next()) {
        const fs::path& file = entry->path;
        if (entry->kind != WalkEntry::Kind::Regular || document_type_of(file) == DocumentType::Unknown) continue;
        if (stored.count(path_text(file)) || stored.count(normalize_path(path_text(file)))) continue;
        if (pending_.emplace(file.native(), now).second) ++queued;
      }
      // Lost events tell nothing of what left: forgotten as at start.
      auto forgotten = forget_gone_files(*app_, *db_, ingestion_.get(), path_text(root), forgetting);
      if (!forgotten.ok()) {
        log_event_processor()->error("Cannot compare the watched folders with the store: {}",
                                     forgotten.error().to_string());
        continue;
      }
      removed.insert(forgotten->begin(), forgotten->end());
    }
    log_event_processor()->info("Rescan complete: {} file(s) to ingest, {} document(s) removed", queued,
                                removed.size());
  }

  AppHandlePtr app_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<IngestionManager> ingestion_;
  WatchProcessorOptions opts_;
  std::shared_ptr<Shared> sh_;
  std::unordered_map<std::string, Clock::time_point> pending_;
  std::optional<fs::path> in_flight_;
  bool delete_after_ = false;
  bool closed_seen_ = false;
};

}  // namespace

void run_watch_event_processor(AppHandlePtr app, WatchReceiver receiver, std::shared_ptr<Database> db,
                               std::shared_ptr<IngestionManager> ingestion, WatchProcessorOptions options) {
  if (!options.ingest) {
    // A file the store cannot take now waits for it rather than being
    // skipped; a reset since the watcher started gives it up, folder and all.
    options.ingest = [ingestion, app, library = ingestion ? ingestion->library() : Library{}](const fs::path& path) {
      RunOptions run;
      run.stop = library.stop;
      run.abandoned = [&] { return ingestion->library_gone(library.number); };
      return ingest_when_store_takes_it(*ingestion, path, *app, run);
    };
  }
  Processor(std::move(app), std::move(db), std::move(ingestion), std::move(options)).run(receiver);
}

}  // namespace tessaryn::ingestion
