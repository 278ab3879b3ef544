// The ingestion commands: one file, a folder, a stored document again from
// scratch, a cancellation request, and the pipeline's progress and queue.
// Every file goes through the pipeline's run_file_ingestion; the commands
// wait for it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/state/app_state.h"
#include "commands/command.h"
#include "database/records.h"
#include "error/result.h"
#include "ingestion/pipeline/manager.h"

namespace tessaryn::commands {

struct QueueStatus {
  std::uint64_t queue_length = 0;
  bool is_processing = false;
  std::vector<ingestion::QueueItem> queued_files;
};
// {"queue_length", "is_processing", "queued_files"} in that order.
void to_json(nlohmann::ordered_json& j, const QueueStatus& v);

// True when the path's metadata can be read, links followed.
bool path_present(const std::string& path);

Result<Document> ingest_file(AppState& state, const AppHandlePtr& app, const std::string& path);
// `recursive` none means true.
Result<std::vector<Document>> ingest_directory(AppState& state, const AppHandlePtr& app, const std::string& path,
                                               std::optional<bool> recursive);
// The file is checked under its path's lease before the old document goes.
Result<Document> reingest_document(AppState& state, const AppHandlePtr& app, const std::string& id);
void cancel_ingestion(AppState& state, const std::string& document_id);
std::vector<IngestionProgress> get_ingestion_progress(AppState& state, const std::optional<std::string>& document_id);
QueueStatus get_ingestion_queue(AppState& state);

std::span<const CommandSpec> ingestion_commands();

}  // namespace tessaryn::commands
