// Video documents: the model describes the key frames of each time window,
// and the sound track's transcript is added as one segment.
#pragma once

#include <filesystem>

#include "content/extracted_content.h"
#include "error/result.h"
#include "ingestion/media/ffmpeg.h"
#include "llm/client.h"
#include "settings/settings_record.h"

namespace tessaryn::ingestion {

// Frames are taken at keyframe_interval frames per second and analysed in
// windows of video_segment_duration seconds (one request per window that has
// frames). A video without a sound track fails with FFmpeg's message; a
// failed transcription only leaves the transcript out.
Result<ExtractedContent> extract_video(const std::filesystem::path& video, const llm::LlmClient& client,
                                       const Settings& settings, const FfmpegRunner& runner = FfmpegRunner());

}  // namespace tessaryn::ingestion
