#include "capture/ingest.h"

#include <exception>

#include "database/database.h"
#include "llm/client_slot.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::capture {

namespace {

const log::Logger capture_log_ingest{"tessaryn_lib::capture"};

// Minimum of trimmed text, in bytes, worth a title request.
constexpr std::size_t kMinTitleTextBytes = 20;
constexpr std::size_t kMaxTitleLength = 40;

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

// The pipeline's step, with an escaping exception turned into the failure
// it stands for: the document must not stay "processing".
Result<Document> run_ingest(const IngestExistingFn& ingest, const Document& doc, Database& db) {
  std::string what;
  try {
    return ingest(doc);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  AppError error = AppError::ingestion("Screenshot ingestion stopped by an exception: " + what);
  if (auto st = db.update_document_status(doc.id, DocumentStatus::Failed, error.to_string()); !st.ok()) {
    return std::move(st).error();
  }
  return error;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CaptureEventPayload& p) {
  j = nlohmann::ordered_json::object();
  j["document_id"] = p.document_id;
  j["file_path"] = p.file_path;
  j["source_app"] = optional_text(p.source_app);
  j["window_title"] = optional_text(p.window_title);
  j["generated_title"] = optional_text(p.generated_title);
}

void to_json(nlohmann::ordered_json& j, const CaptureErrorPayload& p) {
  j = nlohmann::ordered_json::object();
  j["error"] = p.error;
  j["source_app"] = optional_text(p.source_app);
}

std::optional<std::string> metadata_text(const Document& doc, const char* key) {
  if (!doc.metadata.is_object()) return std::nullopt;
  auto it = doc.metadata.find(key);
  if (it == doc.metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void ingest_capture(AppHandle& app, const IngestExistingFn& ingest, const Document& doc, Database& db,
                    const LlmClientSlot& llm_client) {
  auto source_app = metadata_text(doc, "source_app");
  auto result = run_ingest(ingest, doc, db);
  if (!result.ok()) {
    std::string text = result.error().to_string();
    capture_log_ingest()->error("Failed to ingest screenshot {}: {}", doc.id, text);
    app.emit("capture-error", nlohmann::ordered_json(CaptureErrorPayload{text, source_app}));
    return;
  }
  const Document& stored = result.value();
  capture_log_ingest()->info("Screenshot ingested successfully: {}", stored.id);
  auto title = generate_screenshot_title(db, llm_client, stored.id);
  if (title) {
    if (auto st = db.update_document_title(stored.id, *title); !st.ok()) {
      capture_log_ingest()->warn("Failed to update document title: {}", st.error().to_string());
    } else {
      capture_log_ingest()->info("Updated screenshot title to: {}", *title);
    }
  }
  CaptureEventPayload payload{stored.id, stored.file_path, source_app, metadata_text(doc, "window_title"), title};
  app.emit("capture-complete", nlohmann::ordered_json(payload));
}

std::optional<std::string> generate_screenshot_title(Database& db, const LlmClientSlot& llm_client,
                                                     const std::string& document_id) {
  auto chunks = db.get_chunks_for_document(document_id);
  if (!chunks.ok()) {
    capture_log_ingest()->warn("Failed to get chunks for title generation: {}", chunks.error().to_string());
    return std::nullopt;
  }
  if (chunks.value().empty()) {
    capture_log_ingest()->debug("No chunks found for document {}", document_id);
    return std::nullopt;
  }
  std::string text;
  for (std::size_t i = 0; i < chunks.value().size() && i < 3; ++i) {
    if (i > 0) text.push_back(' ');
    text += chunks.value()[i].content;
  }
  if (utf8::trim(text).size() < kMinTitleTextBytes) {
    capture_log_ingest()->debug("Extracted text too short for title generation");
    return std::nullopt;
  }
  auto client = llm_client.get();
  if (!client) {
    capture_log_ingest()->debug("No LLM client available for title generation");
    return std::nullopt;
  }
  auto title = client->generate_title(text, kMaxTitleLength);
  if (!title.ok()) {
    capture_log_ingest()->warn("Failed to generate title: {}", title.error().to_string());
    return std::nullopt;
  }
  if (title.value().empty()) {
    capture_log_ingest()->debug("Generated title was empty");
    return std::nullopt;
  }
  capture_log_ingest()->info("Generated content-aware title: {}", title.value());
  return title.value();
}

}  // namespace tessaryn::capture
