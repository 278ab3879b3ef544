// The road of one file: from a path to a completed, searchable document.
//
//   Result<Document> doc = run_file_ingestion(*state->ingestion, path, app);
//
// run_file_ingestion blocks its calling task until the document is stored
// (or refused); any number may run at once, and they take the single
// processing slot in the order they registered their files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "database/records.h"
#include "error/result.h"
#include "host/app_handle.h"
#include "ingestion/pipeline/manager.h"

namespace tessaryn::ingestion {

// Every call also belongs to the library the store held when it began
// (IngestionManager::library): a reset since ends its waits as the stop
// does and counts as abandoned, and what it registered went with the
// library, so nothing of it is recorded and it ends with "Ingestion
// cancelled".
struct RunOptions {
  // Abandons the waits (for the path's lease, the slot, the cooldown) when
  // requested. A document already registered then ends as failed with
  // "Ingestion cancelled", and its queue item is removed.
  std::stop_token stop;
  // The caller's lease of this very path, when it holds one already (for
  // example re-processing, which deletes the old document first). A lease of
  // another path is ignored and the path's own lease is taken.
  const PathLease* lease = nullptr;
  // Asked once the new document is stored: true means the caller no longer
  // wants it (the library was reset while the file was being read), so the
  // document goes again and the call ends with "Ingestion cancelled".
  std::function<bool()> abandoned;
  // A person added the file: while ingest_when_store_takes_it waits for the
  // store to register it, the page sees it waiting (queued, "Waiting for the
  // database"), under the id its document is to get, and sees how that wait
  // ended.
  bool show_waiting = false;
};

// Brings the store up to date with one file and returns the stored
// document: the stored one when path and content are unchanged, the moved
// one when the same content is stored completed under another path,
// otherwise a new document, processed under the slot, titled and checked for
// related content. A step after registration that the store refuses for
// now leaves the document unfinished: it is processed again, from the start,
// once the store takes writes (steps::wait_to_process_again), without the
// slot meanwhile. The path is made canonical once (normalize_path) and that
// text names the file everywhere (store, queue, progress, log). Refused up
// front with Ingestion when its bytes are not valid UTF-8. A second call for
// a path that is being ingested waits for the first.
Result<Document> run_file_ingestion(IngestionManager& manager, const std::filesystem::path& path, AppHandle& app,
                                    const RunOptions& options = {});

// Whether the file a document was made from is gone from its path: nothing
// is there any more, or a folder is. A path that cannot be looked at (a
// loop of links, no access) counts as still there.
bool file_gone(const std::filesystem::path& path);

// run_file_ingestion for accepted work (the watcher, the scans of watched
// folders, files and folders a person adds): while the store refuses to
// register the file for a reason that passes (is_passing_refusal: busy, locked, full), it is
// tried again after a pause of status_retry_pause doubling up to
// kStatusRetryLongestPause, waited without the slot and without the path's
// lease (unless the caller holds it), until the store takes it or the file
// is gone. The pause ends early with options.stop (the last refusal is
// returned) or abandoned() and a reset ("Ingestion cancelled"); the library
// is the one of the first try. A lasting refusal, and
// whatever happens once the document is stored, ends it as
// run_file_ingestion ends. With options.show_waiting the page sees the file
// waiting, then its end.
Result<Document> ingest_when_store_takes_it(IngestionManager& manager, const std::filesystem::path& path,
                                            AppHandle& app, const RunOptions& options = {});

// The work on one registered document while its caller holds the slot:
// status processing, extraction by type, chunking, chunks stored, vectors
// computed and stored, with the progress stages extracting, chunking,
// embedding and indexing. The caller records completed or failed.
Status process_file(IngestionManager& manager, const Document& document, AppHandle& app);

struct ExistingOptions {
  // Abandons the wait for the slot when requested: the document stays as
  // stored and the call ends with "Ingestion cancelled".
  std::stop_token stop;
  // The caller's lease of the document's path, when it holds it already.
  const PathLease* lease = nullptr;
  // Its queue item and queued progress are in place already.
  bool queued = false;
  // The pause after a completed file while others wait, as a file by its
  // path has.
  bool cooldown = false;
};

// Processes a document that is already stored (a screenshot, a document a
// previous run left unfinished): queued with "Queued for processing", the
// slot, process_file, status and progress completed or failed, then (still
// holding the slot) title and related content, and the cooldown when asked
// for. A step the store refuses for now is taken up again as
// run_file_ingestion does. Returns the document as read back. An exception
// on the way ends the same as a failure: the document never stays
// "processing".
Result<Document> ingest_existing_document(IngestionManager& manager, const Document& document, AppHandle& app,
                                          const ExistingOptions& options = {});

// Brings back, in the background, what a previous run accepted and did not
// finish: each pending or processing document whose file is still there is
// queued again and processed as before, in the order it was registered;
// one whose file is gone is removed; one whose processing was cut short
// twice is failed with "Ingestion was interrupted". What needs a write waits
// for the store, tried again after pauses of 1 s doubling up to 60 s,
// without the slot. Ends with the manager.
void start_resuming_unfinished_documents(const std::shared_ptr<IngestionManager>& manager, AppHandlePtr app);

// Gives vectors to the chunks of completed documents that were stored
// without them (processed while no key was known, or while the service
// could not be reached), oldest document first, one document at a time:
// each under its path's lease and the processing slot. Once vectors come
// back the page sees the stages embedding, indexing and completed. A
// passing failure (no connection, a time-out, 429, 5xx, a store that
// refuses for now: is_passing_refusal) ends the round quietly, the
// document staying completed; rounds go on after pauses of 2 s doubling up
// to 300 s (a longer Retry-After wins; after a store's refusal, the store's
// own pauses), waited without the slot, while a key is in force. Vectors
// are asked for only once the store would take them: a store that takes no
// writes at all (is_unwritable_store) ends the run. A
// lasting failure marks the document failed with its error; a refused key
// or a missing vector table also ends the run. Ends early when no client is
// configured; does nothing without the vector table. Runs on the caller's
// thread.
void embed_stored_chunks(IngestionManager& manager, AppHandle& app);

// embed_stored_chunks as a background task. A request while a run is under
// way has that run go round once more when it ends, or ends its pause.
void start_embedding_stored_chunks(const std::shared_ptr<IngestionManager>& manager, AppHandlePtr app);

}  // namespace tessaryn::ingestion
