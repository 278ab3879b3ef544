// FFmpeg as a child process: the duration of a video, a sound track or an
// audio file as 16 kHz mono MP3, and key frames as JPEG bytes in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"
#include "content/video_frame.h"

namespace tessaryn::ingestion {

// What a finished child process left behind.
struct ProcessOutput {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success() const { return exit_code == 0; }
};

// Runs `program` (looked up on PATH when it holds no slash) with `args`, no
// shell, stdin from /dev/null, both output pipes drained together until the
// child exits. A program that cannot be started gives AppError::Io whose
// message is the system's error text, e.g. "No such file or directory (os error 2)".
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args);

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
  explicit FfmpegRunner(std::string ffmpeg_path) : ffmpeg_path_(std::move(ffmpeg_path)) {}

  const std::string& ffmpeg_path() const { return ffmpeg_path_; }

  // Length of the video in seconds, read from FFmpeg's standard error
  // whatever its exit code.
  Result<double> get_video_duration(const std::filesystem::path& video) const;

  // The video's sound track as a new 16 kHz mono MP3 in the temporary folder;
  // the caller owns the returned file.
  Result<std::filesystem::path> extract_audio(const std::filesystem::path& video) const;

  // The audio file re-encoded as a new 16 kHz mono MP3 in the temporary
  // folder; the caller owns the returned file.
  Result<std::filesystem::path> convert_to_mono(const std::filesystem::path& audio) const;

  // Frames at `fps` frames per second, in order, stamped (i - 1) / fps.
  // Possibly empty. Nothing of them stays on disk.
  Result<std::vector<VideoFrame>> extract_frames(const std::filesystem::path& video, double fps) const;

 private:
  Result<std::filesystem::path> encode_mono_mp3(const std::filesystem::path& input, const char* prefix, bool drop_video,
                                                const char* start_text, const char* exit_text) const;

  std::string ffmpeg_path_;
};

}  // namespace tessaryn::ingestion
