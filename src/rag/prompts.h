// The answer prompts, verbatim.
#pragma once

namespace tessaryn::rag::prompts {

// Used when a caller of generate_response gives no system prompt.
extern const char* const kDefaultSystem;
// The system prompt of a chat answer.
extern const char* const kAnswerSystem;
// The fixed answer when retrieval finds nothing.
extern const char* const kNoInformation;

}  // namespace tessaryn::rag::prompts
