#include "ingestion/media/image_extractor.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>

#include "database/records.h"
#include "util/base64.h"
#include "util/file.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace {

constexpr const char* kPrompt =
    "Extract ALL text from this image. Output only the raw text, preserving formatting. If no text is visible, "
    "output: [NO TEXT DETECTED]";
constexpr int kAttempts = 5;

std::string debug_option(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(\"" + *v + "\")";
}

}  // namespace

std::string image_mime_type(const std::filesystem::path& image) {
  std::string ext = image.extension().string();
  if (ext.size() < 2) return "image/jpeg";
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> kImages[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".bmp", "image/bmp"},  {".webp", "image/webp"},
  };
  for (const auto& [e, mime] : kImages) {
    if (ext == e) return mime;
  }
  // Any other extension: the shared MIME table of the desktop, by name alone.
  return mime_type_of(image).value_or("image/jpeg");
}

Result<std::string> analyze_image(const llm::LlmClient& client, std::string_view bytes, const std::string& mime_type) {
  static auto lg = log::get("tessaryn_lib::llm::client");
  lg->info("analyze_image called: {} bytes, mime_type={}", bytes.size(), mime_type);
  const std::string model = llm::kGenerationModel;
  const std::string base64 = base64_encode(bytes);

  for (int n = 1; n <= kAttempts; ++n) {
    llm::GenerationConfig config;
    config.max_output_tokens = 16384;
    config.temperature = 0.1f;
    std::vector<llm::GeminiContent> contents = {
        llm::GeminiContent::user({llm::GeminiPart::text(kPrompt), llm::GeminiPart::inline_data(mime_type, base64)})};
    TRY_ASSIGN(response, client.call_generate_content(model, std::move(contents), std::nullopt, config));

    if (response.prompt_feedback && response.prompt_feedback->block_reason) {
      const std::string& reason = *response.prompt_feedback->block_reason;
      lg->warn("Image OCR blocked by API: {}", reason);
      return AppError::llm_api("Image blocked by safety filter: " + reason);
    }

    const llm::Candidate* first = response.candidates.empty() ? nullptr : &response.candidates.front();
    std::string text;
    if (!first) {
      lg->warn("OCR attempt {}/{} ({}): no candidates returned. prompt_feedback={}", n, kAttempts, model,
               response.prompt_feedback ? "Some(" + response.prompt_feedback->debug_string() + ")" : "None");
    } else {
      lg->info("OCR attempt {}/{} ({}): finish_reason={}, has_content={}", n, kAttempts, model,
               debug_option(first->finish_reason), first->content.has_value());
      if (!first->content) {
        lg->warn("OCR: candidate exists but content is None");
      } else if (first->content->parts.empty()) {
        lg->warn("OCR: candidate has content but parts array is empty");
      } else if (const std::string* t = first->content->parts.front().as_text()) {
        text = *t;
      } else {
        lg->warn("OCR: first part is not text");
      }
    }

    if (!text.empty()) {
      if (n >= 2) lg->info("OCR succeeded on attempt {}", n);
      return text;
    }
    if (first && first->finish_reason && (*first->finish_reason == "SAFETY" || *first->finish_reason == "RECITATION")) {
      lg->warn("OCR blocked with finish_reason: {}", *first->finish_reason);
      return AppError::llm_api("Image processing blocked: " + *first->finish_reason);
    }
    if (n < kAttempts) {
      auto wait = std::chrono::milliseconds(1000LL << (n - 1));
      lg->info("OCR attempt {} returned empty, retrying in {}ms...", n, wait.count());
      client.clock().sleep_for(wait);
    }
  }
  lg->error("Image OCR failed after {} attempts (mime: {})", kAttempts, mime_type);
  return AppError::llm_api("OCR failed to extract text from image after multiple attempts");
}

Result<ExtractedContent> extract_image(const std::filesystem::path& image, const llm::LlmClient& client) {
  static auto lg = log::get("tessaryn_lib::ingestion::extractor");
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) return AppError::io_errno("", errno);
  // Only regular files are read: a FIFO or a device would block or never end.
  if (!S_ISREG(st.st_mode)) return AppError::io("Not a regular file: " + image.string());
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxImageBytes) {
    return AppError::ingestion(
        fmt::format("File too large ({:.1f} MB). Maximum size is {} MB.", static_cast<double>(size) / 1048576.0, 500));
  }
  TRY_ASSIGN(bytes, read_file(image));
  std::string mime = image_mime_type(image);
  lg->info("extract_image: path={}, size={} bytes, mime_type={}", image.string(), bytes.size(), mime);

  TRY_ASSIGN(text, analyze_image(client, bytes, mime));
  std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty() || trimmed == kNoTextAnswer) {
    lg->info("Image has no detectable text: {}", image.string());
    return ExtractedContent::from_text(kNoTextMarker);
  }
  return ExtractedContent::from_text(std::move(text));
}

}  // namespace tessaryn::ingestion
