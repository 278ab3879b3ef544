#include "ingestion/watch/reconcile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/manager.h"
#include "ingestion/watch/folder_walk.h"
#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn::ingestion {

namespace fs = std::filesystem;

namespace {

// The scans' lines keep the target of the watched-folder commands that
// start them.
const log::Logger log_scan{"tessaryn_lib::commands::watcher"};
const log::Logger log_forget{"tessaryn_lib::ingestion::watcher_manager"};

struct WalkResult {
  ScanCounts counts;
  std::size_t files = 0;  // every entry that is not a folder, of any type
  bool stopped = false;   // by a reset
};

using StoredFiles = std::unordered_map<std::string, DocumentFile>;

// Whether a stored file may have changed since its document was made: its
// size is another, or it was modified after it was registered. Only its
// metadata is looked at; a file that cannot be looked at is left alone.
bool newer_than_document(const fs::path& file, const DocumentFile& doc) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return static_cast<std::int64_t>(st.st_size) != doc.file_size || st.st_mtime > doc.created_at;
}

// The walk of a folder scan. A path in `stored` has a document: passed
// without a look-up, unless its file is newer than the document, which
// then goes through the ingestion again (and stays when its content did
// not change after all).
WalkResult scan_folder(AppHandlePtr app, const std::string& folder, Database& db, IngestionManager& ingestion,
                       const ResetWatch& reset, const StoredFiles* stored) {
  WalkResult result;
  ScanCounts& counts = result.counts;
  auto stopped_by_reset = [&] {
    log_scan()->info("Initial scan of {} stopped: the database was reset", quoted_path(folder));
    result.stopped = true;
    return result;
  };
  FolderWalk walk(folder, WalkOptions{.follow_links = true, .max_depth = std::nullopt});
  while (auto entry = walk.next()) {
    ++result.files;
    if (document_type_of(entry->path) == DocumentType::Unknown) continue;
    const std::string text = path_text(entry->path);
    // The walk's own text first: under a folder without links it is the
    // stored form already, and saves resolving every path.
    const DocumentFile* known = nullptr;
    if (stored != nullptr) {
      auto hit = stored->find(text);
      if (hit == stored->end()) hit = stored->find(normalize_path(text));
      if (hit != stored->end()) known = &hit->second;
    }
    if (known != nullptr && !newer_than_document(entry->path, *known)) {
      ++counts.skipped;
      continue;
    }
    // The look-up and the ingestion under the path's lease: the watcher or a
    // command cannot ingest the same file in between.
    PathLease lease = ingestion.lease_path(text);
    if (reset.reset_since()) return stopped_by_reset();
    if (known == nullptr) {
      auto found = db.get_document_by_path(text);
      if (found.ok() && found->has_value()) {
        ++counts.skipped;
        continue;
      }
      log_scan()->info("Initial scan: ingesting {}", quoted_path(entry->path));
    } else {
      log_scan()->info("Start-up scan: {} changed since it was read, checking its content", quoted_path(entry->path));
    }
    RunOptions options;
    options.lease = &lease;
    options.abandoned = [&reset] { return reset.reset_since(); };
    auto doc = ingest_when_store_takes_it(ingestion, entry->path, *app, options);
    if (doc.ok() && known != nullptr && doc->id == known->id) {
      ++counts.skipped;  // the same content after all
    } else if (doc.ok()) {
      log_scan()->info("Initial scan: ingested {}", doc->title);
      ++counts.ingested;
    } else if (reset.reset_since()) {
      return stopped_by_reset();
    } else {
      log_scan()->error("Initial scan: failed to ingest {}: {}", quoted_path(entry->path), doc.error().to_string());
    }
  }
  return result;
}

