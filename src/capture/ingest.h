// The background life of a stored screenshot: the pipeline processes it,
// it gets a title from its text, and the page hears "capture-complete" or
// "capture-error".
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/records.h"
#include "error/result.h"
#include "host/app_handle.h"

namespace tessaryn {
class Database;
class LlmClientSlot;
namespace ingestion {
class IngestionManager;
}
}  // namespace tessaryn

namespace tessaryn::capture {

// Payload of "capture-started" and "capture-complete"; absent values are null.
struct CaptureEventPayload {
  std::string document_id;
  std::string file_path;
  std::optional<std::string> source_app;
  std::optional<std::string> window_title;
  std::optional<std::string> generated_title;
};
void to_json(nlohmann::ordered_json& j, const CaptureEventPayload& p);

// Payload of "capture-error".
struct CaptureErrorPayload {
  std::string error;
  std::optional<std::string> source_app;
};
void to_json(nlohmann::ordered_json& j, const CaptureErrorPayload& p);

// Title texts of the screenshot's metadata: a text value, else absent.
std::optional<std::string> metadata_text(const Document& doc, const char* key);

// The pipeline's processing of a stored document, returning it as read back.
using IngestExistingFn = std::function<Result<Document>(const Document&)>;

// Starts the screenshot's ingestion as a detached task.
void spawn_capture_ingestion(AppHandlePtr app, std::shared_ptr<ingestion::IngestionManager> ingestion, Document doc,
                             std::shared_ptr<Database> db, std::shared_ptr<LlmClientSlot> llm_client);

// The task body. An exception out of `ingest` takes the failure path too:
// the document is marked failed and "capture-error" is sent.
void ingest_capture(AppHandle& app, const IngestExistingFn& ingest, const Document& doc, Database& db,
                    const LlmClientSlot& llm_client);

// A title made by the model from the first three chunks; nothing when there
// are no chunks, under 20 bytes of text, no client, or the model fails.
std::optional<std::string> generate_screenshot_title(Database& db, const LlmClientSlot& llm_client,
                                                     const std::string& document_id);

}  // namespace tessaryn::capture
