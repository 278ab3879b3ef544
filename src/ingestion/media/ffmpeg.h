// FFmpeg as a child process: the duration of a video, a sound track or an
// audio file as 16 kHz mono MP3, and key frames as JPEG bytes in memory.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/video_frame.h"
#include "error/result.h"

namespace tessaryn::ingestion {

// What a finished child process left behind.
struct ProcessOutput {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;              // killed when its time limit passed
  std::chrono::milliseconds limit{0};  // the limit it had then
  bool success() const { return exit_code == 0 && !timed_out; }
};

// The time a run may take from its start, asked again whenever standard error
// grows (so a limit can follow what the child reports about its input).
using TimeLimit = std::function<std::chrono::milliseconds(std::string_view stderr_so_far)>;

// Runs `program` (looked up on PATH when it holds no slash) with `args`, no
// shell, stdin from /dev/null, both output pipes drained together until the
// child exits. The child leads a process group of its own, which is killed
// when `time_limit` passes; it is killed too when this process ends. A
// program that cannot be started gives AppError::Io whose message is the
// system's error text, e.g. "No such file or directory (os error 2)".
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const TimeLimit& time_limit = {});

// How long FFmpeg may run: `base` plus `per_media_second` times the input's
// duration as FFmpeg reports it when it opens the input. An input that
// reports none (a live stream) gets `base` alone. The duration probe, which
// reads an input that may never end, has the shorter base.
struct FfmpegLimits {
  std::chrono::milliseconds probe_base = std::chrono::minutes(2);
  std::chrono::milliseconds job_base = std::chrono::minutes(10);
  double per_media_second = 2.0;
};

// The MP3 files of the audio jobs each sit in a private folder (mode 0700)
// of the temporary folder whose name starts so; the guards remove it too.
inline constexpr std::string_view kPrivateAudioFolderPrefix = "tessaryn-audio-";

// First "Duration: H:M:S[.f]" of FFmpeg's input description, in seconds.
std::optional<double> parse_duration(std::string_view ffmpeg_stderr);

// Shortest decimal that reads back as the same double, no exponent, no
// decimal point for whole numbers: 0.2 -> "0.2", 1.0 -> "1".
std::string format_fps(double fps);

// "resources/ffmpeg" beside the running program when that file exists,
// otherwise "ffmpeg" (found on PATH when it runs).
std::string default_ffmpeg_path();

class FfmpegRunner {
 public:
  FfmpegRunner();
  explicit FfmpegRunner(std::string ffmpeg_path, FfmpegLimits limits = {})
      : ffmpeg_path_(std::move(ffmpeg_path)), limits_(limits) {}

  const std::string& ffmpeg_path() const { return ffmpeg_path_; }
  const FfmpegLimits& limits() const { return limits_; }

  // Length of the video in seconds, read from FFmpeg's standard error
  // whatever its exit code.
  Result<double> get_video_duration(const std::filesystem::path& video) const;

  // A run that passes its time limit fails with the job's text and "timed
  // out after N seconds". Inputs are read as plain files only (no network or
  // other protocols, also not from inside a playlist).

  // The video's sound track as a new 16 kHz mono MP3 in a private folder of
  // the temporary folder; the caller owns the returned file.
  Result<std::filesystem::path> extract_audio(const std::filesystem::path& video) const;

  // The audio file re-encoded as a new 16 kHz mono MP3 in a private folder of
  // the temporary folder; the caller owns the returned file.
  Result<std::filesystem::path> convert_to_mono(const std::filesystem::path& audio) const;

  // Frames at `fps` frames per second, in order, stamped (i - 1) / fps.
  // Possibly empty. Nothing of them stays on disk.
  Result<std::vector<VideoFrame>> extract_frames(const std::filesystem::path& video, double fps) const;

 private:
  Result<ProcessOutput> run(const std::vector<std::string>& args, std::chrono::milliseconds base) const;
  Result<std::filesystem::path> encode_mono_mp3(const std::filesystem::path& input, const char* prefix, bool drop_video,
                                                const char* start_text, const char* exit_text) const;

  std::string ffmpeg_path_;
  FfmpegLimits limits_;
};

}  // namespace tessaryn::ingestion