// Whether the folder is there and can be listed: a folder that cannot (an
// unmounted drive's mount point may be either) tells nothing of its files.
bool listable(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

// Every stored document by its path; empty (every file then looked up on
// its own) when the store cannot list them.
StoredFiles stored_files(Database& db) {
  StoredFiles by_path;
  auto files = db.list_document_files();
  if (!files.ok()) {
    log_scan()->warn("Cannot list the stored documents: {}", files.error().to_string());
    return by_path;
  }
  by_path.reserve(files->size());
  for (auto& f : *files) {
    std::string path = f.file_path;
    by_path.emplace(std::move(path), std::move(f));
  }
  return by_path;
}

// Whether a vanished file's document is kept because the folder it was in
// (or, when that went too, the nearest folder above it that is there) holds
// no file at all, or cannot be looked at. Each folder is looked at once.
class EmptyFolders {
 public:
  EmptyFolders(std::string prefix, std::function<void(const std::string&)> held_back)
      : prefix_(std::move(prefix)), held_back_(std::move(held_back)) {}

  bool keeps(const std::string& file) {
    for (fs::path dir = fs::path(file).parent_path();; dir = dir.parent_path()) {
      const std::string text = dir.native();
      if (text.size() + 1 < prefix_.size()) return false;  // above the watched folder
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return true;
        continue;
      }
      if (S_ISDIR(st.st_mode)) return !holds_files(text);
      // A file where a folder was: the folder's files left with it.
    }
  }

 private:
  bool holds_files(const std::string& dir) {
    auto [it, fresh] = holds_.try_emplace(dir, false);
    if (!fresh) return it->second;
    FolderWalk walk(dir, WalkOptions{.follow_links = true, .max_depth = std::nullopt});
    it->second = walk.next().has_value();
    if (!it->second && held_back_) held_back_(dir);
    return it->second;
  }

  std::string prefix_;
  std::function<void(const std::string&)> held_back_;
  std::unordered_map<std::string, bool> holds_;
};

}  // namespace

ResetWatch::ResetWatch(std::shared_ptr<const IngestionManager> manager) : manager_(std::move(manager)) {
  if (manager_) library_ = manager_->library().number;
}

bool ResetWatch::reset_since() const { return manager_ && manager_->library_gone(library_); }

bool under(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

std::string folder_prefix(const fs::path& folder) {
  std::string p = normalize_path(path_text(folder));
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

Result<std::vector<std::string>> forget_gone_files(AppHandle& app, Database& db, IngestionManager* ingestion,
                                                   const std::string& folder, const ForgetOptions& options) {
  const std::string prefix = folder_prefix(folder);
  TRY_ASSIGN(files, db.list_document_files());
  EmptyFolders empty(prefix, options.held_back);
  auto kept = [&](const std::string& path) { return (options.spare && options.spare(path)) || empty.keeps(path); };
  std::vector<DocumentFile> vanished;
  for (auto& f : files) {
    if (f.file_type == DocumentType::Screenshot || !under(f.file_path, prefix) || !file_gone(f.file_path) ||
        kept(f.file_path))
      continue;
    vanished.push_back(std::move(f));
  }
  return forget_vanished_documents(app, db, ingestion, std::move(vanished), prefix, options.stop, kept,
                                   options.forgotten);
}

std::vector<std::string> forget_vanished_documents(AppHandle& app, Database& db, IngestionManager* ingestion,
                                                   std::vector<DocumentFile> vanished, std::string_view prefix,
                                                   const std::function<bool()>& stop,
                                                   const std::function<bool(const std::string&)>& keep,
                                                   const std::function<void(const DocumentFile&)>& forgotten) {
  std::vector<std::string> removed;
  // Documents holding most of the store go in one operation: the store
  // then makes its indexes again from what is kept, once, where batch by
  // batch each would empty them row by row.
  const auto most = db.hold_most_chunks(vanished);
  const std::size_t batch_size = most.ok() && *most ? std::max<std::size_t>(1, vanished.size()) : kForgetBatch;
  // Each with the key of its lease. Leases are taken in key order, so two
  // batches never wait on each other, and a key once per batch: paths that
  // now name one file (a folder replaced by a link to its sibling) share
  // it, and a lease is not reentrant.
  std::vector<std::pair<std::string, DocumentFile>> keyed;
  keyed.reserve(vanished.size());
  for (auto& f : vanished) {
    std::string key = normalize_path(f.file_path);
    keyed.emplace_back(std::move(key), std::move(f));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.file_path) < std::tie(b.first, b.second.file_path);
  });
  for (std::size_t begin = 0; begin < keyed.size(); begin += batch_size) {
    if (stop && stop()) break;
    const std::size_t end = std::min(keyed.size(), begin + batch_size);
    std::vector<PathLease> leases;
    if (ingestion != nullptr) {
      for (std::size_t i = begin; i < end; ++i)
        if (i == begin || keyed[i].first != keyed[i - 1].first) leases.push_back(ingestion->lease_path(keyed[i].first));
    }
    if (stop && stop()) break;
    // Looked at again under the leases: another road may have brought the
    // file back meanwhile; the store checks that each row still names it.
    std::vector<DocumentFile> batch;
    for (std::size_t i = begin; i < end; ++i) {
      const DocumentFile& f = keyed[i].second;
      if (under(f.file_path, prefix) && file_gone(f.file_path) && !(keep && keep(f.file_path))) batch.push_back(f);
    }
    auto done = db.delete_documents(batch);
    if (!done.ok()) {
      log_forget()->error("Failed to delete document: {}", done.error().to_string());
      continue;
    }
    std::size_t next = 0;
    for (const std::string& id : *done) {
      while (batch[next].id != id) ++next;
      if (forgotten) forgotten(batch[next]);
      app.emit("document-deleted", id);
      removed.push_back(id);
    }
  }
  return removed;
}

