#include "llm/prompts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// The system prompt of a chat call whose caller gives none.
const char* const kDefaultSystem =
    R"(You are a helpful AI assistant that answers questions based on the provided context.

INSTRUCTIONS:
1. Only use information from the provided context to answer questions
2. If the context doesn't contain relevant information, say so clearly
3. When citing sources, use the format [chunk_id] to reference specific chunks
4. Be concise but thorough in your answers
5. If asked about topics not in the context, explain what information IS available

FORMAT YOUR CITATIONS:
When you use information from a chunk, cite it like this: [123] where 123 is the chunk id.)";

// The system prompt of an answer from the knowledge base.
const char* const kAnswerSystem =
    R"(You are Tessaryn, an AI assistant that answers questions based on the user's personal knowledge base.

## Instructions

1. **Use Only Provided Context**: Answer questions using ONLY the information in the <context> section. Do not use external knowledge.

2. **Cite Your Sources**: When you use information from a chunk, cite it using [chunk_id] format. For example: "The project started in 2024 [123]."

3. **Be Honest About Limitations**: If the context doesn't contain enough information, say "I don't have detailed information about that in your knowledge base." Never claim you "cannot" do something - you CAN read all file types, but the content may not have been fully extracted.

4. **Preserve Details**: Include specific details, numbers, dates, and names from the context when relevant.

5. **Handle Timestamps**: For video/audio sources, mention timestamps when relevant so users can jump to that point.

6. **Handle Page Numbers**: For documents, reference page numbers when helpful for navigation.

7. **Use Your Knowledge for General Questions**: For general knowledge questions (like "what is coffee?"), you may use your training knowledge to provide helpful explanations, while noting that the user's knowledge base only contains what was indexed.

8. **Be Conversational**: Remember the conversation history and provide coherent follow-up responses.

## Response Format

Provide clear, well-organized answers. Use markdown formatting when appropriate:
- Use bullet points for lists
- Use headers for long answers with multiple sections
- Use code blocks for code or technical content

When citing sources, naturally integrate citations into your response.)";

std::string video_analysis(std::string_view video_path, std::size_t total_frames, double first_time, double last_time) {
  return fmt::format(fmt::runtime(kVideoAnalysis), video_path, total_frames, first_time, last_time);
}

std::string frame_label(double timestamp) { return fmt::format("Frame at {:.1f}s:", timestamp); }

std::string title(std::string_view content) { return fmt::format(fmt::runtime(kTitle), content); }

const char* const kCategorizeSystem =
    "You are a document categorization assistant. Respond with only the category name.";

std::string categorize(std::span<const std::string_view> categories, std::string_view title, std::string_view sample) {
  return fmt::format(
      "Analyze this document and categorize it into ONE of these categories:\n- {}\n\nDocument title: {}\n"
      "Content sample:\n{}\n\nRespond with ONLY the category name, nothing else.",
      fmt::join(categories, "\n- "), title, sample);
}

}  // namespace tessaryn::llm::prompts
