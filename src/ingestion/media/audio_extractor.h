// Audio documents: re-encoded as 16 kHz mono MP3, transcribed by the model
// with "[MM:SS]" marks and cut into timed segments at those marks.
#pragma once

#include <filesystem>
#include <string>

#include "content/extracted_content.h"
#include "error/result.h"
#include "ingestion/media/ffmpeg.h"
#include "llm/client.h"

namespace tessaryn::ingestion {

// The model's transcript of a whole audio file (regular files only), exactly
// as returned; possibly empty.
Result<std::string> transcribe_audio_file(const std::filesystem::path& audio, const llm::LlmClient& client);

// The timed segments of the transcript, or its text when it yields none
// (only an empty transcript). The temporary MP3 is gone on every way out.
Result<ExtractedContent> extract_audio_content(const std::filesystem::path& audio, const llm::LlmClient& client,
                                               const FfmpegRunner& runner = FfmpegRunner());

}  // namespace tessaryn::ingestion
