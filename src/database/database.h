// The one store: a SQLite file with full-text (FTS5) and vector (sqlite-vec)
// search. Every operation takes the connection mutex for all its statements;
// SQLite failures come back as AppError's Database kind.
//
//   TRY_ASSIGN(db, Database::open(data_dir / "tessaryn.db", resource_dir));
//   TRY_ASSIGN(ids, db->insert_chunks(chunks));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/fts_rank.h"
#include "database/records.h"
#include "error/result.h"

struct sqlite3;

namespace tessaryn {

// Floats per embedding vector (the vec_chunks column).
inline constexpr std::size_t kEmbeddingDimensions = 768;
// Largest k the vector table accepts; larger requests are capped to it.
inline constexpr std::int64_t kMaxVectorK = 4096;

// (chunk id, score): full-text hits carry the negated bm25 (higher is better),
// vector hits the distance (smaller is nearer).
using ScoredChunkId = std::pair<std::int64_t, double>;

// A stored chunk's neighbour: its L2 distance (the search's order) and how
// unlike the source it is, 1 - the cosine similarity, exactly as
// vector_cosine_distance gives it.
struct SimilarChunk {
  std::int64_t id = 0;
  double distance = 0;
  double cosine_distance = 0;
  bool operator==(const SimilarChunk&) const = default;
};

// The document a chunk belongs to: its id and title.
struct ChunkDocument {
  std::int64_t chunk_id = 0;
  std::string document_id;
  std::string title;
};

// Where a document's file is, and what it was when it was read.
struct DocumentFile {
  std::string id;
  std::string file_path;
  DocumentType file_type = DocumentType::Unknown;
  std::int64_t file_size = 0;
  std::int64_t created_at = 0;  // Unix seconds: when the file was registered
};

// A document a run before left pending or processing.
struct UnfinishedDocument {
  std::string id;
  std::string file_path;
  DocumentStatus status = DocumentStatus::Pending;
  std::int64_t attempts = 0;  // how many times its processing began
};

// What becomes of the unfinished documents at start; an id is acted on only
// while its document is still unfinished.
struct UnfinishedPlan {
  std::vector<std::string> removed;      // their file is gone
  std::vector<std::string> interrupted;  // failed, with the reason given
  std::vector<std::string> resumed;      // pending again, nothing of the broken attempt kept
};

// Lookup form of a path: the canonical absolute path of an existing file;
// for a path that no longer exists, its canonical parent joined with the
// last component; otherwise the text as given. Never fails.
std::string normalize_path(std::string_view path);

class Database {
 public:
  // Opens or creates the file, configures it, loads sqlite-vec from
  // <resource_dir>/resources/vec0.so (else the bare name "vec0") and
  // migrates. Writes nothing when the schema is current, so it opens while
  // another process holds the write lock; a migration the store is too busy
  // for is tried again for a while. Documents a previous run left
  // unfinished stay as they are (settle_unfinished_documents).
  static Result<std::shared_ptr<Database>> open(const std::filesystem::path& db_path,
                                                const std::filesystem::path& resource_dir);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& extension_path() const { return extension_path_; }

  // --- whether the store takes writes ---
  // What keeps the store from taking any write, once met: a store that
  // cannot be written (a read-only file, medium or owner: the connection
  // stays so for its life), or a file at the store's path that is no longer
  // the one open (removed or replaced while the program runs). Both last
  // until the program opens the store again (a start, a reset).
  std::optional<AppError> write_refusal();
  // Told each time such a refusal is first met, and again while it lasts at
  // most once every kStatusRetryLongestPause; told nothing (nullopt) once
  // a reset gave a store that takes writes. Called on the thread that met
  // it, possibly under the store's lock: it must not use the store.
  using RefusalListener = std::function<void(const std::optional<AppError>&)>;
  void on_write_refusal(RefusalListener listener);
  // Whether the file at the store's path is still the one open (its device
  // and inode); once it is not, every write is refused with the error that
  // says so. Every commit asks this too. Returns that error when refused.
  Status check_file();
  // Whether the store would take a write now: the write lock taken and let
  // go again, nothing written. The store's refusal otherwise.
  Status takes_writes();

  // While one lives on a thread, the store's operations on that thread are
  // refused at once (busy) when another process holds the write lock,
  // instead of waiting for it with the store's lock held: for roads that
  // try again later themselves, so that the page's reads and other work are
  // not held up behind each of their waits.
  class RefuseAtOnce {
   public:
    RefuseAtOnce();
    ~RefuseAtOnce();
    RefuseAtOnce(const RefuseAtOnce&) = delete;
    RefuseAtOnce& operator=(const RefuseAtOnce&) = delete;

