#include "llm/embedding.h"

#include <curl/curl.h>

#include "llm/client.h"
#include "util/text.h"

namespace tessaryn::llm {

namespace {

// Transport failures a later attempt may not meet: the network or the
// service was away for a moment.
bool passing_transport_failure(int curl_code) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

EmbedFailure failure_of(const HttpResponse& res) {
  EmbedFailure f;
  f.status = res.status;
  f.passing = res.body_failed || res.status == 429 || (res.status >= 500 && res.status <= 599);
  if (auto wait = parse_retry_after(res.retry_after, std::chrono::system_clock::now())) f.retry_after = *wait;
  return f;
}

}  // namespace

std::vector<EmbedRequest> build_embed_requests(const std::vector<std::string>& texts, const std::string& model) {
  std::vector<EmbedRequest> out;
  out.reserve(texts.size());
  for (const auto& text : texts)
    out.push_back(EmbedRequest{"models/" + model, EmbedContent{{EmbedPart{text}}}, EMBEDDING_DIMENSIONS});
  return out;
}

EmbeddingClient::EmbeddingClient(std::string api_key, HttpClient http)
    : api_key_(std::move(api_key)), http_(std::move(http)) {}

Result<std::vector<std::vector<float>>> EmbeddingClient::embed_texts(const std::vector<std::string>& texts,
                                                                     const EmbedRetryHook& retry) const {
  std::vector<std::vector<float>> result;
  if (texts.empty()) return result;
  result.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += EMBEDDING_BATCH_SIZE) {
    const std::size_t end = std::min(texts.size(), start + EMBEDDING_BATCH_SIZE);
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    const std::string url = model_url(api_base_url(), model_, "batchEmbedContents", api_key_);
    const std::string body = write_request(BatchEmbedRequest{build_embed_requests(batch, model_)});
    for (;;) {
      auto sent = http_.post_json(url, body, api_key_);
      if (!sent.ok()) {
        const auto code = sent.error().source();
        EmbedFailure f;
        f.passing = code && passing_transport_failure(code->code);
        if (retry && retry(sent.error(), f)) continue;
        return std::move(sent).error();
      }
      const HttpResponse& res = *sent;
      // The service never echoes the key; masking it anyway keeps it out of error texts.
      if (res.status < 200 || res.status > 299) {
        AppError error = AppError::embedding("Batch API error " + status_display(res.status) + ": " +
                                             redact_secret(res.body, api_key_));
        if (retry && retry(error, failure_of(res))) continue;
        return error;
      }
      auto parsed = read_batch_embed_response(res.body);
      if (!parsed.ok()) {
        const std::string shown = redact_secret(res.body, api_key_);
        AppError error =
            AppError::embedding("Failed to parse batch response: " + redact_secret(parsed.error().message(), api_key_) +
                                " - Body: " + std::string(utf8::truncate(shown, 200)));
        if (retry && retry(error, failure_of(res))) continue;
        return error;
      }
      for (auto& e : parsed->embeddings) result.push_back(std::move(e.values));
      break;
    }
  }
  return result;
}

}  // namespace tessaryn::llm