ScanCounts initial_folder_scan(AppHandlePtr app, const std::string& folder, std::shared_ptr<Database> db,
                               std::shared_ptr<IngestionManager> ingestion, ResetWatch reset) {
  WalkResult walked = scan_folder(std::move(app), folder, *db, *ingestion, reset, nullptr);
  if (walked.stopped) return walked.counts;
  log_scan()->info("Initial folder scan complete: {} ingested, {} skipped (already indexed)", walked.counts.ingested,
                   walked.counts.skipped);
  return walked.counts;
}

CatchUpCounts catch_up_watched_folders(AppHandlePtr app, const std::vector<std::string>& folders,
                                       std::shared_ptr<Database> db, std::shared_ptr<IngestionManager> ingestion,
                                       ResetWatch reset) {
  CatchUpCounts total;
  // Every folder is walked before any is compared with the store, so that a
  // file moved from one watched folder to another is followed, not forgotten.
  std::vector<std::string> with_files;
  std::unordered_set<std::string> seen;
  for (const auto& folder : folders) {
    if (!seen.insert(folder).second) continue;
    if (!listable(folder)) {
      log_scan()->warn("Start-up scan: {} cannot be listed, its documents are kept", quoted_path(folder));
      continue;
    }
    log_scan()->info("Start-up scan of watched folder: {}", quoted_path(folder));
    const auto stored = stored_files(*db);
    WalkResult walked = scan_folder(app, folder, *db, *ingestion, reset, &stored);
    if (walked.stopped) return total;
    total.ingested += walked.counts.ingested;
    total.skipped += walked.counts.skipped;
    if (walked.files == 0) {
      log_scan()->warn("Start-up scan: {} holds no file, its documents are kept", quoted_path(folder));
      continue;
    }
    with_files.push_back(folder);
  }
  ForgetOptions forgetting;
  forgetting.stop = [&] { return reset.reset_since(); };
  forgetting.held_back = [](const std::string& dir) {
    log_scan()->warn("Start-up scan: {} holds no file, its documents are kept", quoted_path(dir));
  };
  forgetting.forgotten = [](const DocumentFile& f) {
    log_scan()->info("File gone since the last run, removing from index: {}", quoted_path(f.file_path));
  };
  for (const auto& folder : with_files) {
    if (reset.reset_since()) return total;
    auto removed = forget_gone_files(*app, *db, ingestion.get(), folder, forgetting);
    if (!removed.ok()) {
      log_scan()->warn("Cannot compare {} with the store: {}", quoted_path(folder), removed.error().to_string());
      continue;
    }
    total.removed += static_cast<std::uint32_t>(removed->size());
  }
  log_scan()->info("Start-up scan complete: {} ingested, {} skipped (already indexed), {} removed (file gone)",
                   total.ingested, total.skipped, total.removed);
  return total;
}

}  // namespace tessaryn::ingestion
