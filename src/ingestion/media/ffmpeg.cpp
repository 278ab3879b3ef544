#include "ingestion/media/ffmpeg.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "ingestion/media/media_pattern.h"
#include "util/file.h"
#include "util/id.h"
#include "util/regex.h"
#include "util/text.h"

extern char** environ;

namespace tessaryn::ingestion {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

const Regex& duration_pattern() {
  static const Regex pattern(R"(Duration: (\d+):(\d+):(\d+\.?\d*))");
  return pattern;
}

// Paths reach FFmpeg as their own bytes. A relative path is made absolute
// first so that FFmpeg cannot read a file name such as "concat:a|b" or "-" as
// a protocol or as standard input.
std::string path_arg(const fs::path& p) {
  if (p.is_absolute()) return p.string();
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p.string() : abs.string();
}

// Only regular files are handed to FFmpeg; a directory or a FIFO is refused
// before anything runs. A missing file is left to FFmpeg to report.
Status check_input(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return AppError::io("Not a regular file: " + p.string());
  }
  return {};
}

std::string stderr_text(const ProcessOutput& out) { return utf8::sanitize(out.stderr_bytes); }

// The program's file: as given when it holds a slash, else the first
// executable of that name on PATH; empty when there is none.
std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t end = dirs.find(':');
    std::string dir(dirs.substr(0, end));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string_view::npos) return {};
    dirs.remove_prefix(end + 1);
  }
}

// "timed out after 600 seconds" (whole seconds, rounded up).
std::string timed_out_text(const ProcessOutput& out) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(out.limit).count();
  return fmt::format("timed out after {} second{}", seconds, seconds == 1 ? "" : "s");
}

