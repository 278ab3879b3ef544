// The question commands: an answer from the knowledge base with citations,
// in a conversation they create or continue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/command.h"
#include "rag/engine.h"

namespace tessaryn::commands {

// `include_sources` false gives an empty sources list.
Result<RagResponse> ask(AppState& state, const std::string& question, const std::optional<std::string>& conversation_id,
                        std::optional<std::uint64_t> max_chunks,
                        const std::optional<std::vector<std::string>>& document_ids, bool include_sources);

std::span<const CommandSpec> rag_commands();

}  // namespace tessaryn::commands
