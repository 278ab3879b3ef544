// Vectors for chunks stored without them: a document processed while no key
// was known is found by its words only until a key comes and this gives its
// chunks their vectors, without the file being read again.
#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "database/refusal.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/steps.h"
#include "runtime/runtime.h"

namespace tessaryn::ingestion {

namespace {

using steps::logger;

// Pauses between rounds while the service cannot be reached (the store's
// own rule when it was the store that refused).
constexpr std::chrono::milliseconds kFirstPause{2'000};
constexpr std::chrono::milliseconds kMaxPause{300'000};

enum class Outcome {
  Done,      // stored, nothing to do, or failed for good
  NoClient,  // no key: the run ends
  Passing,   // the service is away or the store busy for now: the next round tries again
  EndRun,    // a key the service refuses or no vector table: the run ends
};

struct Attempt {
  Outcome outcome = Outcome::Done;
  bool stored = false;
  std::chrono::seconds retry_after{0};
  bool store = false;  // the store refused, not the service
};

// A store refusal that passes (busy, full) ends the round like an outage of
// the service: the document stays as it is, and a later round goes on.
Attempt store_failure(const char* what, const std::string& about, const AppError& error) {
  const bool passing = is_passing_refusal(error);
  logger()->warn("Failed to {} {}{}: {}", what, about, passing ? ", trying again later" : "", error.to_string());
  return {passing ? Outcome::Passing : Outcome::Done, false, {}, true};
}

// A store that cannot take the vectors now ends the round (for now) or the
// run (it takes no writes at all, or no more vectors): every document would
// meet it, and none is to blame. The page hears of it from the store.
Attempt unwritable_store(Attempt refused) {
  if (refused.outcome == Outcome::Done) refused.outcome = Outcome::EndRun;
  return refused;
}

// The document while it is stored, completed and without vectors; none
// with the failure when the store could not be read.
std::optional<Document> pending_document(Database& db, const std::string& id, Attempt& failure) {
  auto doc = db.get_document(id);
  if (!doc.ok()) {
    failure = store_failure("read document", id + " for its embeddings", doc.error());
    return std::nullopt;
  }
  if (!*doc || !(*doc)->embeddings_pending) return std::nullopt;
  return std::move(**doc);
}

Attempt embed_document(IngestionManager& manager, const std::string& id, AppHandle& app) {
  Database& db = *manager.db();
  // A reset from here on leaves no progress of the gone document behind.
  const std::uint64_t library = manager.library().number;
  Attempt unread;
  const auto listed = pending_document(db, id, unread);
  if (!listed) return unread;
  // Like every other road: the path's lease first, then the slot.
  PathLease lease = manager.lease_path(listed->file_path);
  runtime::FifoSemaphore::Permit permit = manager.semaphore().acquire();
  // A re-process, a deletion or a reset while this waited shows here.
  const auto doc = pending_document(db, id, unread);
  if (!doc) return unread;
  const auto client = manager.llm_client();
  if (!client) return {Outcome::NoClient};
  auto chunks = db.get_chunks_without_vectors(id);
  if (!chunks.ok()) return store_failure("read the chunks of", id + " for their embeddings", chunks.error());
  if (chunks->empty()) return {};

  const std::string& path = doc->file_path;
  auto stage = [&](IngestionStage s, double fraction, std::string message) {
    if (manager.update_progress_of(library, id, path, s, fraction, std::move(message))) manager.emit_progress(app, id);
  };
  // A failure that trying again would not mend: the document says why on
  // its row. The page hears of it also when a reset took the document
  // meanwhile: its progress row ends instead of staying.
  auto failed = [&](const AppError& error, Outcome outcome) {
    const std::string message = error.to_string();
    logger()->warn("Failed to embed the stored chunks of {}: {}", path, message);
    steps::store_failed_status(manager, id, message);
    stage(IngestionStage::Failed, 0.0, message);
    return Attempt{outcome};
  };

  logger()->info("Embedding {} stored chunks of document: {}", chunks->size(), id);
  const std::size_t count = chunks->size();
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  ids.reserve(count);
  texts.reserve(count);
  for (Chunk& c : *chunks) {
    ids.push_back(c.id);
    texts.push_back(std::move(c.content));
  }
  chunks = std::vector<Chunk>{};
  // The paid request only when the store would keep its answer.
  if (Status writable = db.takes_writes(); !writable.ok()) {
    return unwritable_store(store_failure("write the embeddings of", path, writable.error()));
  }
  // One attempt per round: the rounds themselves are the retry.
  llm::EmbedFailure last;
  auto vectors = client->embedding_client().embed_texts(texts, [&last](const AppError&, const llm::EmbedFailure& f) {
    last = f;
    return false;
  });
  if (!vectors.ok()) {
    if (last.passing) {
      logger()->warn("Embedding the stored chunks of {} failed, trying again later: {}", path,
                     vectors.error().to_string());
      return {Outcome::Passing, false, last.retry_after};
    }
    const bool refused_key = last.status == 401 || last.status == 403;
    return failed(vectors.error(), refused_key ? Outcome::EndRun : Outcome::Done);
  }
  texts = {};

  // Progress only once there is something to report: a round that meets
  // the outage again leaves the row as it was.
  stage(IngestionStage::Embedding, 0.5, fmt::format("Generating embeddings for {} chunks...", count));
  stage(IngestionStage::Indexing, 0.8, "Indexing vectors");
  if (Status stored = db.insert_embeddings(ids, *vectors); !stored.ok()) {
    // Refused for now: the document stays completed and waiting (its row
    // says so), and a later round stores the vectors.
    if (is_passing_refusal(stored.error())) {
      Attempt later = store_failure("store the embeddings of", path, stored.error());
      stage(IngestionStage::Completed, 1.0, "Ingestion complete");
      return later;
    }
    if (is_unwritable_store(stored.error())) {
      stage(IngestionStage::Completed, 1.0, "Ingestion complete");
      return unwritable_store(store_failure("store the embeddings of", path, stored.error()));
    }
    return failed(stored.error(), db.has_vector_table() ? Outcome::Done : Outcome::EndRun);
  }
  // Searchable by meaning from now on: its ingestion is complete again.
  if (Status status = db.update_document_status(id, DocumentStatus::Completed); !status.ok()) {
    logger()->warn("Failed to update document status: {}", status.error().to_string());
  }
  stage(IngestionStage::Completed, 1.0, "Ingestion complete");
  logger()->info("Embeddings stored for document: {}", id);
  return {Outcome::Done, true};
}

struct Round {
  bool again = false;  // the service was away: another round is due
  bool stored = false;
  std::chrono::seconds retry_after{0};
  bool store = false;  // the store refused, not the service
};

// The waiting documents, oldest first, until the service turns out to be
// away: the rest wait for the next round rather than meet it one by one.
Round run_round(IngestionManager& manager, AppHandle& app) {
  Round round;
  Database& db = *manager.db();
  if (!db.has_vector_table() || !manager.llm_client()) return round;
  // An ingestion that left its document waiting asks for the run while it
  // still holds the slot, before the document is marked completed: the
  // list is read once that holder is done.
  manager.semaphore().acquire().release();
  auto ids = db.documents_without_vectors();
  if (!ids.ok()) {
    round.again = store_failure("list", "documents without embeddings", ids.error()).outcome == Outcome::Passing;
    round.store = true;
    return round;
  }
  if (ids->empty()) return round;
  logger()->info("Embedding the stored chunks of {} documents", ids->size());
  for (const std::string& id : *ids) {
    Attempt attempt;
    steps::run_guarded("Embedding stored chunks", [&] { attempt = embed_document(manager, id, app); });
    round.stored = round.stored || attempt.stored;
    switch (attempt.outcome) {
      case Outcome::Done:
        continue;
      case Outcome::NoClient:
        logger()->warn("LLM client not configured, leaving the other stored chunks without embeddings");
        return round;
      case Outcome::EndRun:
        return round;
      case Outcome::Passing:
        round.again = true;
        round.retry_after = attempt.retry_after;
        round.store = attempt.store;
        return round;
    }
  }
  return round;
}

// Rounds while the service is away and a key is in force, pausing between
// them without the slot. `lock` gives the manager for a step, null once it
// is gone; none is held during a pause, so the manager's end ends it.
template <typename Lock>
void run_rounds(const Lock& lock, AppHandle& app) {
  std::chrono::milliseconds pause = kFirstPause;
  std::chrono::milliseconds store_pause = kStatusRetryPause;
  for (;;) {
    Round round;
    {
      auto manager = lock();
      if (!manager) return;
      round = run_round(*manager, app);
    }
    if (!round.again) return;
    if (round.stored) {
      pause = kFirstPause;
      store_pause = kStatusRetryPause;
    }
    std::chrono::milliseconds wait;
    if (round.store) {
      wait = store_pause;
      store_pause = next_retry_pause(store_pause, kStatusRetryPause);
    } else {
      wait = std::max<std::chrono::milliseconds>(pause, round.retry_after);
      pause = std::min(pause * 2, kMaxPause);
    }
    std::stop_token stop;
    ManagerOptions::Sleep sleep;
    {
      auto manager = lock();
      if (!manager || !manager->llm_client()) return;
      logger()->info("Trying the stored chunks' embeddings again in {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      stop = manager->begin_embedding_pause();
      sleep = manager->options().sleep;
    }
    sleep(stop, wait);
    auto manager = lock();
    if (!manager) return;
    manager->end_embedding_pause();
  }
}

}  // namespace

void embed_stored_chunks(IngestionManager& manager, AppHandle& app) {
  run_rounds([&manager] { return &manager; }, app);
}

void start_embedding_stored_chunks(const std::shared_ptr<IngestionManager>& manager, AppHandlePtr app) {
  if (!manager->claim_embedding_run()) return;
  try {
    // Weak: a run waiting out an outage must not keep the manager alive.
    runtime::spawn([weak = std::weak_ptr<IngestionManager>(manager), app = std::move(app)] {
      const auto lock = [&weak] { return weak.lock(); };
      for (;;) {
        steps::run_guarded("Embedding stored chunks", [&] { run_rounds(lock, *app); });
        auto held = weak.lock();
        if (!held || !held->finish_embedding_run()) return;
      }
    });
  } catch (const std::exception& e) {
    // No task to run it: the next request may start one.
    while (manager->finish_embedding_run()) {
    }
    logger()->warn("Embedding stored chunks could not start: {}", e.what());
  }
}

}  // namespace tessaryn::ingestion
