#include "commands/ingestion.h"

#include <sys/stat.h>

#include "database/database.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/watch/folder_walk.h"
#include "ingestion/watch/reconcile.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace tessaryn::commands {

namespace {

const log::Logger log_ingestion{"tessaryn_lib::commands::ingestion"};

std::optional<struct stat> stat_of(const std::string& path) {
  // A NUL would cut the path short and name another file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const QueueStatus& v) {
  j = nlohmann::ordered_json::object();
  j["queue_length"] = v.queue_length;
  j["is_processing"] = v.is_processing;
  j["queued_files"] = v.queued_files;
}

bool path_present(const std::string& path) { return stat_of(path).has_value(); }

namespace {

// A file a person adds is accepted work, as a watched one is: a refusal of
// the store that passes is waited out, the file shown waiting meanwhile.
ingestion::RunOptions added_by_a_person(AppState& state) {
  ingestion::RunOptions options;
  options.stop = state.ingestion->stopping();
  options.show_waiting = true;
  return options;
}

}  // namespace

Result<Document> ingest_file(AppState& state, const AppHandlePtr& app, const std::string& path) {
  if (!path_present(path)) return AppError::not_found("File not found: " + path);
  auto doc = ingestion::ingest_when_store_takes_it(*state.ingestion, path, *app, added_by_a_person(state));
  if (!doc.ok()) log_ingestion()->error("Failed to ingest {}: {}", quoted_path(path), doc.error().to_string());
  return doc;
}

Result<std::vector<Document>> ingest_directory(AppState& state, const AppHandlePtr& app, const std::string& path,
                                               std::optional<bool> recursive) {
  const auto st = stat_of(path);
  if (!st || !S_ISDIR(st->st_mode)) return AppError::not_found("Directory not found: " + path);

  const ingestion::ResetWatch reset(state.ingestion);
  ingestion::WalkOptions options;
  if (!recursive.value_or(true)) options.max_depth = 1;
  ingestion::FolderWalk walk(path, options);
  std::vector<Document> ingested;
  std::vector<std::string> failures;
  while (auto entry = walk.next()) {
    if (entry->kind != ingestion::WalkEntry::Kind::Regular) continue;
    const std::string name = entry->path.filename().native();
    if (name.empty() || name.front() == '.') continue;
    if (document_type_of(entry->path) == DocumentType::Unknown) continue;
    if (reset.reset_since()) {
      log_ingestion()->info("Folder ingestion of {} stopped: the database was reset", quoted_path(path));
      break;
    }
    ingestion::RunOptions run_options = added_by_a_person(state);
    run_options.abandoned = [&reset] { return reset.reset_since(); };
    auto doc = ingestion::ingest_when_store_takes_it(*state.ingestion, entry->path, *app, run_options);
    if (doc.ok()) {
      ingested.push_back(std::move(doc).value());
      continue;
    }
    const std::string error = doc.error().to_string();
    log_ingestion()->error("Failed to ingest {}: {}", quoted_path(entry->path), error);
    failures.push_back(path_text(entry->path) + ": " + error);
  }
  if (ingested.empty() && !failures.empty()) {
    std::string text = "All files failed to ingest: ";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i > 0 ? "; " : "") + failures[i];
    return AppError::ingestion(std::move(text));
  }
  return ingested;
}

Result<Document> reingest_document(AppState& state, const AppHandlePtr& app, const std::string& id) {
  TRY_ASSIGN(found, state.db->get_document(id));
  if (!found) return AppError::not_found("Document not found: " + id);
  const std::string path = found->file_path;
  // Held from the check to the end of the new ingestion: no other road
  // ingests, moves or deletes this path's document meanwhile.
  ingestion::PathLease lease = state.ingestion->lease_path(path);
  TRY_ASSIGN(current, state.db->get_document(id));
  if (!current) return AppError::not_found("Document not found: " + id);
  if (!path_present(path)) return AppError::not_found("Original file no longer exists: " + path);
  // A file that cannot be read now would fail the new ingestion after the
  // old document is gone: refused first, with the error hashing gives.
  TRY_STATUS([&]() -> Status {
    TRY_ASSIGN(file, ingestion::open_for_hashing(path));
    (void)file;
    return ok_status();
  }());
  TRY_STATUS(state.db->delete_document(id));
  ingestion::RunOptions options;
  options.lease = &lease;
  return ingestion::run_file_ingestion(*state.ingestion, path, *app, options);
}

void cancel_ingestion(AppState& state, const std::string& document_id) {
  state.ingestion->request_cancellation(document_id);
}

std::vector<IngestionProgress> get_ingestion_progress(AppState& state, const std::optional<std::string>& document_id) {
  if (!document_id) return state.ingestion->get_all_progress();
  std::vector<IngestionProgress> out;
  if (auto p = state.ingestion->get_progress(*document_id)) out.push_back(std::move(*p));
  return out;
}

QueueStatus get_ingestion_queue(AppState& state) {
  // One copy of the queue, so its length and its list agree.
  QueueStatus status;
  status.queued_files = state.ingestion->queue_items();
  status.queue_length = status.queued_files.size();
  status.is_processing = state.ingestion->is_processing();
  return status;
}

namespace {

Reply ingest_file_cmd(const Call& c) {
  TRY_ASSIGN(path, c.args.text("path"));
  return reply(ingest_file(*c.state, c.handle, path));
}

Reply ingest_directory_cmd(const Call& c) {
  TRY_ASSIGN(path, c.args.text("path"));
  TRY_ASSIGN(recursive, c.args.optional_boolean("recursive"));
  return reply(ingest_directory(*c.state, c.handle, path, recursive));
}

Reply reingest_document_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("id"));
  return reply(reingest_document(*c.state, c.handle, id));
}

Reply cancel_ingestion_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("documentId"));
  cancel_ingestion(*c.state, id);
  return nlohmann::ordered_json(nullptr);
}

Reply get_ingestion_progress_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.optional_text("documentId"));
  return nlohmann::ordered_json(get_ingestion_progress(*c.state, id));
}

Reply get_ingestion_queue_cmd(const Call& c) { return nlohmann::ordered_json(get_ingestion_queue(*c.state)); }

const CommandSpec kIngestionCommands[] = {
    {"ingest_file", kNeedsState | kNeedsHandle, ingest_file_cmd},
    {"ingest_directory", kNeedsState | kNeedsHandle, ingest_directory_cmd},
    {"reingest_document", kNeedsState | kNeedsHandle, reingest_document_cmd},
    {"cancel_ingestion", kNeedsState, cancel_ingestion_cmd},
    {"get_ingestion_progress", kNeedsState, get_ingestion_progress_cmd},
    {"get_ingestion_queue", kNeedsState, get_ingestion_queue_cmd},
};

}  // namespace

std::span<const CommandSpec> ingestion_commands() { return kIngestionCommands; }

}  // namespace tessaryn::commands