// A folder name for FFmpeg's image pattern: "%" would start a number there.
std::string escape_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Removes a whole directory when it goes out of scope; failures are ignored.
struct DirRemover {
  fs::path dir;
  ~DirRemover() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const TimeLimit& time_limit) {
  // Everything the child needs is made before the fork: after it, the child
  // of a threaded process may only make system calls.
  std::string exe = find_program(program);
  if (exe.empty()) return AppError::io_errno("", ENOENT);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  int exec_pipe[2];  // the child's exec error, closed unread when exec works
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return AppError::io_errno("", errno);
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return AppError::io_errno("", errno);
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return AppError::io_errno("", errno);
  Fd exec_r{exec_pipe[0]}, exec_w{exec_pipe[1]};
  int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (dev_null < 0) return AppError::io_errno("", errno);
  Fd null_fd{dev_null};

  const pid_t parent = ::getpid();
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return AppError::io_errno("", errno);
  if (pid == 0) {
    // A group of its own, so that a time-out ends FFmpeg and anything it
    // started; killed with us (the signal comes when the forking thread ends,
    // which waits here for the child), also if we died before this line.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Default signal handling and nothing blocked, whatever this process's
    // libraries have set up.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (::dup2(null_fd.fd, 0) < 0 || ::dup2(out_w.fd, 1) < 0 || ::dup2(err_w.fd, 2) < 0) {
      int e = errno;
      (void)!::write(exec_w.fd, &e, sizeof e);
      ::_exit(127);
    }
    // Descriptors this process opened without O_CLOEXEC do not reach FFmpeg.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(exe.c_str(), argv.data(), environ);
    int e = errno;
    (void)!::write(exec_w.fd, &e, sizeof e);
    ::_exit(127);
  }
  // Also from here, so that a time-out can reach the group however early.
  ::setpgid(pid, pid);
  out_w.reset();
  err_w.reset();
  exec_w.reset();
  null_fd.reset();

  int exec_error = 0;
  ssize_t got_error;
  while ((got_error = ::read(exec_r.fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got_error == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return AppError::io_errno("", exec_error);
  }

  // Both pipes are drained together so that a child filling one of them never
  // waits on us while we wait on the other.
  ProcessOutput result;
  std::optional<std::chrono::milliseconds> limit;
  if (time_limit) limit = time_limit("");
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int open_count = 2;
  char buf[1 << 16];
  while (open_count > 0) {
    int wait_ms = -1;
    if (limit) {
      auto left =
          *limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        result.limit = *limit;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        if (i == 1 && time_limit) limit = time_limit(result.stderr_bytes);
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return AppError::io_errno("", errno);
  }
  // Whatever the group left running once its leader is gone goes with it.
  if (result.timed_out) ::kill(-pid, SIGKILL);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<double> parse_duration(std::string_view ffmpeg_stderr) {
  std::string text = utf8::sanitize(ffmpeg_stderr);
  auto m = duration_pattern().find(text);
  if (!m) return std::nullopt;
  double hours = parse_group_f64(m->groups[0].value_or(""));
  double minutes = parse_group_f64(m->groups[1].value_or(""));
  double seconds = parse_group_f64(m->groups[2].value_or(""));
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

std::string format_fps(double fps) {
  char buf[512];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, fps, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", fps);
  return std::string(buf, ptr);
}

std::string default_ffmpeg_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = exe.parent_path() / "resources" / "ffmpeg";
    if (fs::is_regular_file(beside, ec) && ::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "ffmpeg";
}

FfmpegRunner::FfmpegRunner() : ffmpeg_path_(default_ffmpeg_path()) {}

Result<ProcessOutput> FfmpegRunner::run(const std::vector<std::string>& args, std::chrono::milliseconds base) const {
  // Inputs are plain files, also those a playlist names: no network, no
  // concat or pipe protocols reached through the user's files.
  std::vector<std::string> full = {"-protocol_whitelist", "file"};
  full.insert(full.end(), args.begin(), args.end());
  const double per_second = limits_.per_media_second;
  std::optional<double> duration;
  return run_process(ffmpeg_path_, full, [base, per_second, duration](std::string_view err) mutable {
    // The input's duration comes in FFmpeg's first lines; later output is
    // progress only and is not searched.
    if (!duration && !err.empty() && err.size() < (1u << 16)) duration = parse_duration(err);
    if (!duration || !(*duration > 0)) return base;
    double extra_ms = std::min(*duration * per_second * 1000.0, 1e12);
    return base + std::chrono::milliseconds(static_cast<long long>(extra_ms));
  });
}

Result<double> FfmpegRunner::get_video_duration(const fs::path& video) const {
  TRY_STATUS(check_input(video));
  auto out = run({"-i", path_arg(video), "-hide_banner", "-f", "null", "-"}, limits_.probe_base);
  if (!out.ok()) return AppError::ffmpeg("Failed to run ffmpeg: " + out.error().message());
  if (out->timed_out) return AppError::ffmpeg("Failed to run ffmpeg: " + timed_out_text(*out));
  // The exit code is not looked at: the input's description is printed either way.
  auto duration = parse_duration(out->stderr_bytes);
  if (!duration) return AppError::ffmpeg("Could not parse video duration");
  return *duration;
}

Result<fs::path> FfmpegRunner::encode_mono_mp3(const fs::path& input, const char* prefix, bool drop_video,
                                               const char* start_text, const char* exit_text) const {
  TRY_STATUS(check_input(input));
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return AppError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")", ec.value());
  // The user's audio is readable by nobody else: a folder of mode 0700.
  std::string folder = (tmp / (std::string(kPrivateAudioFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(folder.data()) == nullptr) return AppError::io_errno("", errno);
  fs::path output = fs::path(folder) / (std::string(prefix) + uuid_v4() + ".mp3");

  std::vector<std::string> args = {"-i", path_arg(input)};
  if (drop_video) args.emplace_back("-vn");
  for (const char* a : {"-acodec", "libmp3lame", "-ac", "1", "-ar", "16000", "-y"}) args.emplace_back(a);
  args.push_back(path_arg(output));

  auto out = run(args, limits_.job_base);
  if (!out.ok() || !out->success()) {
    // A half-written file of the user's audio must not stay behind.
    fs::remove_all(folder, ec);
    if (!out.ok()) return AppError::ffmpeg(std::string(start_text) + out.error().message());
    if (out->timed_out) return AppError::ffmpeg(std::string(exit_text) + timed_out_text(*out));
    return AppError::ffmpeg(std::string(exit_text) + stderr_text(*out));
  }
  return output;
}

Result<fs::path> FfmpegRunner::extract_audio(const fs::path& video) const {
  return encode_mono_mp3(video, "tessaryn_audio_", true, "Failed to extract audio: ", "Audio extraction failed: ");
}

Result<fs::path> FfmpegRunner::convert_to_mono(const fs::path& audio) const {
  return encode_mono_mp3(audio, "tessaryn_mono_", false, "Failed to convert audio: ", "Audio conversion failed: ");
}

Result<std::vector<VideoFrame>> FfmpegRunner::extract_frames(const fs::path& video, double fps) const {
  TRY_STATUS(check_input(video));
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return AppError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")", ec.value());
  std::string templ = (tmp / ".tmpXXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return AppError::io_errno("", errno);
  DirRemover remover{templ};
  fs::path dir = templ;

  // Each frame is the one on screen at the start of its interval, the
  // moment its timestamp names: the filter's default takes the one nearest
  // the interval's middle, half an interval later. The intervals count from
  // 0 even where the first frame comes a little later (a sound track that
  // starts first): the first interval then shows that frame.
  auto out = run({"-i", path_arg(video), "-vf", "fps=" + format_fps(fps) + ":start_time=0:round=up", "-q:v", "2",
                  escape_pattern(path_arg(dir)) + "/frame_%05d.jpg"},
                 limits_.job_base);
  if (!out.ok()) return AppError::ffmpeg("Failed to extract frames: " + out.error().message());
  if (out->timed_out) return AppError::ffmpeg("Frame extraction failed: " + timed_out_text(*out));
  if (!out->success()) return AppError::ffmpeg("Frame extraction failed: " + stderr_text(*out));

  std::vector<VideoFrame> frames;
  const double step = 1.0 / fps;
  for (std::size_t i = 1;; ++i) {
    fs::path file = dir / fmt::format("frame_{:05}.jpg", i);
    if (!fs::exists(file, ec) || ec) break;
    auto bytes = read_file(file);
    if (!bytes.ok()) return std::move(bytes).error();
    frames.push_back(VideoFrame{std::move(bytes).value(), static_cast<double>(i - 1) * step});
  }
  return frames;
}

}  // namespace tessaryn::ingestion
