#include "util/misc.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

namespace tessaryn {

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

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

Result<std::string> sha256_file(const std::filesystem::path& path) {
  auto file = RegularFile::open(path);
  if (!file.ok()) return file.open_error(path);
  Sha256 hasher;
  char buf[1 << 16];
  for (;;) {
    long n = file.read(buf, sizeof buf);
    if (n < 0) return AppError::io_errno(path.string(), errno);
    if (n == 0) break;
    hasher.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return hasher.hex_digest();
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string format_utc(SystemTime t, const char* pattern) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string to_rfc3339(SystemTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::string out = format_utc(secs, "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) out += fmt::format(".{:06}", micros);
  return out + "Z";
}

RegularFile RegularFile::open(const std::filesystem::path& path) {
  RegularFile f;
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd_ < 0) {
    f.failure_ = Failure::Open;
    f.errno_ = errno;
    return f;
  }
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) {
    f.failure_ = Failure::Stat;
    f.errno_ = errno;
  } else if (!S_ISREG(st.st_mode)) {
    f.failure_ = Failure::NotRegular;
  } else {
    f.size_ = static_cast<std::uint64_t>(st.st_size);
  }
  return f;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), failure_(other.failure_), errno_(other.errno_), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    failure_ = other.failure_;
    errno_ = other.errno_;
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

AppError RegularFile::open_error(const std::filesystem::path& path) const {
  if (failure_ == Failure::NotRegular) return AppError::io("Not a regular file: " + path.string());
  return AppError::io_errno(path.string(), errno_);
}

long RegularFile::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

namespace {

template <typename Buffer>
bool read_rest(RegularFile& file, Buffer& out) {
  out.reserve(out.size() + static_cast<std::size_t>(file.size()));
  char buf[1 << 16];
  for (;;) {
    long n = file.read(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

bool RegularFile::read_all(std::string& out) { return read_rest(*this, out); }
bool RegularFile::read_all(std::vector<char>& out) { return read_rest(*this, out); }

Result<std::string> read_file(const std::filesystem::path& path) {
  auto file = RegularFile::open(path);
  if (!file.ok()) return file.open_error(path);
  std::string data;
  if (!file.read_all(data)) return AppError::io_errno(path.string(), errno);
  return data;
}

}  // namespace tessaryn
