#include "llm/embedding.h"
namespace tessaryn::llm {
std::vector<EmbedRequest> build_embed_requests(const std::vector<std::string>&, const std::string&) { return {}; }
EmbeddingClient::EmbeddingClient(std::string k, HttpClient h) : api_key_(std::move(k)), http_(std::move(h)) {}
Result<std::vector<std::vector<float>>> EmbeddingClient::embed_texts(const std::vector<std::string>&) const { return AppError::other("not built"); }
}  // namespace tessaryn::llm
