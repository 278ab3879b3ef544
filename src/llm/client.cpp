#include "llm/client.h"
namespace tessaryn::llm {
std::string api_base_url() { return kDefaultApiBaseUrl; }
LlmClient::LlmClient(std::string k, LlmClientOptions)
    : api_key_(k), embedding_(k, HttpClient{}), limiter_(std::make_shared<RateLimiter>()) {}
Result<GeminiResponse> LlmClient::call_generate_content(const std::string&, std::vector<GeminiContent>, std::optional<std::string>, std::optional<GenerationConfig>) const { return AppError::other("not built"); }
Result<GeminiResponse> LlmClient::generate_content_with_retry(const std::string&, std::vector<GeminiContent>, std::optional<std::string>, std::optional<GenerationConfig>, std::uint32_t) const { return AppError::other("not built"); }
Result<std::vector<std::vector<float>>> LlmClient::embed_texts(const std::vector<std::string>&) const { return AppError::other("not built"); }
Result<std::vector<VideoSegment>> LlmClient::analyze_video_frames(const std::string&, std::vector<VideoFrame>) const { return AppError::other("not built"); }
Result<std::string> LlmClient::transcribe_audio(std::string) const { return AppError::other("not built"); }
Result<std::string> LlmClient::generate_title(std::string_view, std::size_t) const { return AppError::other("not built"); }
std::string parse_api_error_message(std::string_view b) { return std::string(b); }
std::string truncate_at_word_boundary(std::string_view t, std::size_t) { return std::string(t); }
std::vector<std::size_t> sample_frame_indices(std::size_t) { return {}; }
}  // namespace tessaryn::llm
