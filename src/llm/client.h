// The one client of the model service. Copies are cheap and share the HTTP
// connection pools and the rate limiter, so the limit holds process-wide.
// Every operation blocks its calling task's thread while the network works.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/video_frame.h"
#include "error/result.h"
#include "llm/embedding.h"
#include "llm/http.h"
#include "llm/rate_limiter.h"
#include "llm/wire.h"
#include "runtime/clock.h"

namespace tessaryn::llm {

inline constexpr const char* kGenerationModel = "gemini-2.0-flash";
// Public endpoint for models; TESSARYN_API_BASE_URL replaces it when set.
inline constexpr const char* kDefaultApiBaseUrl = "https://generativelanguage.googleapis.com/v1beta/models";

// The base URL every request uses, read at each request.
std::string api_base_url();

// Waits and time-outs, replaceable for tests.
struct LlmClientOptions {
  std::chrono::milliseconds generation_timeout{120'000};
  // Bounds an embedding reply that never comes.
  std::chrono::milliseconds embed_connect_timeout{30'000};
  // Aborted when under embed_low_speed_bytes per second for this long.
  std::chrono::milliseconds embed_low_speed_time{120'000};
  long embed_low_speed_bytes = 1;
  // Drives the limiter, retry waits and the title pause; null =
  // runtime::default_clock().
  std::shared_ptr<runtime::Clock> clock;
  // embed_texts_with_retry: the first pause (doubled at each attempt) and
  // the most it waits in all, both in the clock's time.
  std::chrono::milliseconds embed_retry_first_pause{2'000};
  std::chrono::milliseconds embed_retry_budget{120'000};
  std::uint64_t rate_capacity = RateLimiter::kCapacity;
  double refill_rate = RateLimiter::kRefillRate;
};

class LlmClient {
 public:
  explicit LlmClient(std::string api_key, LlmClientOptions options = {});

  const std::string& api_key() const { return api_key_; }
  const EmbeddingClient& embedding_client() const { return embedding_; }
  RateLimiter& rate_limiter() const { return *limiter_; }

  // One generateContent request after a token of the limiter.
  // 401/403 -> InvalidApiKey, 429 -> RateLimit(60), other non-2xx -> LlmApi,
  // transport failure -> Http.
  Result<GeminiResponse> call_generate_content(const std::string& model, std::vector<GeminiContent> contents,
                                               std::optional<std::string> system_instruction = std::nullopt,
                                               std::optional<GenerationConfig> config = std::nullopt) const;

  // Repeats after a rate limit, waiting min(retry_after * attempt, 120) s,
  // at most max_retries times.
  Result<GeminiResponse> generate_content_with_retry(const std::string& model, std::vector<GeminiContent> contents,
                                                     std::optional<std::string> system_instruction,
                                                     std::optional<GenerationConfig> config,
                                                     std::uint32_t max_retries) const;

  // One vector per text (batches of 100).
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) const;

  // embed_texts for a document being ingested: a batch that meets a passing
  // failure is sent again after 2, 4, 8... s (a longer Retry-After wins),
  // waiting at most the budget in all; `cancelled` (asked while waiting)
  // ends the waits early. `last`, when given, receives what the last
  // failure said.
  Result<std::vector<std::vector<float>>> embed_texts_with_retry(const std::vector<std::string>& texts,
                                                                 const std::function<bool()>& cancelled,
                                                                 EmbedFailure* last = nullptr) const;

  // Timed scene segments of a sample of the frames (5 retries); an answer
  // that is not the expected JSON gives an empty list.
  Result<std::vector<VideoSegment>> analyze_video_frames(const std::string& video_path,
                                                         std::vector<VideoFrame> frames) const;

  // Timestamped transcript of MP3 bytes (5 retries); empty when the answer has no text.
  Result<std::string> transcribe_audio(std::string audio_bytes) const;

  // A very short title; texts under 20 bytes are their own title.
  Result<std::string> generate_title(std::string_view text, std::size_t max_len) const;

  runtime::Clock& clock() const { return *clock_; }

 private:
  std::string api_key_;
  HttpClient http_;
  EmbeddingClient embedding_;
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<runtime::Clock> clock_;
  std::chrono::milliseconds embed_retry_first_pause_;
  std::chrono::milliseconds embed_retry_budget_;
};

// A short message from an error body: its "error"."message" string, else
// the body (cut to 200 bytes plus "..." when longer).
std::string parse_api_error_message(std::string_view body);

// At most max_len bytes, cut at the last blank when it must be cut.
std::string truncate_at_word_boundary(std::string_view text, std::size_t max_len);

// Indices of the frames the video analysis sends.
std::vector<std::size_t> sample_frame_indices(std::size_t frame_count);

}  // namespace tessaryn::llm
