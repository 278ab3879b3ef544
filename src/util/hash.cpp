#include "util/hash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace tessaryn {

namespace {
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(new Context) { EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() { delete ctx_; }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), md, &len);
  return hex(md, len);
}

Result<std::string> sha256_file(RegularFile& file, const std::filesystem::path& path, std::uint64_t* bytes) {
  Sha256 hasher;
  std::uint64_t total = 0;
  // Most files are far smaller than the largest read: the buffer is sized
  // to the file (one more byte sees the end in the same read) and not
  // zeroed, as a 1 MiB buffer for each small file cost more than its hash.
  constexpr std::uint64_t kMaxRead = std::uint64_t{1} << 20;
  const auto size = static_cast<std::size_t>(file.size() < kMaxRead ? file.size() + 1 : kMaxRead);
  const std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    const long n = file.read(buf.get(), size);
    if (n < 0) return AppError::io_errno(path.string(), errno);
    if (n == 0) break;
    hasher.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  if (bytes != nullptr) *bytes = total;
  return hasher.hex_digest();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  auto file = RegularFile::open(path);
  if (!file.ok()) return file.open_error(path);
  return sha256_file(file, path);
}

}  // namespace tessaryn
