// The embedding part of the model client: batch embeddings, 100 texts per
// request, 768 values per vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error/result.h"
#include "llm/http.h"
#include "llm/wire.h"

namespace tessaryn::llm {

inline constexpr const char* kEmbeddingModel = "gemini-embedding-001";
inline constexpr std::size_t EMBEDDING_BATCH_SIZE = 100;
inline constexpr std::uint32_t EMBEDDING_DIMENSIONS = 768;

// One request per text of a batch, in order.
std::vector<EmbedRequest> build_embed_requests(const std::vector<std::string>& texts, const std::string& model);

class EmbeddingClient {
 public:
  EmbeddingClient(std::string api_key, HttpClient http);

  // One vector per text, batch after batch; any failure ends the whole call.
  // No rate limiting, no retry.
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) const;

  const std::string& model() const { return model_; }
  const std::string& api_key() const { return api_key_; }

 private:
  std::string api_key_;
  std::string model_ = kEmbeddingModel;
  HttpClient http_;
};

}  // namespace tessaryn::llm
