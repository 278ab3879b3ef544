// Document processing: extraction by type, chunks, vectors.
#include <fmt/format.h>
#include <cerrno>
#include <utility>

#include "ingestion/chunking/chunker.h"
#include "ingestion/media/audio_extractor.h"
#include "ingestion/media/image_extractor.h"
#include "ingestion/media/video_extractor.h"
#include "ingestion/pdf/pdf_extractor.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/steps.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace {

using steps::logger;

const char* extracting_message(DocumentType type) {
  switch (type) {
    case DocumentType::Pdf:
      return "Extracting PDF (may use OCR)...";
    case DocumentType::Video:
      return "Processing video frames...";
    case DocumentType::Audio:
      return "Transcribing audio...";
    case DocumentType::Image:
    case DocumentType::Screenshot:
      return "Running OCR on image...";
    case DocumentType::Text:
    case DocumentType::Markdown:
    case DocumentType::Unknown:
      break;
  }
  return "Extracting content...";
}

// The whole file as UTF-8 text, exactly as stored.
Result<ExtractedContent> read_text_file(const std::string& path) {
  auto file = RegularFile::open(path);
  if (!file.ok()) return file.open_error(path);
  if (file.size() > kMaxIngestFileSize) return file_too_large(file.size());
  std::string text;
  if (!file.read_all(text)) return AppError::io_errno(path, errno);
  if (!utf8::is_valid(text)) return AppError::io("stream did not contain valid UTF-8");
  return ExtractedContent::from_text(std::move(text));
}

AppError no_client() { return AppError::config("LLM client not configured"); }

Result<ExtractedContent> extract(IngestionManager& manager, const Document& document, AppHandle& app) {
  const std::string& path = document.file_path;
  switch (document.file_type) {
    case DocumentType::Pdf: {
      const auto client = manager.llm_client();
      const ProgressCallback progress = [&manager, &app, id = document.id](const std::string& message) {
        manager.set_progress_message(app, id, message);
      };
      return extract_pdf(path, client ? &*client : nullptr, progress);
    }
    case DocumentType::Text:
    case DocumentType::Markdown:
      return read_text_file(path);
    case DocumentType::Video: {
      const auto client = manager.llm_client();
      if (!client) return no_client();
      return extract_video(path, *client, manager.settings()->clone());
    }
    case DocumentType::Audio: {
      const auto client = manager.llm_client();
      if (!client) return no_client();
      return extract_audio_content(path, *client);
    }
    case DocumentType::Image:
    case DocumentType::Screenshot: {
      const auto client = manager.llm_client();
      if (!client) return no_client();
      return extract_image(path, *client);
    }
    case DocumentType::Unknown:
      break;
  }
  return AppError::ingestion("Unsupported file type");
}

Status check_cancelled(IngestionManager& manager, const std::string& id) {
  if (manager.take_cancellation(id)) return AppError::ingestion("Ingestion cancelled");
  return {};
}

}  // namespace

Status process_file(IngestionManager& manager, const Document& document, AppHandle& app) {
  const std::string id = document.id;
  const std::string path = document.file_path;
  Database& db = *manager.db();
  auto stage = [&](IngestionStage s, double fraction, std::string message) {
    manager.update_progress(id, path, s, fraction, std::move(message));
    manager.emit_progress(app, id);
  };

  TRY_STATUS(check_cancelled(manager, id));
  TRY_STATUS(db.begin_processing(id));
  stage(IngestionStage::Extracting, 0.1, extracting_message(document.file_type));

  std::vector<Chunk> chunks;
  {
    // The file may have changed since it was registered: the stored hash and
    // size are those of the content processed. A text is measured as it was
    // read; a file that an extractor reads itself must be the same before
    // and after.
    const bool read_here = document.file_type == DocumentType::Text || document.file_type == DocumentType::Markdown;
    FileDigest read;
    if (!read_here) {
      TRY_ASSIGN(before, digest_file(path));
      read = std::move(before);
    }
    TRY_ASSIGN(content, extract(manager, document, app));
    if (read_here) {
      read = {sha256_hex(content.text()), content.text().size()};
    } else {
      TRY_ASSIGN(after, digest_file(path));
      if (after.hash != read.hash) return AppError::ingestion("The file changed while it was being read");
      read = std::move(after);
    }
    const auto size = static_cast<std::int64_t>(read.size);
    if (read.hash != document.file_hash || size != document.file_size) {
      logger()->info("File changed since it was queued, storing the hash and size of the content read: {}", path);
      TRY_STATUS(db.update_document_content(id, read.hash, size));
    }
    TRY_STATUS(check_cancelled(manager, id));
    logger()->info("Starting chunking for document: {}", id);
    stage(IngestionStage::Chunking, 0.3, "Splitting into chunks...");
    const auto [chunk_size, chunk_overlap] =
        manager.settings()->read([](const Settings& s) { return std::pair(s.chunk_size, s.chunk_overlap); });
    chunks = chunk_content(content, id, chunk_size, chunk_overlap);
  }  // the extracted text is no longer needed once it is cut
  logger()->info("Chunking complete: {} chunks created", chunks.size());
  if (chunks.empty()) return AppError::ingestion("No content extracted from file");

  logger()->info("Inserting {} chunks into database", chunks.size());
  TRY_ASSIGN(chunk_ids, db.insert_chunks(chunks));
  logger()->info("Chunks inserted successfully");

  TRY_STATUS(check_cancelled(manager, id));
  logger()->info("Starting embedding generation");
  stage(IngestionStage::Embedding, 0.5, fmt::format("Generating embeddings for {} chunks...", chunks.size()));

  const auto client = manager.llm_client();
  if (!client) {
    logger()->warn("LLM client not configured, skipping embeddings");
    return {};
  }
  // The chunk texts move into the request list: no second copy of the text.
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (Chunk& c : chunks) texts.push_back(std::move(c.content));
  chunks = {};
  logger()->info("Calling embed API for {} texts", texts.size());
  // A passing outage of the service is waited out for a while; one that
  // lasts leaves the document searchable by its words, its vectors to come
  // from the background pass once the service answers again.
  llm::EmbedFailure last;
  auto embedded = client->embed_texts_with_retry(
      texts, [&manager, &id] { return manager.is_cancelled(id); }, &last);
  if (!embedded.ok()) {
    TRY_STATUS(check_cancelled(manager, id));
    if (!last.passing) return std::move(embedded).error();
    logger()->warn("Embeddings could not be generated, the document waits for them: {}", embedded.error().to_string());
    manager.embeddings_waiting();
    return {};
  }
  auto vectors = std::move(embedded).value();
  texts = {};
  logger()->info("Embeddings received: {} vectors", vectors.size());

  stage(IngestionStage::Indexing, 0.8, "Indexing vectors");
  logger()->info("Inserting embeddings into database");
  TRY_STATUS(db.insert_embeddings(chunk_ids, vectors));
  logger()->info("Embeddings inserted successfully");
  return {};
}

}  // namespace tessaryn::ingestion
