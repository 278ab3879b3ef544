#include "llm/client.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "llm/prompts.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::llm {

namespace {

const log::Logger log_client{"tessaryn_lib::llm::client"};

constexpr std::uint64_t kMaxRetryWaitSecs = 120;
constexpr std::size_t kParseErrorBodyBytes = 500;
constexpr std::size_t kNoCandidatesBodyBytes = 2000;
constexpr std::size_t kErrorMessageBytes = 200;
constexpr std::size_t kTitleMinBytes = 20;
constexpr std::size_t kTitleContentChars = 2000;
constexpr std::size_t kTitleSampleChars = 100;
constexpr int kTitleAttempts = 2;
constexpr auto kTitlePause = std::chrono::milliseconds(500);
constexpr std::size_t kMaxSampledFrames = 20;
constexpr std::uint32_t kMediaRetries = 5;

// The first `n` characters.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) utf8::next_code_point(s, i);
  return s.substr(0, i);
}

std::string_view strip_title_marks(std::string_view s) {
  auto mark = [](char c) { return c == '\n' || c == '"' || c == '\'' || c == '*'; };
  while (!s.empty() && mark(s.front())) s.remove_prefix(1);
  while (!s.empty() && mark(s.back())) s.remove_suffix(1);
  return s;
}

std::string cut(std::string_view s, std::size_t bytes) { return std::string(utf8::truncate(s, bytes)); }

}  // namespace

std::string api_base_url() {
  std::string base = kDefaultApiBaseUrl;
  if (const char* env = std::getenv("TESSARYN_API_BASE_URL"); env != nullptr && *env != '\0') base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

namespace {
HttpOptions generation_http(const LlmClientOptions& o) {
  HttpOptions h;
  h.total_timeout = o.generation_timeout;
  return h;
}
HttpOptions embedding_http(const LlmClientOptions& o) {
  HttpOptions h;
  h.connect_timeout = o.embed_connect_timeout;
  h.low_speed_time = o.embed_low_speed_time;
  h.low_speed_bytes = o.embed_low_speed_bytes;
  return h;
}
}  // namespace

LlmClient::LlmClient(std::string api_key, LlmClientOptions options)
    : api_key_(std::move(api_key)),
      http_(generation_http(options)),
      embedding_(api_key_, HttpClient(embedding_http(options))),
      clock_(options.clock ? options.clock : runtime::default_clock()),
      embed_retry_first_pause_(options.embed_retry_first_pause),
      embed_retry_budget_(options.embed_retry_budget) {
  limiter_ = std::make_shared<RateLimiter>(clock_, options.rate_capacity, options.refill_rate);
}

Result<GeminiResponse> LlmClient::call_generate_content(const std::string& model, std::vector<GeminiContent> contents,
                                                        std::optional<std::string> system_instruction,
                                                        std::optional<GenerationConfig> config) const {
  limiter_->acquire();
  GenerateContentRequest req;
  req.contents = std::move(contents);
  if (system_instruction)
    req.system_instruction = SystemInstruction{{GeminiPart::text(std::move(*system_instruction))}};
  req.generation_config = std::move(config);
  const std::string url = model_url(api_base_url(), model, "generateContent", api_key_);
  auto sent = http_.post_json(url, write_request(req), api_key_);
  if (!sent.ok()) return std::move(sent).error();
  const HttpResponse& res = *sent;
  // The service never echoes the key; masking it anyway keeps it out of texts and logs.
  const std::string shown = redact_secret(res.body, api_key_);

  if (res.status >= 200 && res.status <= 299) {
    auto parsed = read_gemini_response(res.body);
    if (!parsed.ok())
      return AppError::llm_api("Failed to parse API response: " + redact_secret(parsed.error().message(), api_key_) +
                               " - Response: " + cut(shown, kParseErrorBodyBytes));
    if (parsed->candidates.empty())
      log_client()->error("API returned no candidates. Raw response: {}", cut(shown, kNoCandidatesBodyBytes));
    return std::move(parsed).value();
  }
  if (res.status == 401 || res.status == 403) return AppError::invalid_api_key();
  if (res.status == 429) return AppError::rate_limit(60);
  return AppError::llm_api("API error " + status_display(res.status) + ": " + shown);
}

Result<GeminiResponse> LlmClient::generate_content_with_retry(const std::string& model,
                                                              std::vector<GeminiContent> contents,
                                                              std::optional<std::string> system_instruction,
                                                              std::optional<GenerationConfig> config,
                                                              std::uint32_t max_retries) const {
  std::uint32_t attempt = 0;
  for (;;) {
    auto res = call_generate_content(model, contents, system_instruction, config);
    if (res.ok() || res.error().kind() != ErrorKind::RateLimit) return res;
    ++attempt;
    if (attempt > max_retries) return res;
    const std::uint64_t wait = std::min<std::uint64_t>(res.error().retry_after_secs() * attempt, kMaxRetryWaitSecs);
    log_client()->warn("Rate limited during generation, waiting {} seconds (retry {}/{})", wait, attempt, max_retries);
    clock_->sleep_for(std::chrono::seconds(wait));
  }
}

Result<std::vector<std::vector<float>>> LlmClient::embed_texts(const std::vector<std::string>& texts) const {
  return embedding_.embed_texts(texts);
}

Result<std::vector<std::vector<float>>> LlmClient::embed_texts_with_retry(const std::vector<std::string>& texts,
                                                                          const std::function<bool()>& cancelled,
                                                                          EmbedFailure* last) const {
  using Duration = runtime::Clock::duration;
  std::optional<runtime::Clock::time_point> deadline;
  Duration pause = embed_retry_first_pause_;
  // Waits up to d of real time for a cancellation, asked every 50 ms.
  const auto woken = [&](Duration d) {
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (cancelled && cancelled()) return true;
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return false;
      std::this_thread::sleep_for(std::min<Duration>(left, std::chrono::milliseconds(50)));
    }
  };
  const EmbedRetryHook retry = [&](const AppError& error, const EmbedFailure& failure) {
    if (last) *last = failure;
    if (!failure.passing) return false;
    const auto now = clock_->now();
    if (!deadline) deadline = now + embed_retry_budget_;
    const Duration left = *deadline - now;
    // A service that asks for more than is left will not be back in time.
    if (left <= Duration::zero() || failure.retry_after > left) return false;
    const Duration wait = std::min(std::max<Duration>(pause, failure.retry_after), left);
    pause *= 2;
    log_client()->warn("Embedding request failed, trying again in {:.1f} seconds: {}",
                       std::chrono::duration<double>(wait).count(), error.to_string());
    return !clock_->wait_until(now + wait, woken);
  };
  return embedding_.embed_texts(texts, retry);
}

