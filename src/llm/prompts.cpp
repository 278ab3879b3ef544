#include "llm/prompts.h"
namespace tessaryn::llm::prompts {
const char* const kVideoAnalysis = "";
const char* const kTranscribeAudio = "";
const char* const kTitle = "";
std::string video_analysis(std::string_view, std::size_t, double, double) { return {}; }
std::string frame_label(double) { return {}; }
std::string title(std::string_view) { return {}; }
}  // namespace tessaryn::llm::prompts
