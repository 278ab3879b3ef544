// SHA-256 as lowercase hex: of bytes, of pieces fed in turn, of a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.h"
#include "util/file.h"

namespace tessaryn {

// Lowercase hex SHA-256.
std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file(const std::filesystem::path& path);
// The rest of an open file, read 1 MiB at a time so memory stays flat
// whatever its size; `path` names it in the error of a failed read. `bytes`,
// when given, receives how many bytes were hashed.
Result<std::string> sha256_file(RegularFile& file, const std::filesystem::path& path, std::uint64_t* bytes = nullptr);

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

}  // namespace tessaryn