   private:
    bool before_;
  };

  // --- whole store ---
  // Whether vectors can be stored and searched: the vector table is there
  // and its extension loaded.
  bool has_vector_table();
  // Empties every table in one transaction (fails without the vector table).
  // `before_commit`, when given, runs once the rows are deleted and before
  // they are committed, with the write lock held (and this store's other
  // operations waiting): its error rolls everything back and is returned.
  Status clear_all(const std::function<Status()>& before_commit = {});
  // Deletes the files and starts again from an empty, migrated file. If that
  // fails the store refuses every operation until a later reset succeeds.
  Status hard_reset();
  Result<IngestionStats> get_stats();

  // --- documents ---
  Status insert_document(const Document& doc);
  Result<std::optional<Document>> get_document(std::string_view id);
  Result<std::optional<Document>> get_document_by_hash(std::string_view file_hash);
  // Every document of that content, oldest first.
  Result<std::vector<Document>> get_documents_by_hash(std::string_view file_hash);
  // The path is normalised (normalize_path) before the lookup.
  Result<std::optional<Document>> get_document_by_path(std::string_view path);
  // Most recently updated first.
  Result<std::vector<Document>> list_documents();
  Result<std::int64_t> count_documents();
  // Id, path, type, size and registration time of every document, in no
  // particular order: what a walk of the folders compares with, without the
  // rest of each row.
  Result<std::vector<DocumentFile>> list_document_files();
  // Replaces error_message; reaching Completed stamps ingested_at.
  Status update_document_status(std::string_view id, DocumentStatus status,
                                const std::optional<std::string>& error_message = std::nullopt);
  Status update_document_title(std::string_view id, std::string_view title);
  Status update_document_path(std::string_view id, std::string_view new_path, std::string_view new_title);
  Status update_document_metadata(std::string_view id, const nlohmann::json& metadata);
  // The hash and size of the content that was actually processed.
  Status update_document_content(std::string_view id, std::string_view file_hash, std::int64_t file_size);
  // Completed documents whose chunks are stored without vectors (see
  // Document::embeddings_pending), oldest first; none without the vector table.
  Result<std::vector<std::string>> documents_without_vectors();
  // Removes the document with its chunks, full-text entries and vectors.
  Status delete_document(std::string_view id);
  // Removes each listed document whose row still names the listed path,
  // with its chunks, full-text entries and vectors, all in one transaction;
  // the ids removed, in list order. When they hold most of the store's
  // chunks (and what is kept is not large), the chunk and vector tables and
  // the full-text index are made again from what is kept rather than
  // emptied row by row; the freed pages that held text are zeroed, those of
  // the vectors and the chunk indexes are not.
  Result<std::vector<std::string>> delete_documents(std::span<const DocumentFile> docs);
  // Whether the listed documents hold most of the store's chunks, so that
  // delete_documents given them all makes its indexes again from what is
  // kept.
  Result<bool> hold_most_chunks(std::span<const DocumentFile> docs);
  // Status processing, with one more attempt counted in the same write.
  Status begin_processing(std::string_view id);
  // Pending and processing documents, oldest first.
  // Only those the store held when it was opened: a document this run
  // registered or began meanwhile is this run's own work.
  Result<std::vector<UnfinishedDocument>> list_unfinished_documents();
  // The plan in one transaction: removed ones go with everything they have,
  // interrupted ones become failed with `reason`, resumed ones pending; the
  // chunks, full-text entries and vectors of the last two go. Returns how
  // many were removed, and logs that count when there were any. Refused at
  // once, without the store's usual wait, while another process holds it.
  Result<std::int64_t> settle_unfinished_documents(const UnfinishedPlan& plan, std::string_view reason);

