// Small helpers several subsystems share: ids, hashes, Base64, UTC times.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"

namespace tessaryn {

// Random UUID v4, lowercase and hyphenated.
std::string uuid_v4();

// Lowercase hex SHA-256.
std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file(const std::filesystem::path& path);

// SHA-256 over pieces fed one after another.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lowercase hex of everything fed so far; ends the hashing.
  std::string hex_digest();

 private:
  struct Context;
  Context* ctx_;
};

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC ending in "Z", e.g. 2024-05-01T12:00:00.123456Z (fraction only when non-zero).
std::string to_rfc3339(SystemTime t);
// strftime-style pattern applied to the UTC time.
std::string format_utc(SystemTime t, const char* pattern);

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
  int error_number() const { return errno_; }   // for Open and Stat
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

}  // namespace tessaryn
