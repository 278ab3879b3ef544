#include "llm/prompts.h"

#include <fmt/format.h>

namespace tessaryn::llm::prompts {

const char* const kVideoAnalysis =
    "Analyze these video frames extracted at regular intervals. For each distinct scene or topic change, provide:\n"
    "1. Start and end timestamps\n"
    "2. A description of what's happening\n"
    "3. Key topics or keywords\n"
    "\n"
    "Video path: {}\n"
    "Total frames: {}\n"
    "First frame timestamp: {:.1f}s\n"
    "Last frame timestamp: {:.1f}s\n"
    "\n"
    "Respond in JSON format:\n"
    "{{\n"
    "  \"segments\": [\n"
    "    {{\"start_time\": 0.0, \"end_time\": 30.0, \"description\": \"...\", \"topics\": [\"topic1\", \"topic2\"]}}\n"
    "  ]\n"
    "}}";

const char* const kTranscribeAudio =
    "Transcribe the following audio. Provide a verbatim transcription with timestamps for each speaker turn or "
    "paragraph. Format: [MM:SS] text";

const char* const kTitle =
    "Write a very short title (3-6 words MAX) for this content. Be extremely brief.\n"
    "Rules:\n"
    "- Maximum 6 words, preferably 3-4\n"
    "- No colons, no subtitles\n"
    "- No quotes around the title\n"
    "- Just output the title, nothing else\n"
    "\n"
    "Content:\n"
    "{}";

std::string video_analysis(std::string_view video_path, std::size_t total_frames, double first_time,
                           double last_time) {
  return fmt::format(fmt::runtime(kVideoAnalysis), video_path, total_frames, first_time, last_time);
}

std::string frame_label(double timestamp) { return fmt::format("Frame at {:.1f}s:", timestamp); }

std::string title(std::string_view content) { return fmt::format(fmt::runtime(kTitle), content); }

}  // namespace tessaryn::llm::prompts
