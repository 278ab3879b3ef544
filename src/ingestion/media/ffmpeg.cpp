#include "ingestion/media/ffmpeg.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "ingestion/media/media_pattern.h"
#include "util/misc.h"
#include "util/text.h"
#include "util/regex.h"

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

// Removes a whole directory when it goes out of scope; failures are ignored.
struct DirRemover {
  fs::path dir;
  ~DirRemover() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return AppError::io_errno("", errno);
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return AppError::io_errno("", errno);
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts with default signal handling and nothing blocked, whatever
  // the libraries of this process have set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return AppError::io_errno("", rc);

  // Both pipes are drained together so that a child filling one of them never
  // waits on us while we wait on the other.
  ProcessOutput result;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int open_count = 2;
  char buf[1 << 16];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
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

Result<double> FfmpegRunner::get_video_duration(const fs::path& video) const {
  TRY_STATUS(check_input(video));
  auto out = run_process(ffmpeg_path_, {"-i", path_arg(video), "-hide_banner", "-f", "null", "-"});
  if (!out.ok()) return AppError::ffmpeg("Failed to run ffmpeg: " + out.error().message());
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
  fs::path output = tmp / (std::string(prefix) + uuid_v4() + ".mp3");

  std::vector<std::string> args = {"-i", path_arg(input)};
  if (drop_video) args.emplace_back("-vn");
  for (const char* a : {"-acodec", "libmp3lame", "-ac", "1", "-ar", "16000", "-y"}) args.emplace_back(a);
  args.push_back(path_arg(output));

  auto out = run_process(ffmpeg_path_, args);
  if (!out.ok() || !out->success()) {
    // A half-written file of the user's audio must not stay behind.
    fs::remove(output, ec);
    if (!out.ok()) return AppError::ffmpeg(std::string(start_text) + out.error().message());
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

  auto out = run_process(ffmpeg_path_, {"-i", path_arg(video), "-vf", "fps=" + format_fps(fps), "-q:v", "2",
                                        path_arg(dir / "frame_%05d.jpg")});
  if (!out.ok()) return AppError::ffmpeg("Failed to extract frames: " + out.error().message());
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
