#include "rag/prompts.h"

namespace tessaryn::rag::prompts {

const char* const kNoInformation =
    "I don't have any relevant information in my knowledge base to answer this question. Please try adding "
    "relevant documents or rephrasing your question.";

}  // namespace tessaryn::rag::prompts
