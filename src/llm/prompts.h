// Every prompt the model client sends, verbatim.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tessaryn::llm::prompts {

// Filled with: video path, total frames, first and last frame time (one decimal).
extern const char* const kVideoAnalysis;
std::string video_analysis(std::string_view video_path, std::size_t total_frames, double first_time, double last_time);
// "Frame at 12.3s:"
std::string frame_label(double timestamp);

extern const char* const kTranscribeAudio;

// Filled with the content.
extern const char* const kTitle;
std::string title(std::string_view content);

// Chat answers: the default system prompt, and the knowledge-base answer prompt.
extern const char* const kDefaultSystem;
extern const char* const kAnswerSystem;

// Document categorisation: the system text, and the request listing the
// categories (one per line after "- ") with the title and a content sample.
extern const char* const kCategorizeSystem;
std::string categorize(std::span<const std::string_view> categories, std::string_view title, std::string_view sample);

}  // namespace tessaryn::llm::prompts
