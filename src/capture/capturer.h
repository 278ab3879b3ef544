// Screen grabs into PNG files of the captures folder, and the removal of
// old capture files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "capture/config.h"
#include "database/records.h"
#include "error/result.h"

namespace tessaryn::platform {
struct RgbaImage;
}

namespace tessaryn::capture {

class CaptureManager;

struct CaptureResult {
  std::filesystem::path path;
  std::optional<std::string> source_app;    // absent in full-screen mode
  std::optional<std::string> window_title;  // absent in full-screen mode
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t file_size = 0;  // as the file system reports it
  DateTime captured_at{};       // when the image had been taken
  CaptureMode mode = CaptureMode::ActiveWindow;
};

// Makes the folder (mode 0700, private to the user) with its parents; an
// existing folder is left as it is.
Status make_captures_dir(const std::filesystem::path& dir);

// <captures_dir>/capture_<UTC %Y-%m-%d_%H-%M-%S>.png
std::filesystem::path capture_file_path(const std::filesystem::path& captures_dir, DateTime captured_at);

// Writes the image as a new file named after capture_file_path, never
// replacing one: a name already taken gets "_1", "_2", ... before ".png".
// The PNG is written to a temporary file of the folder first, so a failed
// write leaves nothing behind. A folder removed since is made again.
// Returns the final path.
Result<std::filesystem::path> write_capture_file(const std::filesystem::path& captures_dir, DateTime captured_at,
                                                 const platform::RgbaImage& image);

// Grabs the active window (filtered) or the first monitor into a new file.
Result<CaptureResult> capture_screen(const CaptureManager& manager, CaptureMode mode);

// Deletes the entries of the captures folder last modified before now minus
// the configured retention; returns how many were deleted. Never fails.
std::uint64_t delete_old_capture_files(const CaptureManager& manager);
// The same for a folder, a retention and a current time.
std::uint64_t delete_old_capture_files(const std::filesystem::path& captures_dir, std::uint32_t retention_days,
                                       DateTime now);

}  // namespace tessaryn::capture
