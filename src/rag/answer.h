// One chat call: context block, history and question in one request; the
// answer comes back with the chunk ids it cites as [N].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"
#include "llm/client.h"

namespace tessaryn::rag {

struct ContextChunk {
  std::int64_t chunk_id = 0;
  std::string document_title;
  std::string content;
  std::optional<std::int32_t> page_number;
  std::optional<double> timestamp;
};

struct ChatTurn {
  std::string role;  // "user", "assistant" or "system"
  std::string content;
};

struct GeneratedAnswer {
  std::string answer;
  std::vector<std::int64_t> citations;  // distinct, in order of first appearance
};

// <chunk id="7" source="Notes" page="3">Alpha</chunk>, one per chunk.
std::vector<std::string> format_context_chunks(const std::vector<ContextChunk>& context);
// Shortest positional form: 12.0 -> "12", 12.5 -> "12.5", never an exponent.
std::string format_seconds(double seconds);
// The distinct ids of every [N] marker, in order of first appearance.
std::vector<std::int64_t> extract_citations(std::string_view answer);
// The request's last user text: context block then the question.
std::string build_user_text(std::string_view question, const std::vector<ContextChunk>& context);

Result<GeneratedAnswer> generate_response(const llm::LlmClient& client, std::string_view question,
                                          const std::vector<ContextChunk>& context,
                                          const std::vector<ChatTurn>& history,
                                          const std::optional<std::string>& system_prompt,
                                          std::optional<std::uint32_t> max_output_tokens,
                                          std::optional<float> temperature);

}  // namespace tessaryn::rag