std::vector<std::size_t> sample_frame_indices(std::size_t n) {
  const std::size_t step = n <= kMaxSampledFrames ? 1 : n / kMaxSampledFrames;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; i += step) out.push_back(i);
  return out;
}

Result<std::vector<VideoSegment>> LlmClient::analyze_video_frames(const std::string& video_path,
                                                                  std::vector<VideoFrame> frames) const {
  if (frames.empty()) return std::vector<VideoSegment>{};
  std::vector<GeminiPart> parts;
  parts.push_back(GeminiPart::text(
      prompts::video_analysis(video_path, frames.size(), frames.front().timestamp, frames.back().timestamp)));
  for (std::size_t i : sample_frame_indices(frames.size())) {
    parts.push_back(GeminiPart::inline_bytes("image/jpeg", frames[i].jpeg));
    parts.push_back(GeminiPart::text(prompts::frame_label(frames[i].timestamp)));
  }
  frames.clear();
  GenerationConfig config;
  config.response_mime_type = "application/json";
  std::vector<GeminiContent> contents;
  contents.push_back(GeminiContent::user(std::move(parts)));
  auto res = generate_content_with_retry(kGenerationModel, std::move(contents), std::nullopt, config, kMediaRetries);
  if (!res.ok()) return std::move(res).error();
  auto parsed = read_video_analysis(res->first_text().value_or(""));
  if (!parsed.ok()) return std::vector<VideoSegment>{};
  return std::move(parsed->segments);
}

Result<std::string> LlmClient::transcribe_audio(std::string audio_bytes) const {
  std::vector<GeminiPart> parts;
  parts.push_back(GeminiPart::text(prompts::kTranscribeAudio));
  parts.push_back(GeminiPart::inline_bytes("audio/mp3", audio_bytes));
  audio_bytes.clear();
  std::vector<GeminiContent> contents;
  contents.push_back(GeminiContent::user(std::move(parts)));
  auto res =
      generate_content_with_retry(kGenerationModel, std::move(contents), std::nullopt, std::nullopt, kMediaRetries);
  if (!res.ok()) return std::move(res).error();
  return res->first_text().value_or("");
}

Result<std::string> LlmClient::generate_title(std::string_view text, std::size_t max_len) const {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.size() < kTitleMinBytes) return std::string(first_chars(trimmed, max_len));
  const std::string_view content = first_chars(trimmed, kTitleContentChars);
  const std::string prompt = prompts::title(content);
  GenerationConfig config;
  config.max_output_tokens = 20;
  config.temperature = 0.2f;
  int attempt = 0;
  for (;;) {
    ++attempt;
    std::vector<GeminiContent> contents;
    contents.push_back(GeminiContent::user({GeminiPart::text(prompt)}));
    auto res = call_generate_content(kGenerationModel, std::move(contents), std::nullopt, config);
    if (!res.ok()) return std::move(res).error();
    const auto answer = res->first_text();
    const std::string_view answer_trimmed = answer ? utf8::trim(*answer) : std::string_view();
    if (!answer_trimmed.empty()) {
      std::string title(strip_title_marks(answer_trimmed));
      if (title.size() > max_len) title = truncate_at_word_boundary(title, max_len);
      return title;
    }
    if (attempt < kTitleAttempts) {
      log_client()->debug("Title generation attempt {} returned empty, retrying...", attempt);
      clock_->sleep_for(kTitlePause);
      continue;
    }
    log_client()->warn("Title generation returned empty after {} attempts (text sample: {}...)", attempt,
                       first_chars(content, kTitleSampleChars));
    return AppError::llm_api("Title generation returned empty response");
  }
}

std::string parse_api_error_message(std::string_view body) {
  if (auto message = read_api_error_message(body)) return *message;
  if (body.size() <= kErrorMessageBytes) return std::string(body);
  return cut(body, kErrorMessageBytes) + "...";
}

std::string truncate_at_word_boundary(std::string_view text, std::size_t max_len) {
  if (text.size() <= max_len) return std::string(text);
  const std::string_view head = utf8::truncate(text, max_len);
  const auto blank = head.rfind(' ');
  const std::size_t at = blank == std::string_view::npos ? head.size() : blank;
  if (at == 0) return {};
  return std::string(utf8::trim_end(text.substr(0, at)));
}

}  // namespace tessaryn::llm
