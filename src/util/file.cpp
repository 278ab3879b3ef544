#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tessaryn {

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

namespace {

Status write_all(int fd, std::string_view text, const std::string& name) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(name, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  // Every error names the file, as the one the person knows.
  const std::string name = path.string();
  std::string tmp = name + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return AppError::io_errno(name, errno);
  Status written = ok_status();
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) written = AppError::io_errno(name, errno);
  if (written.ok()) written = write_all(fd, text, name);
  if (written.ok() && ::fsync(fd) != 0) written = AppError::io_errno(name, errno);
  if (::close(fd) != 0 && written.ok()) written = AppError::io_errno(name, errno);
  if (written.ok() && ::rename(tmp.c_str(), name.c_str()) != 0) written = AppError::io_errno(name, errno);
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return written;
  }
  // Make the rename itself durable; the new file is complete either way.
  std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return AppError::io_errno(dir.parent_path().string(), ec.value());
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return ok_status();
  int err = errno;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return ok_status();
  if (err == EEXIST) err = ENOTDIR;
  return AppError::io_errno(dir.string(), err);
}

Status make_private_file(const std::filesystem::path& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    const int err = errno;
    if ((err == ENOENT && !create) || err == ELOOP || err == EISDIR) return ok_status();
    return AppError::io_errno(path.string(), err);
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return AppError::io_errno(path.string(), err);
  return ok_status();
}

}  // namespace tessaryn
