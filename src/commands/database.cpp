#include "commands/database.h"

#include <filesystem>
#include <mutex>

#include "database/database.h"
#include "database/refusal.h"
#include "ingestion/pipeline/manager.h"
#include "ingestion/watch/watcher_manager.h"
#include "llm/client_slot.h"
#include "llm/prompts.h"
#include "platform/shell_open.h"
#include "rag/answer.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSampleChunks = 5;
constexpr std::size_t kSampleBytes = 2000;
constexpr std::uint32_t kCategoryMaxTokens = 50;
constexpr float kCategoryTemperature = 0.1f;

const log::Logger log_database{"tessaryn_lib::commands::database"};

bool can_hold_category(const nlohmann::json& metadata) { return metadata.is_object() || metadata.is_null(); }

AppError metadata_not_object(const std::string& id) {
  return AppError::other("Metadata of document " + id + " is not a JSON object; no category can be stored in it");
}

// One request; the category the answer names.
Result<std::string> ask_category(const llm::LlmClient& client, const Document& doc, const std::string& sample) {
  const std::string prompt = llm::prompts::categorize(kContentCategories, doc.title, sample);
  TRY_ASSIGN(answer, rag::generate_response(client, prompt, {}, {}, std::string(llm::prompts::kCategorizeSystem),
                                            kCategoryMaxTokens, kCategoryTemperature));
  return match_category(answer.answer);
}

Status store_category(Database& db, const Document& doc, const std::string& category) {
  nlohmann::json metadata = doc.metadata.is_object() ? doc.metadata : nlohmann::json::object();
  metadata[kContentCategoryKey] = category;
  return db.update_document_metadata(doc.id, metadata);
}

}  // namespace

Result<std::vector<Document>> get_documents(AppState& state) { return state.db->list_documents(); }

Result<std::optional<Document>> get_document(AppState& state, const std::string& id) {
  return state.db->get_document(id);
}

Status delete_document(AppState& state, const std::string& id) {
  TRY_ASSIGN(doc, state.db->get_document(id));
  if (!doc) return state.db->delete_document(id);
  // An ingestion of the same file would otherwise go on storing vectors for
  // the chunks deleted under it: the deletion waits for it to end.
  ingestion::PathLease lease = state.ingestion->lease_path(doc->file_path);
  return state.db->delete_document(id);
}

Result<std::vector<Chunk>> get_chunks_for_document(AppState& state, const std::string& document_id) {
  return state.db->get_chunks_for_document(document_id);
}

Result<IngestionStats> get_ingestion_stats(AppState& state) { return state.db->get_stats(); }

Status reset_database(AppState& state, const AppHandlePtr& app) {
  {
    // Held until the store is empty: a start that read "on" before the
    // stop cannot run after it.
    std::lock_guard control(*state.watcher_control);
    // Run once the store has let the rows go and before they are committed,
    // so that a store refusing for now empties nothing. The settings file
    // first: emptied with the folders still in the file, the store would
    // fill again from them at the next start. A save that fails leaves the
    // settings as they were and empties nothing.
    enum class Rest { NotRun, Failed, Done } rest = Rest::NotRun;
    auto empty_the_rest = [&]() -> Status {
      rest = Rest::Failed;
      TRY_STATUS(change_state_settings(state, [](Settings& s) {
        s.watched_folders.clear();
        s.auto_ingest_enabled = false;
      }));
      rest = Rest::Done;
      // Walks started before this point stop at their next file, and work
      // of the old library waiting for the store or the slot ends.
      state.ingestion->begin_new_library();
      state.watcher->stop();
      return ok_status();
    };
    if (auto cleared = state.db->clear_all(empty_the_rest); cleared.ok()) {
      log_database()->info("Database reset via SQL DELETE successful");
    } else if (rest == Rest::Failed || is_passing_refusal(cleared.error())) {
      // Another program holding the store, a full disk: nothing is damaged,
      // so nothing is deleted; the person can try again.
      return std::move(cleared).error();
    } else {
      log_database()->warn("SQL reset failed ({}), performing hard reset...", cleared.error().to_string());
      if (rest == Rest::NotRun) TRY_STATUS(empty_the_rest());
      TRY_STATUS(state.db->hard_reset());
    }
  }
  state.ingestion->clear_all();
  app->emit("ingestion-progress-cleared", nullptr);
  log_database()->info("Database and watched folders reset successfully - v4");
  return ok_status();
}

Status open_file_in_default_app(const std::string& path) {
  std::error_code ec;
  // A NUL would cut the path short and name another file.
  const bool nul = path.find('\0') != std::string::npos;
  const fs::file_status st = nul ? fs::file_status(fs::file_type::not_found) : fs::status(path, ec);
  if (ec || !fs::exists(st)) return AppError::not_found("File not found: " + path);
  if (!fs::is_regular_file(st)) return AppError::other("Path is not a file");
  if (platform::open_with_default_app(path).ok()) return ok_status();
  // Relative paths have no file URI: retry once with the absolute form.
  const fs::path absolute = fs::absolute(path, ec);
  if (!ec && platform::open_with_default_app(absolute.lexically_normal().string()).ok()) return ok_status();
  return AppError::other("Failed to open file: IO error");
}

void to_json(nlohmann::ordered_json& j, const CategoryResult& v) {
  j = nlohmann::ordered_json::object();
  j["category"] = v.category;
  j["confidence"] = json::f32_to_json(v.confidence);
}

