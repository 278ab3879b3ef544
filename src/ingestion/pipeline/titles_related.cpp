// The two steps after a document completed: its content-aware title and
// the search for related documents.
#include <fmt/format.h>

#include "ingestion/pipeline/manager.h"
#include "ingestion/pipeline/steps.h"
#include "rag/retriever.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace {

using steps::logger;

constexpr std::size_t kTitleChunks = 3;
constexpr std::size_t kMinTitleTextBytes = 50;
constexpr std::size_t kMaxTitleLength = 40;

}  // namespace

std::optional<std::string> IngestionManager::generate_document_title(std::string_view document_id) const {
  auto chunks = db_->get_chunks_for_document(document_id);
  if (!chunks.ok()) {
    logger()->warn("Failed to get chunks for title generation: {}", chunks.error().to_string());
    return std::nullopt;
  }
  if (chunks->empty()) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < std::min(chunks->size(), kTitleChunks); ++i) {
    if (i > 0) text += ' ';
    text += (*chunks)[i].content;
  }
  if (utf8::trim(text).size() < kMinTitleTextBytes) {
    logger()->debug("Extracted text too short for title generation");
    return std::nullopt;
  }
  const auto client = llm_client();
  if (!client) {
    logger()->debug("No LLM client available for title generation");
    return std::nullopt;
  }
  auto title = client->generate_title(text, kMaxTitleLength);
  if (!title.ok()) {
    logger()->warn("Title generation failed for {}: {}", document_id, title.error().to_string());
    return std::nullopt;
  }
  if (title->empty()) {
    logger()->debug("Title generation returned empty string for {}", document_id);
    return std::nullopt;
  }
  logger()->info("Generated content-aware title for {}: {}", document_id, *title);
  return std::move(title).value();
}

void IngestionManager::find_related_content(const Document& document, AppHandle& app) const {
  auto client = llm_client();
  if (!client) return;
  auto documents = db_->count_documents();
  if (!documents.ok() || *documents < 2) return;

  const rag::Retriever retriever{std::move(*client), db_};
  auto related = retriever.find_related_documents(document.id, kRelatedLimit, kRelatedSimilarityThreshold);
  if (!related.ok()) {
    logger()->warn("Failed to check for related content: {}", related.error().to_string());
    return;
  }
  if (related->empty()) {
    logger()->debug("No related content found for '{}'", document.title);
    return;
  }
  logger()->info("Found {} related documents for '{}'", related->size(), document.title);
  const RelatedContentFound payload{document.id, document.title, *related};
  app.emit("related-content-found", nlohmann::ordered_json(payload));
  if (!related_popups_.pass()) {
    logger()->debug("Related-content pop-up for '{}' held back: one opened less than {} s ago", document.title,
                    kRelatedPopupInterval.count());
    return;
  }
  if (Status shown = app.show_related_notification(document.id, document.title, *related); !shown.ok()) {
    logger()->warn("Failed to show notification window: {}", shown.error().to_string());
  }
}

}  // namespace tessaryn::ingestion
