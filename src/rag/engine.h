// Question answering over a conversation.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "database/records.h"
#include "error/result.h"
#include "llm/client_slot.h"
#include "rag/retriever.h"
#include "settings/settings.h"

namespace tessaryn {

struct RagResponse {
  std::string answer;
  std::vector<Citation> citations;
  std::vector<RetrievedChunk> sources;
  std::string conversation_id;
};

void to_json(nlohmann::ordered_json& j, const RagResponse& v);

namespace rag {

inline constexpr std::uint32_t kAnswerMaxOutputTokens = 2000;
inline constexpr float kAnswerTemperature = 0.7f;
inline constexpr std::size_t kSnippetBytes = 200;
inline constexpr const char* kUnknownTitle = "Unknown";

// The chunk's content up to 200 bytes (never splitting a character), with
// "..." when it was longer.
std::string content_snippet(std::string_view content);

std::vector<Citation> build_citations(const std::vector<std::int64_t>& cited,
                                      const std::vector<RetrievedChunk>& sources);

}  // namespace rag

class RagEngine {
 public:
  RagEngine(std::shared_ptr<Database> db, std::shared_ptr<LlmClientSlot> client,
            std::shared_ptr<SharedSettings> settings)
      : db_(std::move(db)), client_(std::move(client)), settings_(std::move(settings)) {}

  Result<RagResponse> answer_query(std::string_view question, const std::optional<std::string>& conversation_id,
                                   std::optional<std::uint64_t> max_chunks,
                                   const std::optional<std::vector<std::string>>& document_ids) const;

  Result<std::vector<RetrievedChunk>> build_retrieved_chunks(const std::vector<SearchResult>& results) const;

  const std::shared_ptr<Database>& database() const { return db_; }
  const std::shared_ptr<LlmClientSlot>& client_slot() const { return client_; }
  const std::shared_ptr<SharedSettings>& settings() const { return settings_; }

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<LlmClientSlot> client_;
  std::shared_ptr<SharedSettings> settings_;
};

}  // namespace tessaryn
