// Images and screenshots: the model transcribes the text they show.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "content/extracted_content.h"
#include "error/result.h"
#include "llm/client.h"

namespace tessaryn::ingestion {

inline constexpr std::uint64_t kMaxImageBytes = 524'288'000;  // 500 MiB
inline constexpr const char* kNoTextAnswer = "[NO TEXT DETECTED]";
inline constexpr const char* kNoTextMarker = "[Image with no detectable text]";

// MIME type from the file's extension, letter case ignored; "image/jpeg" when
// the extension gives none.
std::string image_mime_type(const std::filesystem::path& image);

// The model's transcription of the text in an image: up to five attempts
// while it answers with nothing (waiting 1, 2, 4 and 8 s on the client's
// clock between them); a block or a failed request ends it at once.
Result<std::string> analyze_image(const llm::LlmClient& client, std::string_view bytes, const std::string& mime_type);

// The text of an image file (regular files up to 500 MiB), or the marker
// "[Image with no detectable text]" when the model finds none.
Result<ExtractedContent> extract_image(const std::filesystem::path& image, const llm::LlmClient& client);

}  // namespace tessaryn::ingestion
