#include "ingestion/media/audio_extractor.h"

#include "ingestion/media/audio_transcript.h"
#include "ingestion/media/media_extractor.h"
#include "util/file.h"

namespace tessaryn::ingestion {

Result<std::string> transcribe_audio_file(const std::filesystem::path& audio, const llm::LlmClient& client) {
  TRY_ASSIGN(bytes, read_file(audio));
  return client.transcribe_audio(std::move(bytes));
}

Result<ExtractedContent> extract_audio_content(const std::filesystem::path& audio, const llm::LlmClient& client,
                                               const FfmpegRunner& runner) {
  TRY_ASSIGN(mono, runner.convert_to_mono(audio));
  TempMonoFileGuard guard(mono);
  TRY_ASSIGN(transcript, transcribe_audio_file(guard.path(), client));
  auto segments = parse_transcript_segments(transcript);
  if (!segments.empty()) return ExtractedContent::from_segments(std::move(segments));
  return ExtractedContent::from_text(std::move(transcript));
}

}  // namespace tessaryn::ingestion
