// Shared records and enumerations: what the store reads from its rows and
// what crosses to the page as JSON.
//
// JSON form: every field present in declaration order, absent optionals and
// non-finite floats as null, enumerations as their lowercase strings, times
// as RFC 3339 UTC text ending in "Z". Write them with nlohmann::ordered_json:
//
//   nlohmann::ordered_json j = document;        // or a std::vector of records
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"

namespace tessaryn {

// UTC instant, nanosecond resolution on Linux.
using DateTime = std::chrono::system_clock::time_point;

DateTime utc_now();

// --- enumerations -----------------------------------------------------------

enum class DocumentType { Pdf, Text, Markdown, Video, Audio, Image, Screenshot, Unknown };
enum class DocumentStatus { Pending, Processing, Completed, Failed };
enum class IngestionStage { Queued, Extracting, Chunking, Embedding, Indexing, Completed, Failed };
enum class SearchType { Vector, Fts, Hybrid };
enum class Role { User, Assistant, System };

// The lowercase string, which is also the stored text.
const char* to_string(DocumentType v);
const char* to_string(DocumentStatus v);
const char* to_string(IngestionStage v);
const char* to_string(SearchType v);
const char* to_string(Role v);

// "Pending", "Processing", "Completed", "Failed" (log lines).
const char* display_name(DocumentStatus v);

// Type of a file from its extension without the dot (lowercased first);
// anything unlisted, the empty extension included, is Unknown. Never Screenshot.
DocumentType document_type_from_extension(std::string_view extension);
// A path's extension without the dot; empty when it has none or it is not
// UTF-8.
std::string extension_text(const std::filesystem::path& path);
// What a path names by its extension alone: its document type, and the
// first MIME type the desktop's shared table gives (none when it has no
// extension or the table does not know it). Every road asks these two.
DocumentType document_type_of(const std::filesystem::path& path);
std::optional<std::string> mime_type_of(const std::filesystem::path& path);
// Stored text back to a value; never fails (Unknown / Pending / System fallbacks).
DocumentType document_type_from_str(std::string_view text);
DocumentStatus document_status_from_str(std::string_view text);
// Exact comparison: "user", "assistant", anything else is System.
Role role_from_str(std::string_view text);

// --- records ------------------------------------------------------------------

struct Document {
  std::string id;
  std::string title;
  std::string file_path;
  DocumentType file_type = DocumentType::Unknown;
  std::int64_t file_size = 0;
  std::string file_hash;
  std::optional<std::string> mime_type;
  DateTime created_at{};
  DateTime updated_at{};
  std::optional<DateTime> ingested_at;
  DocumentStatus status = DocumentStatus::Pending;
  std::optional<std::string> error_message;
  nlohmann::json metadata = nlohmann::json::object();
  // Read, never written: completed, but its chunks have no vectors yet (it
  // was processed while no key was known), so it is found by its words only.
  // Always false where the store has no vector table.
  bool embeddings_pending = false;
};

struct Chunk {
  std::int64_t id = 0;  // assigned by the store; ignored on insert
  std::string document_id;
  std::int32_t chunk_index = 0;
  std::string content;
  std::int32_t token_count = 0;
  std::optional<std::int32_t> start_offset;
  std::optional<std::int32_t> end_offset;
  std::optional<std::int32_t> page_number;
  std::optional<double> timestamp_start;  // seconds into a media file
  std::optional<double> timestamp_end;
  nlohmann::json metadata = nlohmann::json::object();
  DateTime created_at{};
};

struct Conversation {
  std::string id;
  std::optional<std::string> title;
  DateTime created_at{};
  DateTime updated_at{};
};

struct Citation {
  std::int64_t chunk_id = 0;
  std::string document_id;
  std::string document_title;
  std::string content_snippet;
  std::optional<std::int32_t> page_number;
  std::optional<double> timestamp;  // seconds
  double relevance_score = 0;

  bool operator==(const Citation&) const = default;
};

struct Message {
  std::string id;
  std::string conversation_id;
  Role role = Role::User;
  std::string content;
  std::vector<Citation> citations;
  DateTime created_at{};
};

struct RetrievedChunk {
  std::int64_t chunk_id = 0;
  std::string document_id;
  std::string document_title;
  std::string content;
  std::optional<std::int32_t> page_number;
  std::optional<double> timestamp;
  double relevance_score = 0;
  SearchType search_type = SearchType::Vector;
};

struct SearchResult {
  Chunk chunk;
  double score = 0;
  SearchType search_type = SearchType::Vector;
};

struct IngestionProgress {
  std::string document_id;
  std::string file_path;
  IngestionStage stage = IngestionStage::Queued;
  double progress = 0;  // 0.0 to 1.0
  std::string message;
};

struct RelatedDocument {
  std::string id;
  std::string title;
  double similarity = 0;
};

struct IngestionStats {
  std::int64_t total_documents = 0;
  std::int64_t completed_documents = 0;
  std::int64_t failed_documents = 0;
  std::int64_t pending_documents = 0;
  std::int64_t processing_documents = 0;
  std::int64_t total_chunks = 0;
  std::int64_t total_size_bytes = 0;

  bool operator==(const IngestionStats&) const = default;
};

// --- dates ------------------------------------------------------------------------

// RFC 3339 in UTC: seconds, then .mmm / .uuuuuu / .nnnnnnnnn only when the
// sub-second part is not zero, then "Z".
std::string format_datetime(DateTime t);

// A stored date column: "YYYY-MM-DD HH:MM:SS" as UTC, else RFC 3339 text
// ("T", "t" or blank separator, any fraction, "Z", "UTC" or +-HH:MM offset).
std::optional<DateTime> parse_stored_datetime(std::string_view text);

// --- citations as stored text ---------------------------------------------------

// Compact JSON array of citation objects ("[]" when empty).
std::string citations_to_json(const std::vector<Citation>& citations);
// All or nothing: any syntax error, wrong type, missing required key,
// duplicate key or trailing text fails the whole list (Json kind).
Result<std::vector<Citation>> parse_citations(std::string_view text);

// --- JSON writers (found by nlohmann through ADL) ---------------------------------

void to_json(nlohmann::ordered_json& j, const Document& v);
void to_json(nlohmann::ordered_json& j, const Chunk& v);
void to_json(nlohmann::ordered_json& j, const Conversation& v);
void to_json(nlohmann::ordered_json& j, const Citation& v);
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const RetrievedChunk& v);
void to_json(nlohmann::ordered_json& j, const SearchResult& v);
void to_json(nlohmann::ordered_json& j, const IngestionProgress& v);
void to_json(nlohmann::ordered_json& j, const RelatedDocument& v);
void to_json(nlohmann::ordered_json& j, const IngestionStats& v);

// Enumerations as their strings, for either JSON flavour.
template <typename BasicJson>
void to_json(BasicJson& j, const DocumentType& v) {
  j = to_string(v);
}
template <typename BasicJson>
void to_json(BasicJson& j, const DocumentStatus& v) {
  j = to_string(v);
}
template <typename BasicJson>
void to_json(BasicJson& j, const IngestionStage& v) {
  j = to_string(v);
}
template <typename BasicJson>
void to_json(BasicJson& j, const SearchType& v) {
  j = to_string(v);
}
template <typename BasicJson>
void to_json(BasicJson& j, const Role& v) {
  j = to_string(v);
}

// Helpers for other records that follow the same rules.
nlohmann::ordered_json json_datetime(const std::optional<DateTime>& t);
nlohmann::ordered_json json_f64(double v);  // null when not finite
nlohmann::ordered_json json_f64(const std::optional<double>& v);

}  // namespace tessaryn
