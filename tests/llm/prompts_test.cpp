#include "llm/prompts.h"
#include "util/hash.h"

#include <gtest/gtest.h>

namespace tessaryn::llm {
namespace {

TEST(Prompts, VideoAnalysisExact) {
  const std::string expected =
      "Analyze these video frames extracted at regular intervals. For each distinct scene or topic change, provide:\n"
      "1. Start and end timestamps\n"
      "2. A description of what's happening\n"
      "3. Key topics or keywords\n"
      "\n"
      "Video path: /v/clip.mp4\n"
      "Total frames: 2\n"
      "First frame timestamp: 0.0s\n"
      "Last frame timestamp: 12.3s\n"
      "\n"
      "Respond in JSON format:\n"
      "{\n"
      "  \"segments\": [\n"
      "    {\"start_time\": 0.0, \"end_time\": 30.0, \"description\": \"...\", \"topics\": [\"topic1\", \"topic2\"]}\n"
      "  ]\n"
      "}";
  EXPECT_EQ(prompts::video_analysis("/v/clip.mp4", 2, 0.0, 12.34), expected);
  EXPECT_EQ(prompts::frame_label(12.34), "Frame at 12.3s:");
  EXPECT_EQ(prompts::frame_label(0), "Frame at 0.0s:");
}

TEST(Prompts, TranscriptionExact) {
  const std::string p = prompts::kTranscribeAudio;
  EXPECT_EQ(p,
            "Transcribe the following audio. Provide a verbatim transcription with timestamps for each speaker turn "
            "or paragraph. Format: [MM:SS] text");
}

TEST(Prompts, TitleExact) {
  EXPECT_EQ(prompts::title("Body {x}"),
            "Write a very short title (3-6 words MAX) for this content. Be extremely brief.\n"
            "Rules:\n"
            "- Maximum 6 words, preferably 3-4\n"
            "- No colons, no subtitles\n"
            "- No quotes around the title\n"
            "- Just output the title, nothing else\n"
            "\n"
            "Content:\n"
            "Body {x}");
}

}  // namespace
}  // namespace tessaryn::llm

// The two chat prompts are long: their exact bytes are pinned by length and digest.
TEST(Prompts, ChatSystemPromptsExact) {
  struct Case {
    const char* text;
    std::size_t size;
    const char* sha256;
  };
  const Case cases[] = {
      {tessaryn::llm::prompts::kDefaultSystem, 560, "6250e26c58e4fadd2b1cc7d84dcf5e4c8b1b16aaf0c23ffebb60460a9637be9e"},
      {tessaryn::llm::prompts::kAnswerSystem, 1672, "3fe7071ef695197ad94c272bf0f89b215e3b6f742d71773fc9a204144e71a0df"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string_view(c.text).size(), c.size);
    EXPECT_EQ(tessaryn::sha256_hex(c.text), c.sha256);
  }
  EXPECT_EQ(std::string_view(tessaryn::llm::prompts::kAnswerSystem).substr(0, 20), "You are Tessaryn, an");
}
