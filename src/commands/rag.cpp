#include "commands/rag.h"

namespace tessaryn::commands {

Result<RagResponse> ask(AppState& state, const std::string& question, const std::optional<std::string>& conversation_id,
                        std::optional<std::uint64_t> max_chunks,
                        const std::optional<std::vector<std::string>>& document_ids, bool include_sources) {
  TRY_ASSIGN(response, state.rag->answer_query(question, conversation_id, max_chunks, document_ids));
  if (!include_sources) response.sources.clear();
  return response;
}

namespace {

Reply query_cmd(const Call& c) {
  TRY_ASSIGN(question, c.args.text("query"));
  TRY_ASSIGN(conversation_id, c.args.optional_text("conversationId"));
  return reply(ask(*c.state, question, conversation_id, std::nullopt, std::nullopt, false));
}

Reply query_with_sources_cmd(const Call& c) {
  TRY_ASSIGN(question, c.args.text("query"));
  TRY_ASSIGN(conversation_id, c.args.optional_text("conversationId"));
  TRY_ASSIGN(max_chunks, c.args.optional_u64("maxChunks"));
  TRY_ASSIGN(document_ids, c.args.optional_texts("documentIds"));
  return reply(ask(*c.state, question, conversation_id, max_chunks, document_ids, true));
}

const CommandSpec kRagCommands[] = {
    {"query", kNeedsState, query_cmd},
    {"query_with_sources", kNeedsState, query_with_sources_cmd},
};

}  // namespace

std::span<const CommandSpec> rag_commands() { return kRagCommands; }

}  // namespace tessaryn::commands
