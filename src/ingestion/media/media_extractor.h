// Guards that delete the temporary MP3 files of the media extraction on every
// way out of the code that holds them.
#pragma once

#include <filesystem>

namespace tessaryn::ingestion {

namespace detail {
void remove_temp_file(const std::filesystem::path& path, const char* what) noexcept;
}

// Owns the sound track extracted from a video.
class TempAudioFileGuard {
 public:
  explicit TempAudioFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempAudioFileGuard() { detail::remove_temp_file(path_, "audio"); }
  TempAudioFileGuard(const TempAudioFileGuard&) = delete;
  TempAudioFileGuard& operator=(const TempAudioFileGuard&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Owns the mono re-encoding of an audio document.
class TempMonoFileGuard {
 public:
  explicit TempMonoFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempMonoFileGuard() { detail::remove_temp_file(path_, "mono"); }
  TempMonoFileGuard(const TempMonoFileGuard&) = delete;
  TempMonoFileGuard& operator=(const TempMonoFileGuard&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessaryn::ingestion
