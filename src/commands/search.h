// The search commands: hybrid retrieval alone, without an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/command.h"
#include "database/records.h"
#include "util/json.h"

namespace tessaryn::commands {

inline constexpr std::uint64_t kDefaultSearchLimit = 20;

struct SearchRequest {
  std::string query;
  std::optional<std::uint64_t> limit;
  std::optional<std::vector<std::string>> document_ids;
};

// An object by field name, or an array of exactly the three fields in order.
Result<SearchRequest> read_search_request(const json::Value& value);

struct SearchResponse {
  std::vector<SearchResult> chunks;
  std::uint64_t total = 0;
};
void to_json(nlohmann::ordered_json& j, const SearchResponse& v);

// Best first, at most `limit`; fails at once without a model client.
Result<std::vector<SearchResult>> search(AppState& state, const std::string& query, std::uint64_t limit,
                                         const std::optional<std::vector<std::string>>& document_ids);

std::span<const CommandSpec> search_commands();

}  // namespace tessaryn::commands
