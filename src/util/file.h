// Reading regular files without blocking on what is not one, and replacing
// a file whole without a moment in which it is half written.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"

namespace tessaryn {

// A regular file open for reading. It is opened without blocking and checked
// on the open handle, so a FIFO or a device behind the name is refused at
// once instead of waited on.
class RegularFile {
 public:
  enum class Failure { None, Open, Stat, NotRegular };

  static RegularFile open(const std::filesystem::path& path);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  bool ok() const { return failure_ == Failure::None; }
  Failure failure() const { return failure_; }
  int error_number() const { return errno_; }  // for Open and Stat
  // Nothing stands at the name.
  bool missing() const { return failure_ == Failure::Open && errno_ == ENOENT; }
  std::uint64_t size() const { return size_; }  // at open time
  // The AppError of a failed open: the system's text with the path, or
  // "Not a regular file: {path}".
  AppError open_error(const std::filesystem::path& path) const;

  // Reads up to n bytes; 0 at the end; -1 with errno set on failure.
  long read(char* buf, std::size_t n);
  // The rest of the file; false with errno set on failure.
  bool read_all(std::string& out);
  bool read_all(std::vector<char>& out);

 private:
  RegularFile() = default;
  int fd_ = -1;
  Failure failure_ = Failure::None;
  int errno_ = 0;
  std::uint64_t size_ = 0;
};

// Reads a whole file; regular files only.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `text` through a temporary file of this write's own,
// made exclusively beside it with `mode` (whatever the process's file mask),
// flushed to disk and renamed over the name. Nothing that stands at a name
// chosen before (a file a crash left, a link or a FIFO planted there) is
// read, followed or in the way. Its errors name `path`.
Status write_file_atomically(const std::filesystem::path& path, std::string_view text, unsigned mode = 0600);

// Makes `dir` (with its parents) private to the user when it makes it; a
// folder that is there already keeps its mode.
Status make_private_dir(const std::filesystem::path& dir);

// Takes the group's and others' access away from the regular file at `path`,
// whoever made it; with `create`, a missing one is made 0600. A name that is
// missing (without `create`), a link or not a regular file is left alone.
Status make_private_file(const std::filesystem::path& path, bool create = false);

}  // namespace tessaryn
