// Vectors for chunks stored without them: a document processed while no key
// was known is found by its words only until a key comes and this gives its
// chunks their vectors, without the file being read again.
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/steps.h"
#include "runtime/runtime.h"

namespace tessaryn::ingestion {

namespace {

using steps::logger;

enum class Outcome { Done, NoClient };

// The document while it is stored, completed and without vectors.
std::optional<Document> pending_document(Database& db, const std::string& id) {
  auto doc = db.get_document(id);
  if (!doc.ok()) {
    logger()->warn("Failed to read document {} for its embeddings: {}", id, doc.error().to_string());
    return std::nullopt;
  }
  if (!*doc || !(*doc)->embeddings_pending) return std::nullopt;
  return std::move(**doc);
}

Outcome embed_document(IngestionManager& manager, const std::string& id, AppHandle& app) {
  Database& db = *manager.db();
  const auto listed = pending_document(db, id);
  if (!listed) return Outcome::Done;
  // Like every other road: the path's lease first, then the slot.
  PathLease lease = manager.lease_path(listed->file_path);
  runtime::FifoSemaphore::Permit permit = manager.semaphore().acquire();
  // A re-process, a deletion or a reset while this waited shows here.
  const auto doc = pending_document(db, id);
  if (!doc) return Outcome::Done;
  const auto client = manager.llm_client();
  if (!client) return Outcome::NoClient;
  auto chunks = db.get_chunks_without_vectors(id);
  if (!chunks.ok()) {
    logger()->warn("Failed to read the chunks of {} for their embeddings: {}", id, chunks.error().to_string());
    return Outcome::Done;
  }
  if (chunks->empty()) return Outcome::Done;

  const std::string& path = doc->file_path;
  auto stage = [&](IngestionStage s, double fraction, std::string message) {
    manager.update_progress(id, path, s, fraction, std::move(message));
    manager.emit_progress(app, id);
  };
  // The document stays as it was, found by its words; a later key tries
  // again. The page hears of it also when a reset took the document
  // meanwhile: its progress row ends instead of staying.
  auto failed = [&](const AppError& error) {
    const std::string message = error.to_string();
    logger()->warn("Failed to embed the stored chunks of {}: {}", path, message);
    stage(IngestionStage::Failed, 0.0, message);
    return Outcome::Done;
  };

  logger()->info("Embedding {} stored chunks of document: {}", chunks->size(), id);
  stage(IngestionStage::Embedding, 0.5, fmt::format("Generating embeddings for {} chunks...", chunks->size()));
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  ids.reserve(chunks->size());
  texts.reserve(chunks->size());
  for (Chunk& c : *chunks) {
    ids.push_back(c.id);
    texts.push_back(std::move(c.content));
  }
  chunks = std::vector<Chunk>{};
  auto vectors = client->embed_texts(texts);
  if (!vectors.ok()) return failed(vectors.error());
  texts = {};

  stage(IngestionStage::Indexing, 0.8, "Indexing vectors");
  if (Status stored = db.insert_embeddings(ids, *vectors); !stored.ok()) return failed(stored.error());
  // Searchable by meaning from now on: its ingestion is complete again.
  if (Status status = db.update_document_status(id, DocumentStatus::Completed); !status.ok()) {
    logger()->warn("Failed to update document status: {}", status.error().to_string());
  }
  stage(IngestionStage::Completed, 1.0, "Ingestion complete");
  logger()->info("Embeddings stored for document: {}", id);
  return Outcome::Done;
}

}  // namespace

void embed_stored_chunks(IngestionManager& manager, AppHandle& app) {
  Database& db = *manager.db();
  if (!db.has_vector_table() || !manager.llm_client()) return;
  auto ids = db.documents_without_vectors();
  if (!ids.ok()) {
    logger()->warn("Failed to list documents without embeddings: {}", ids.error().to_string());
    return;
  }
  if (ids->empty()) return;
  logger()->info("Embedding the stored chunks of {} documents", ids->size());
  for (const std::string& id : *ids) {
    Outcome outcome = Outcome::Done;
    steps::run_guarded("Embedding stored chunks", [&] { outcome = embed_document(manager, id, app); });
    if (outcome == Outcome::NoClient) {
      logger()->warn("LLM client not configured, leaving the other stored chunks without embeddings");
      return;
    }
  }
}

void start_embedding_stored_chunks(const std::shared_ptr<IngestionManager>& manager, AppHandlePtr app) {
  if (!manager->claim_embedding_run()) return;
  try {
    runtime::spawn([manager, app = std::move(app)] {
      do {
        steps::run_guarded("Embedding stored chunks", [&] { embed_stored_chunks(*manager, *app); });
      } while (manager->finish_embedding_run());
    });
  } catch (const std::exception& e) {
    // No task to run it: the next request may start one.
    while (manager->finish_embedding_run()) {
    }
    logger()->warn("Embedding stored chunks could not start: {}", e.what());
  }
}

}  // namespace tessaryn::ingestion
