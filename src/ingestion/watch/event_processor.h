// The task that keeps watched folders and the store in step: a created or
// changed file is ingested once it has been quiet for a while, a file that
// has a document already only when its content changed; a removed file's
// document is deleted at once. Both are reported to the page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "database/database.h"
#include "error/result.h"
#include "host/app_handle.h"
#include "ingestion/watch/file_watcher.h"

namespace tessaryn::ingestion {

class IngestionManager;

struct WatchProcessorOptions {
  // How long a path must be quiet before it is ingested.
  std::chrono::steady_clock::duration quiet_period = std::chrono::seconds(2);
  // The longest wait without a look at the pending paths.
  std::chrono::steady_clock::duration idle_tick = std::chrono::milliseconds(500);
  // Ingests one file; empty means the pipeline's ingest_when_store_takes_it.
  std::function<Result<Document>(const std::filesystem::path&)> ingest;
};

// Runs until the channel is closed and drained (after WatcherManager::stop).
// Events keep being taken in while an ingestion runs; due files are still
// ingested one at a time.
void run_watch_event_processor(AppHandlePtr app, WatchReceiver receiver, std::shared_ptr<Database> db,
                               std::shared_ptr<IngestionManager> ingestion, WatchProcessorOptions options = {});

}  // namespace tessaryn::ingestion
