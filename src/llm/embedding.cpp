#include "llm/embedding.h"

#include "llm/client.h"
#include "util/text.h"

namespace tessaryn::llm {

std::vector<EmbedRequest> build_embed_requests(const std::vector<std::string>& texts, const std::string& model) {
  std::vector<EmbedRequest> out;
  out.reserve(texts.size());
  for (const auto& text : texts)
    out.push_back(EmbedRequest{"models/" + model, EmbedContent{{EmbedPart{text}}}, EMBEDDING_DIMENSIONS});
  return out;
}

EmbeddingClient::EmbeddingClient(std::string api_key, HttpClient http)
    : api_key_(std::move(api_key)), http_(std::move(http)) {}

Result<std::vector<std::vector<float>>> EmbeddingClient::embed_texts(const std::vector<std::string>& texts) const {
  std::vector<std::vector<float>> result;
  if (texts.empty()) return result;
  result.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += EMBEDDING_BATCH_SIZE) {
    const std::size_t end = std::min(texts.size(), start + EMBEDDING_BATCH_SIZE);
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    const std::string url = model_url(api_base_url(), model_, "batchEmbedContents", api_key_);
    const std::string body = write_request(BatchEmbedRequest{build_embed_requests(batch, model_)});
    auto sent = http_.post_json(url, body, api_key_);
    if (!sent.ok()) return std::move(sent).error();
    const HttpResponse& res = *sent;
    // The service never echoes the key; masking it anyway keeps it out of error texts.
    if (res.status < 200 || res.status > 299)
      return AppError::embedding("Batch API error " + status_display(res.status) + ": " +
                                 redact_secret(res.body, api_key_));
    auto parsed = read_batch_embed_response(res.body);
    if (!parsed.ok()) {
      const std::string shown = redact_secret(res.body, api_key_);
      return AppError::embedding(
          "Failed to parse batch response: " + redact_secret(parsed.error().message(), api_key_) +
          " - Body: " + std::string(utf8::truncate(shown, 200)));
    }
    for (auto& e : parsed->embeddings) result.push_back(std::move(e.values));
  }
  return result;
}

}  // namespace tessaryn::llm
