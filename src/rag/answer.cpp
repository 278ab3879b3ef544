#include "rag/answer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "llm/prompts.h"
#include "rag/prompts.h"
#include "util/regex.h"

namespace tessaryn::rag {

namespace {

// "\[(\d+)\]" with ASCII digits (other digits could not be read as an id anyway).
const Regex& citation_pattern() {
  static const Regex pattern(R"(\[([0-9]+)\])");
  return pattern;
}

}  // namespace

std::string format_seconds(double seconds) {
  if (!std::isfinite(seconds)) return seconds != seconds ? "NaN" : (seconds > 0 ? "inf" : "-inf");
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  // Shortest fixed form that round-trips; to_chars(fixed) without precision gives exactly that.
  return std::string(buf, r.ptr);
}

std::vector<std::string> format_context_chunks(const std::vector<ContextChunk>& context) {
  std::vector<std::string> out;
  out.reserve(context.size());
  for (const auto& c : context) {
    std::string el = "<chunk id=\"" + std::to_string(c.chunk_id) + "\" source=\"" + c.document_title + "\"";
    if (c.page_number) el += " page=\"" + std::to_string(*c.page_number) + "\"";
    if (c.timestamp) el += " timestamp=\"" + format_seconds(*c.timestamp) + "\"";
    el += ">" + c.content + "</chunk>";
    out.push_back(std::move(el));
  }
  return out;
}

std::string build_user_text(std::string_view question, const std::vector<ContextChunk>& context) {
  std::string text;
  if (!context.empty()) {
    auto elements = format_context_chunks(context);
    text = "<context>\n";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i) text += "\n";
      text += elements[i];
    }
    text += "</context>\n\n";
  }
  text += question;
  return text;
}

std::vector<std::int64_t> extract_citations(std::string_view answer) {
  std::vector<std::int64_t> ids;
  for (const auto& m : citation_pattern().find_all(answer)) {
    std::string_view digits = *m.groups[0];
    std::int64_t id = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

Result<GeneratedAnswer> generate_response(const llm::LlmClient& client, std::string_view question,
                                          const std::vector<ContextChunk>& context,
                                          const std::vector<ChatTurn>& history,
                                          const std::optional<std::string>& system_prompt,
                                          std::optional<std::uint32_t> max_output_tokens,
                                          std::optional<float> temperature) {
  std::vector<llm::GeminiContent> contents;
  contents.reserve(history.size() + 1);
  for (const auto& turn : history) {
    auto part = llm::GeminiPart::text(turn.content);
    contents.push_back(turn.role == "user" ? llm::GeminiContent::user({part}) : llm::GeminiContent::model({part}));
  }
  contents.push_back(llm::GeminiContent::user({llm::GeminiPart::text(build_user_text(question, context))}));

  llm::GenerationConfig config;
  config.max_output_tokens = max_output_tokens;
  config.temperature = temperature;
  std::string system = system_prompt ? *system_prompt : std::string(llm::prompts::kDefaultSystem);

  TRY_ASSIGN(response, client.call_generate_content(llm::kGenerationModel, std::move(contents), system, config));
  GeneratedAnswer out;
  out.answer = response.first_text().value_or("");
  out.citations = extract_citations(out.answer);
  return out;
}

}  // namespace tessaryn::rag
