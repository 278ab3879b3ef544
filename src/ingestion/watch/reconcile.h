// Bringing a watched folder and the store in step: the scan of a newly
// added folder, the catch-up of every watched folder at start, and the rule
// of which documents under a folder are forgotten when their file is gone,
// which the event processor's rescan after lost events forgets by too
// (forget_gone_files).
//
// The scans walk with FolderWalk, following links below the folder
// (folder_walk.h): a folder holding a link to another folder brings that
// folder's files in too. A file reached that way is stored under its real
// path, so it is never taken for a file of the watched folder that left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "error/result.h"
#include "host/app_handle.h"

namespace tessaryn::ingestion {

class IngestionManager;

// A reset of the store that happened since the watch was taken (the
// manager began another library): a walk ends at its next file.
class ResetWatch {
 public:
  explicit ResetWatch(std::shared_ptr<const IngestionManager> manager);
  bool reset_since() const;

 private:
  std::shared_ptr<const IngestionManager> manager_;
  std::uint64_t library_ = 0;
};

// Whether `path` lies below the folder whose text, ending in "/", is `prefix`.
bool under(std::string_view path, std::string_view prefix);
// The lookup form of a folder (normalize_path) ending in "/".
std::string folder_prefix(const std::filesystem::path& folder);

// Documents deleted in one store operation when their files are gone.
inline constexpr std::size_t kForgetBatch = 256;

// Forgets the listed documents whose file is gone from below `prefix`, in
// batches of kForgetBatch (in one batch when they hold most of the store's
// chunks): each batch's paths are leased (no other road
// ingests, moves or deletes them meanwhile), each lease once however many
// of its paths now name one file, looked at again, and deleted in
// one store operation, which passes over a row that no longer names its
// listed path. "document-deleted" is emitted and `forgotten` told for each;
// `keep` spares a path, `stop` ends the work between batches. Without a
// manager no lease is taken. The ids deleted.
std::vector<std::string> forget_vanished_documents(AppHandle& app, Database& db, IngestionManager* ingestion,
                                                   std::vector<DocumentFile> vanished, std::string_view prefix,
                                                   const std::function<bool()>& stop = {},
                                                   const std::function<bool(const std::string&)>& keep = {},
                                                   const std::function<void(const DocumentFile&)>& forgotten = {});

// The one rule by which the documents under a watched folder go when their
// file is gone, for the catch-up at start and the rescan after lost events:
// each is forgotten (forget_vanished_documents) unless it is a screenshot,
// or the folder it was in (or, when that went too, the nearest folder above
// it that is there) holds no file at all or cannot be looked at: a drive not
// mounted at its mount point, or a folder emptied while nothing watched it,
// tells nothing of its files. Each such folder is told to `held_back` once.
struct ForgetOptions {
  std::function<bool()> stop;                                // ends the work between batches
  std::function<bool(const std::string&)> spare;             // a path left alone besides
  std::function<void(const std::string& folder)> held_back;  // a folder whose documents are kept
  std::function<void(const DocumentFile&)> forgotten;
};
// The ids forgotten; an error when the store cannot list its documents.
Result<std::vector<std::string>> forget_gone_files(AppHandle& app, Database& db, IngestionManager* ingestion,
                                                   const std::string& folder, const ForgetOptions& options);

// Ingests every file of a known type under the folder that has no stored
// document yet, one after another. Ends early when the store is reset after
// `reset` was taken.
struct ScanCounts {
  std::uint32_t ingested = 0;
  std::uint32_t skipped = 0;
};
ScanCounts initial_folder_scan(AppHandlePtr app, const std::string& folder, std::shared_ptr<Database> db,
                               std::shared_ptr<IngestionManager> ingestion, ResetWatch reset);

// At start, once the watcher runs: each folder that exists and can be
// listed is scanned as a newly added one, except that a file stored already
// is passed by its path alone (never read) unless its size or modification
// time tells it may have changed since its document was made: such a file
// is ingested again when its content did change. Then the documents under it
// whose file is gone are forgotten by forget_gone_files. Ends early when the
// store is reset after `reset` was taken.
struct CatchUpCounts {
  std::uint32_t ingested = 0;
  std::uint32_t skipped = 0;
  std::uint32_t removed = 0;
};
CatchUpCounts catch_up_watched_folders(AppHandlePtr app, const std::vector<std::string>& folders,
                                       std::shared_ptr<Database> db, std::shared_ptr<IngestionManager> ingestion,
                                       ResetWatch reset);

}  // namespace tessaryn::ingestion
