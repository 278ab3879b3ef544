// The embedding part of the model client: batch embeddings, 100 texts per
// request, 768 values per vector.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// What a failed batch request says about sending it again.
struct EmbedFailure {
  // No connection, a time-out, a connection lost mid-reply, 429 or 5xx: the
  // same request may well succeed later. Anything else (401/403, another
  // status, a reply that cannot be read) will fail the same way again.
  bool passing = false;
  int status = 0;  // the reply's status; 0 when no reply came
  // What the reply's Retry-After asks for; zero when it says nothing.
  std::chrono::seconds retry_after{0};
};

// Told of each failed batch; true sends that batch again (the hook has
// waited as it saw fit), false ends the call with the error.
using EmbedRetryHook = std::function<bool(const AppError& error, const EmbedFailure& failure)>;

class EmbeddingClient {
 public:
  EmbeddingClient(std::string api_key, HttpClient http);

  // One vector per text, batch after batch; any failure ends the whole call
  // unless `retry` has the batch sent again. No rate limiting.
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts,
                                                      const EmbedRetryHook& retry = {}) const;

  const std::string& model() const { return model_; }
  const std::string& api_key() const { return api_key_; }

 private:
  std::string api_key_;
  std::string model_ = kEmbeddingModel;
  HttpClient http_;
};

}  // namespace tessaryn::llm