  // --- chunks and search ---
  // All or nothing; the new ids in input order.
  Result<std::vector<std::int64_t>> insert_chunks(const std::vector<Chunk>& chunks);
  // One vector of kEmbeddingDimensions floats per id; all or nothing. Every
  // chunk must still exist (checked inside the transaction): a vector
  // without its chunk would take a place in every later search. A vector
  // holding a NaN or an infinity is refused.
  Status insert_embeddings(const std::vector<std::int64_t>& chunk_ids,
                           const std::vector<std::vector<float>>& embeddings);
  Result<std::optional<Chunk>> get_chunk(std::int64_t id);
  // In chunk order.
  Result<std::vector<Chunk>> get_chunks_for_document(std::string_view document_id);
  // The document's chunks that have no vector, in chunk order; fails
  // without the vector table.
  Result<std::vector<Chunk>> get_chunks_without_vectors(std::string_view document_id);
  // The existing ones among the ids, in no particular order, each once.
  Result<std::vector<Chunk>> get_chunks_by_ids(const std::vector<std::int64_t>& ids);
  // The documents of the existing ones among the ids, in no particular
  // order, each once; one statement for them all.
  Result<std::vector<ChunkDocument>> get_chunk_documents(const std::vector<std::int64_t>& ids);
  // FTS5 query text as is; best first, at most `limit` (<= 0 gives none).
  // A malformed query gives an empty list.
  Result<std::vector<ScoredChunkId>> search_fts(std::string_view query, std::int64_t limit);
  // Nearest first, at most k (<= 0 gives none, capped at kMaxVectorK):
  // the vector table's MATCH results (ids, distances and the order of
  // ties), read from its storage in one pass where it is declared and laid
  // out as expected, else asked of the table. A vector at a distance that
  // is no number is left out, as the NULL the table gives for it is.
  Result<std::vector<ScoredChunkId>> vector_search(std::span<const float> query, std::int64_t k);
  // Nearest to the chunk's stored vector (L2 distance), the chunk itself
  // left out; empty when it has no vector. Reading that vector can fail
  // (no vector table, for one), and then the error is returned.
  Result<std::vector<ScoredChunkId>> find_similar_chunks(std::int64_t chunk_id, std::int64_t k);
  // find_similar_chunks for each id, the same lists in the same order with
  // each neighbour's cosine distance to its source, from one pass over the
  // stored vectors instead of one search per id.
  Result<std::vector<std::vector<SimilarChunk>>> find_similar_chunks_each(std::span<const std::int64_t> chunk_ids,
                                                                          std::int64_t k);
  // 1 - the cosine similarity of two stored vectors; none when either chunk
  // has no vector.
  Result<std::optional<double>> vector_cosine_distance(std::int64_t chunk_a, std::int64_t chunk_b);

  // --- conversations ---
  Result<Conversation> create_conversation(const std::optional<std::string>& title);
  Result<std::optional<Conversation>> get_conversation(std::string_view id);
  // Most recently updated first.
  Result<std::vector<Conversation>> list_conversations();
  Status rename_conversation(std::string_view id, std::string_view title);
  Status delete_conversation(std::string_view id);
  Result<Message> add_message(std::string_view conversation_id, Role role, std::string_view content,
                              const std::vector<Citation>& citations);
  // Oldest first; messages of the same second in the order they were added.
  Result<std::vector<Message>> get_messages(std::string_view conversation_id);

 private:
  Database(std::filesystem::path db_path, std::filesystem::path extension_path, sqlite3* conn);

  Status initialise();
  // The live connection, or the error that explains why there is none.
  Result<sqlite3*> connection();

  // The file now open, its refusal rules and the commit check on the
  // connection; the caller holds the mutex.
  void watch_connection();
  // Whether the file at the path is the one recorded at open; also marks it
  // replaced. Does not take the mutex.
  bool file_replaced();
  void note_refusal(const AppError& refusal);
  // The listener, outside health_mu_.
  void tell_listener(const std::optional<AppError>& refusal);
  AppError replaced_error() const;

  std::filesystem::path db_path_;
  std::filesystem::path extension_path_;
  // Guards what follows it, apart from the mutex; never held while taking
  // the mutex.
  std::mutex health_mu_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id_;  // device, inode of the open file
  bool replaced_ = false;
  std::optional<AppError> refusal_;
  std::chrono::steady_clock::time_point reported_at_{};
  std::shared_ptr<const RefusalListener> listener_;
  std::mutex mutex_;
  sqlite3* conn_ = nullptr;    // guarded by mutex_
  int busy_wait_ms_ = -1;      // conn_'s wait for a lock, guarded by mutex_; -1 unknown
  FtsRankCache fts_cache_;     // guarded by mutex_, of conn_
  std::string unavailable_;    // why conn_ is null after a failed reset
  bool vector_table_ = false;  // guarded by mutex_, of conn_
  // The unfinished documents found at open; none when they could not be
  // read then (every unfinished one counts). Guarded by mutex_.
  std::optional<std::unordered_set<std::string>> left_unfinished_;
};

}  // namespace tessaryn
