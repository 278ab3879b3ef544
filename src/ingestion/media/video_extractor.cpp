#include "ingestion/media/video_extractor.h"

#include <cmath>

#include "ingestion/media/audio_extractor.h"
#include "ingestion/media/media_extractor.h"
#include "util/text.h"

namespace tessaryn::ingestion {

Result<ExtractedContent> extract_video(const std::filesystem::path& video, const llm::LlmClient& client,
                                       const Settings& settings, const FfmpegRunner& runner) {
  // A window of no length would never move on.
  if (settings.video_segment_duration == 0) {
    return AppError::config("video_segment_duration must be at least 1 second");
  }

  TRY_ASSIGN(duration, runner.get_video_duration(video));
  TRY_ASSIGN(frames, runner.extract_frames(video, settings.keyframe_interval));
  if (frames.empty()) return AppError::ffmpeg("No frames extracted from video");

  const std::string video_text = utf8::sanitize(video.string());
  const double window = static_cast<double>(settings.video_segment_duration);
  double last_frame = frames.front().timestamp;
  for (const auto& f : frames) last_frame = std::fmax(last_frame, f.timestamp);

  std::vector<VideoSegment> segments;
  double t = 0.0;
  while (t < duration) {
    double e = t + window;
    if (std::isnan(e) || duration < e) e = duration;

    std::vector<VideoFrame> batch;
    for (const auto& f : frames) {
      if (t <= f.timestamp && f.timestamp < e) batch.push_back(f);
    }
    if (!batch.empty()) {
      TRY_ASSIGN(found, client.analyze_video_frames(video_text, std::move(batch)));
      // The frames carry their times from the start of the video and the
      // prompt shows them so, so the model's times are already on the
      // video's time line: they are kept as returned in every window.
      for (auto& s : found) segments.push_back(std::move(s));
    }
    // Windows past the last frame hold no frames and cost nothing: stop
    // there, and also when t can no longer grow.
    if (!(e > t) || e > last_frame) break;
    t = e;
  }

  TRY_ASSIGN(audio, runner.extract_audio(video));
  TempAudioFileGuard guard(audio);
  // A failed or empty transcription only leaves the transcript out.
  auto transcript = transcribe_audio_file(guard.path(), client);
  if (transcript.ok() && !transcript->empty()) {
    segments.push_back(VideoSegment{0.0, duration, std::move(transcript).value(), {"transcript"}});
  }

  if (segments.empty()) return AppError::ingestion("No content extracted from video");
  return ExtractedContent::from_segments(std::move(segments));
}

}  // namespace tessaryn::ingestion
