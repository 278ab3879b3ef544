#include "commands/search.h"

#include "llm/client_slot.h"
#include "rag/retriever.h"

namespace tessaryn::commands {

namespace {

constexpr std::size_t kRequestFields = 3;
constexpr const char* kRequestName = "struct SearchRequest";

Result<std::optional<std::uint64_t>> read_optional_u64(const json::Value& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  TRY_ASSIGN(n, json::read_u64(v));
  return std::optional<std::uint64_t>(n);
}

Result<std::optional<std::vector<std::string>>> read_optional_list(const json::Value& v) {
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  TRY_ASSIGN(list, json::read_string_list(v));
  return std::optional<std::vector<std::string>>(std::move(list));
}

Result<SearchRequest> read_fields(const json::Value& query, const json::Value* limit, const json::Value* ids) {
  SearchRequest r;
  TRY_ASSIGN(q, json::read_string(query));
  r.query = std::move(q);
  if (limit) {
    TRY_ASSIGN(l, read_optional_u64(*limit));
    r.limit = l;
  }
  if (ids) {
    TRY_ASSIGN(d, read_optional_list(*ids));
    r.document_ids = std::move(d);
  }
  return r;
}

}  // namespace

Result<SearchRequest> read_search_request(const json::Value& value) {
  if (value.is_array()) {
    const auto& items = value.items();
    if (items.size() < kRequestFields)
      return json::error_at(
          value, "invalid length " + std::to_string(items.size()) + ", expected " + kRequestName + " with 3 elements");
    if (items.size() > kRequestFields)
      return json::error_at(value,
                            "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    return read_fields(items[0], &items[1], &items[2]);
  }
  TRY_ASSIGN(object, json::ObjectReader::open(value, kRequestName));
  TRY_ASSIGN(query, object.required("query"));
  TRY_ASSIGN(limit, object.field("limit"));
  TRY_ASSIGN(ids, object.field("document_ids"));
  return read_fields(*query, limit, ids);
}

void to_json(nlohmann::ordered_json& j, const SearchResponse& v) {
  j = nlohmann::ordered_json::object();
  j["chunks"] = v.chunks;
  j["total"] = v.total;
}

Result<std::vector<SearchResult>> search(AppState& state, const std::string& query, std::uint64_t limit,
                                         const std::optional<std::vector<std::string>>& document_ids) {
  auto client = state.llm_client->get();
  if (!client) return AppError::config("LLM client not configured");
  rag::Retriever retriever{std::move(*client), state.db};
  return retriever.retrieve_context(query, limit, document_ids);
}

namespace {

Reply search_documents_cmd(const Call& c) {
  TRY_ASSIGN(request, c.args.record<SearchRequest>("request", read_search_request));
  TRY_ASSIGN(chunks,
             search(*c.state, request.query, request.limit.value_or(kDefaultSearchLimit), request.document_ids));
  SearchResponse response{std::move(chunks), 0};
  response.total = response.chunks.size();
  return nlohmann::ordered_json(response);
}

Reply hybrid_search_cmd(const Call& c) {
  TRY_ASSIGN(query, c.args.text("query"));
  TRY_ASSIGN(limit, c.args.optional_u64("limit"));
  return reply(search(*c.state, query, limit.value_or(kDefaultSearchLimit), std::nullopt));
}

const CommandSpec kSearchCommands[] = {
    {"search_documents", kNeedsState, search_documents_cmd},
    {"hybrid_search", kNeedsState, hybrid_search_cmd},
};

}  // namespace

std::span<const CommandSpec> search_commands() { return kSearchCommands; }

}  // namespace tessaryn::commands
