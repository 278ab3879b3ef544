// The document commands: the stored documents with their chunks and totals,
// deleting one, opening its file, and sorting documents into content topics
// with the model's help.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/app_state.h"
#include "commands/command.h"
#include "database/records.h"
#include "error/result.h"

namespace tessaryn::commands {

Result<std::vector<Document>> get_documents(AppState& state);
Result<std::optional<Document>> get_document(AppState& state, const std::string& id);
Status delete_document(AppState& state, const std::string& id);
Result<std::vector<Chunk>> get_chunks_for_document(AppState& state, const std::string& document_id);
Result<IngestionStats> get_ingestion_stats(AppState& state);
// Empties the library: watcher stopped, every row deleted (or the files
// rebuilt), watched folders and auto-ingest cleared and saved, progress
// forgotten, "ingestion-progress-cleared" sent. Folder walks under way end.
Status reset_database(AppState& state, const AppHandlePtr& app);
// Opens a regular file with the desktop's default application for it.
Status open_file_in_default_app(const std::string& path);

// --- categorisation ---

// The metadata key holding a document's topic.
inline constexpr const char* kContentCategoryKey = "content_category";
inline constexpr std::array<std::string_view, 15> kContentCategories = {
    "Science & Technology",  "Business & Finance",   "Health & Medicine",
    "Education & Learning",  "Arts & Entertainment", "News & Current Events",
    "Legal & Compliance",    "Personal & Lifestyle", "Travel & Geography",
    "Food & Cooking",        "Sports & Fitness",     "History & Culture",
    "Politics & Government", "Environment & Nature", "Other",
};
inline constexpr std::string_view kOtherCategory = "Other";

struct CategoryResult {
  std::string category;
  float confidence = 1.0f;
};
void to_json(nlohmann::ordered_json& j, const CategoryResult& v);

// Whole chunks in order, each followed by two line feeds: at most five, and
// none after the sample has passed 2000 bytes.
std::string content_sample(const std::vector<Chunk>& chunks);
// The table entry the trimmed answer names (ASCII case ignored), else "Other".
std::string match_category(std::string_view answer);

Result<CategoryResult> categorize_document(AppState& state, const std::string& document_id);
// [id, category] for every document that has or gets a category, in list order.
Result<std::vector<std::pair<std::string, std::string>>> categorize_all_documents(AppState& state);

std::span<const CommandSpec> database_commands();

}  // namespace tessaryn::commands