std::string content_sample(const std::vector<Chunk>& chunks) {
  std::string sample;
  for (std::size_t i = 0; i < chunks.size() && i < kSampleChunks; ++i) {
    sample += chunks[i].content;
    sample += "\n\n";
    if (sample.size() > kSampleBytes) break;
  }
  return sample;
}

std::string match_category(std::string_view answer) {
  const std::string wanted = ascii_lower(ascii_trim(answer));
  for (std::string_view c : kContentCategories) {
    if (c.size() == wanted.size() && ascii_lower(c) == wanted) return std::string(c);
  }
  return std::string(kOtherCategory);
}

Result<CategoryResult> categorize_document(AppState& state, const std::string& document_id) {
  TRY_ASSIGN(doc, state.db->get_document(document_id));
  if (!doc) return AppError::not_found("Document not found: " + document_id);
  if (!can_hold_category(doc->metadata)) return metadata_not_object(document_id);
  TRY_ASSIGN(chunks, state.db->get_chunks_for_document(document_id));
  if (chunks.empty()) return AppError::other("Document has no content to categorize");
  const std::string sample = content_sample(chunks);
  auto client = state.llm_client->get();
  if (!client) return AppError::config("LLM client not configured");
  TRY_ASSIGN(category, ask_category(*client, *doc, sample));
  TRY_STATUS(store_category(*state.db, *doc, category));
  return CategoryResult{std::move(category), 1.0f};
}

Result<std::vector<std::pair<std::string, std::string>>> categorize_all_documents(AppState& state) {
  TRY_ASSIGN(documents, state.db->list_documents());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& doc : documents) {
    if (doc.metadata.is_object()) {
      auto stored = doc.metadata.find(kContentCategoryKey);
      if (stored != doc.metadata.end()) {
        out.emplace_back(doc.id, stored->is_string() ? stored->get<std::string>() : std::string(kOtherCategory));
        continue;
      }
    } else if (!doc.metadata.is_null()) {
      log_database()->warn("Skipping document {}: {}", doc.id, metadata_not_object(doc.id).to_string());
      continue;
    }
    TRY_ASSIGN(chunks, state.db->get_chunks_for_document(doc.id));
    if (chunks.empty()) continue;
    const std::string sample = content_sample(chunks);
    auto client = state.llm_client->get();
    if (!client) continue;
    auto category = ask_category(*client, doc, sample);
    if (!category.ok()) {
      log_database()->warn("Failed to categorize document {}: {}", doc.id, category.error().to_string());
      continue;
    }
    if (auto stored = store_category(*state.db, doc, *category); !stored.ok()) {
      log_database()->warn("Failed to update metadata for {}: {}", doc.id, stored.error().to_string());
      continue;
    }
    out.emplace_back(doc.id, std::move(*category));
  }
  return out;
}

namespace {

Reply get_documents_cmd(const Call& c) { return reply(get_documents(*c.state)); }

Reply get_document_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("id"));
  TRY_ASSIGN(doc, get_document(*c.state, id));
  return json_or_null(doc);
}

Reply delete_document_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("id"));
  return reply(delete_document(*c.state, id));
}

Reply get_chunks_for_document_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("documentId"));
  return reply(get_chunks_for_document(*c.state, id));
}

Reply get_ingestion_stats_cmd(const Call& c) { return reply(get_ingestion_stats(*c.state)); }

Reply reset_database_cmd(const Call& c) { return reply(reset_database(*c.state, c.handle)); }

Reply open_file_in_default_app_cmd(const Call& c) {
  TRY_ASSIGN(path, c.args.text("path"));
  return reply(open_file_in_default_app(path));
}

Reply categorize_document_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("documentId"));
  return reply(categorize_document(*c.state, id));
}

Reply categorize_all_documents_cmd(const Call& c) {
  TRY_ASSIGN(pairs, categorize_all_documents(*c.state));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& [id, category] : pairs) out.push_back(nlohmann::ordered_json::array({id, category}));
  return out;
}

Reply get_content_categories_cmd(const Call&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::string_view c : kContentCategories) out.push_back(c);
  return out;
}

// Why the store takes no writes, as the page shows it; null while it does.
Reply get_store_write_refusal_cmd(const Call& c) {
  const auto refusal = c.state->db->write_refusal();
  return refusal ? nlohmann::ordered_json(refusal->to_string()) : nlohmann::ordered_json(nullptr);
}

const CommandSpec kDatabaseCommands[] = {
    {"get_documents", kNeedsState, get_documents_cmd},
    {"get_document", kNeedsState, get_document_cmd},
    {"delete_document", kNeedsState, delete_document_cmd},
    {"get_chunks_for_document", kNeedsState, get_chunks_for_document_cmd},
    {"get_ingestion_stats", kNeedsState, get_ingestion_stats_cmd},
    {"reset_database", kNeedsState | kNeedsHandle, reset_database_cmd},
    {"open_file_in_default_app", kNeedsNothing, open_file_in_default_app_cmd},
    {"categorize_document", kNeedsState, categorize_document_cmd},
    {"categorize_all_documents", kNeedsState, categorize_all_documents_cmd},
    {"get_content_categories", kNeedsNothing, get_content_categories_cmd},
    {"get_store_write_refusal", kNeedsState, get_store_write_refusal_cmd},
};

}  // namespace

std::span<const CommandSpec> database_commands() { return kDatabaseCommands; }

}  // namespace tessaryn::commands
