#include "commands/settings.h"

#include <chrono>
#include <mutex>

#include "llm/client.h"
#include "llm/client_slot.h"
#include "llm/http.h"
#include "llm/wire.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::commands {

namespace {

constexpr std::string_view kMask = "****";
constexpr std::size_t kMaskedAbove = 8;
constexpr std::size_t kShownTail = 4;
constexpr std::chrono::seconds kKeyTestTimeout{30};
constexpr std::uint32_t kKeyTestMaxTokens = 10;

const log::Logger log_settings{"tessaryn_lib::commands::settings"};

// The key test belongs to the model client's module.
const log::Logger client_lg{"tessaryn_lib::llm::client"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A 2xx answer: an error object in the body, or a generateContent response.
Status classify_success(const std::string& body, const std::string& key) {
  const std::string shown = llm::redact_secret(body, key);
  if (auto parsed = json::parse(body); parsed.ok() && parsed->is_object() && parsed->find("error") != nullptr) {
    const std::string message =
        llm::redact_secret(llm::read_api_error_message(body).value_or("Unknown API error"), key);
    client_lg()->error("API returned error in body: {}", message);
    if (contains(message, "billing") || contains(message, "quota") || contains(message, "RESOURCE_EXHAUSTED"))
      return AppError::llm_api("Billing not enabled. Please set up billing in Google AI Studio to use the API.");
    if (contains(message, "not found") || contains(message, "does not exist"))
      return AppError::llm_api("Model not available. Please ensure gemini-2.0-flash is enabled for your API key.");
    return AppError::llm_api(message);
  }
  auto response = llm::read_gemini_response(body);
  if (!response.ok()) {
    client_lg()->error("Failed to parse API response: {} - {}", llm::redact_secret(response.error().message(), key),
                       shown);
    return AppError::llm_api("Invalid API response: " + llm::redact_secret(llm::parse_api_error_message(body), key));
  }
  if (!response->candidates.empty()) {
    auto text = response->first_text();
    if (text && !ascii_trim(*text).empty()) return ok_status();
    client_lg()->error("API returned empty text content: {}", shown);
    return AppError::llm_api("API returned empty response. Please verify your API key has proper permissions.");
  }
  if (response->prompt_feedback && response->prompt_feedback->block_reason) {
    const std::string reason = llm::redact_secret(*response->prompt_feedback->block_reason, key);
    client_lg()->error("API blocked request: {}", reason);
    return AppError::llm_api("Request blocked: " + reason);
  }
  client_lg()->error("API returned empty candidates: {}", shown);
  return AppError::llm_api("API returned no response. This may indicate a billing or quota issue.");
}

}  // namespace

Status save_state_settings(const AppState& state) {
  return save_settings(state.app_data_dir, *state.settings, state.secrets);
}

Status change_state_settings(const AppState& state, const std::function<void(Settings&)>& change) {
  return change_settings(state.app_data_dir, *state.settings, state.secrets, change);
}

std::string mask_api_key(std::string_view key) {
  // Counted and cut by characters, never inside one.
  std::size_t chars = 0;
  for (unsigned char c : key) chars += !utf8::is_continuation(c);
  if (chars <= kMaskedAbove) return std::string(kMask);
  std::size_t start = key.size();
  for (std::size_t seen = 0; seen < kShownTail && start > 0;) {
    --start;
    if (!utf8::is_continuation(static_cast<unsigned char>(key[start]))) ++seen;
  }
  return std::string(kMask) + std::string(key.substr(start));
}

bool is_masked_key(std::string_view key) { return key.substr(0, kMask.size()) == kMask; }

Settings get_settings(const AppState& state) {
  Settings copy = state.settings->clone();
  if (copy.gemini_api_key) copy.gemini_api_key = mask_api_key(*copy.gemini_api_key);
  return copy;
}

Status update_settings(AppState& state, Settings incoming) {
  log_settings()->info("update_settings called");
  std::optional<std::string> new_key;
  if (incoming.gemini_api_key && !is_masked_key(*incoming.gemini_api_key)) new_key = incoming.gemini_api_key;
  // The client follows only a saved key: a failed save leaves it as it was.
  std::lock_guard keys(*state.key_control);
  TRY_STATUS(change_state_settings(state, [&](Settings& s) {
    std::optional<std::string> stored_key = std::move(s.gemini_api_key);
    std::vector<std::string> folders = std::move(s.watched_folders);
    const bool auto_ingest = s.auto_ingest_enabled;
    s = std::move(incoming);
    if (s.gemini_api_key && is_masked_key(*s.gemini_api_key)) s.gemini_api_key = std::move(stored_key);
    s.watched_folders = std::move(folders);
    s.auto_ingest_enabled = auto_ingest;
  }));
  if (new_key) state.set_llm_client(*new_key);
  return ok_status();
}

Status test_api_key(const std::string& api_key) {
  llm::HttpOptions options;
  options.total_timeout = kKeyTestTimeout;
  const llm::HttpClient http(options);

  llm::GenerateContentRequest request;
  request.contents.push_back(llm::GeminiContent::user({llm::GeminiPart::text("Say hello")}));
  llm::GenerationConfig config;
  config.max_output_tokens = kKeyTestMaxTokens;
  request.generation_config = config;

  const std::string url = llm::model_url(llm::api_base_url(), llm::kGenerationModel, "generateContent", api_key);
  auto sent = http.post_json(url, llm::write_request(request), api_key);
  if (!sent.ok()) return std::move(sent).error();
  const llm::HttpResponse& res = *sent;

  if (res.status >= 200 && res.status <= 299) return classify_success(res.body, api_key);
  if (res.status == 401 || res.status == 403) return AppError::invalid_api_key();
  if (res.status == 429) {
    if (contains(res.body, "RESOURCE_EXHAUSTED") || contains(res.body, "quota"))
      return AppError::llm_api(
          "API quota exceeded. Please enable billing in Google AI Studio or wait for quota reset.");
    return AppError::rate_limit(60);
  }
  client_lg()->error("API validation failed: {} - {}", llm::status_display(res.status),
                     llm::redact_secret(res.body, api_key));
  return AppError::llm_api("API error " + llm::status_display(res.status) + ": " +
                           llm::redact_secret(llm::parse_api_error_message(res.body), api_key));
}

Status validate_api_key(AppState& state, const std::string& api_key) {
  // No lock while the request runs; other commands go on with the old client.
  TRY_STATUS(test_api_key(api_key));
  std::lock_guard keys(*state.key_control);
  TRY_STATUS(change_state_settings(state, [&](Settings& s) { s.gemini_api_key = api_key; }));
  state.set_llm_client(api_key);
  return ok_status();
}

std::optional<std::string> get_api_key_unmasked(const AppState& state) {
  return state.settings->read([](const Settings& s) { return s.gemini_api_key; });
}

Status clear_api_key(AppState& state) {
  std::lock_guard keys(*state.key_control);
  TRY_STATUS(change_state_settings(state, [](Settings& s) { s.gemini_api_key.reset(); }));
  state.llm_client->set(std::nullopt);
  return ok_status();
}

namespace {

Reply get_settings_cmd(const Call& c) { return settings_to_json(get_settings(*c.state)); }

Reply update_settings_cmd(const Call& c) {
  TRY_ASSIGN(incoming, c.args.record<Settings>("newSettings", read_settings_value));
  return reply(update_settings(*c.state, std::move(incoming)));
}

Reply validate_api_key_cmd(const Call& c) {
  TRY_ASSIGN(key, c.args.text("apiKey"));
  TRY_STATUS(validate_api_key(*c.state, key));
  return nlohmann::ordered_json(true);
}

Reply get_api_key_unmasked_cmd(const Call& c) { return json_or_null(get_api_key_unmasked(*c.state)); }

Reply clear_api_key_cmd(const Call& c) { return reply(clear_api_key(*c.state)); }

const CommandSpec kSettingsCommands[] = {
    {"get_settings", kNeedsState, get_settings_cmd},
    {"update_settings", kNeedsState, update_settings_cmd},
    {"validate_api_key", kNeedsState, validate_api_key_cmd},
    {"get_api_key_unmasked", kNeedsState, get_api_key_unmasked_cmd},
    {"clear_api_key", kNeedsState, clear_api_key_cmd},
};

}  // namespace

std::span<const CommandSpec> settings_commands() { return kSettingsCommands; }

}  // namespace tessaryn::commands
