// The fixed answer when retrieval finds nothing; the prompts themselves are
// with the model client's (llm/prompts.h).
#pragma once

namespace tessaryn::rag::prompts {

extern const char* const kNoInformation;

}  // namespace tessaryn::rag::prompts
