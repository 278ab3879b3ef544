// Helpers of the media extraction tests: private temporary folders, scoped
// environment variables, a recording stand-in for ffmpeg and real fixtures
// made with FFmpeg's own sources and espeak-ng.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ingestion/media/ffmpeg.h"
#include "support/socket_dir.h"
#include "support/temp_dir.h"

namespace tessaryn::testing {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Names of the entries of a directory, sorted.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program named ffmpeg that writes its arguments, one a line, to
// $FAKE_FFMPEG_LOG, creates the frame files listed in $FAKE_FFMPEG_FRAMES (or
// the MP3 it was asked for), prints $FAKE_FFMPEG_STDERR on standard error
// (1 MiB on each pipe when $FAKE_FFMPEG_CHATTY is set), runs
// `sleep $FAKE_FFMPEG_SLEEP` when that is set, and exits with $FAKE_FFMPEG_EXIT.
inline fs::path write_fake_ffmpeg(const fs::path& dir) {
  fs::path p = dir / "ffmpeg";
  write_file(p, R"SH(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_FFMPEG_LOG"
last=""
for a in "$@"; do last="$a"; done
case "$last" in
  *frame_%05d.jpg)
    d=$(dirname "$last")
    for i in $FAKE_FFMPEG_FRAMES; do printf 'jpeg%s' "$i" > "$d/$(printf 'frame_%05d.jpg' "$i")"; done ;;
  *.mp3) printf 'ID3' > "$last" ;;
esac
if [ -n "$FAKE_FFMPEG_CHATTY" ]; then
  head -c 1048576 /dev/zero | tr '\000' 'o'
  head -c 1048576 /dev/zero | tr '\000' 'e' >&2
fi
printf '%s' "$FAKE_FFMPEG_STDERR" >&2
if [ -n "$FAKE_FFMPEG_SLEEP" ]; then sleep "$FAKE_FFMPEG_SLEEP"; fi
exit ${FAKE_FFMPEG_EXIT:-0}
)SH");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Lines of the fake's argument log.
inline std::vector<std::string> logged_args(const fs::path& log) {
  std::vector<std::string> args;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

// Runs the real ffmpeg with a fixed argument list; fails the test on error.
inline void make_fixture(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = ingestion::run_process("ffmpeg", full);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->exit_code, 0) << out->stderr_bytes;
}

// A test video with a sine tone: `seconds` long, 10 frames per second.
inline void make_video(const fs::path& out, int seconds, bool with_audio = true) {
  std::string d = std::to_string(seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=duration=" + d + ":size=96x64:rate=10"};
  if (with_audio) {
    for (std::string a : {"-f", "lavfi", "-i"}) args.push_back(a);
    args.push_back("sine=frequency=440:duration=" + d);
  }
  for (std::string a : {"-c:v", "mpeg4"}) args.push_back(a);
  if (with_audio) {
    for (std::string a : {"-c:a", "aac"}) args.push_back(a);
  }
  args.push_back(out.string());
  make_fixture(args);
}

// Spoken `text` as a WAV file from espeak-ng. Its sound library may leave a
// "pulse-*" folder in the temporary folder (when no XDG_RUNTIME_DIR is set,
// as on a fresh machine), so it runs with folders of its own, never in the
// folder a test checks.
inline void make_speech(const fs::path& out, const std::string& text) {
  fs::path own = out.parent_path() / ("espeak-" + out.stem().string());
  fs::create_directories(own);
  const SocketDir runtime("tessaryn-espeak");
  ScopedEnv tmp("TMPDIR", own.string());
  ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().string());
  auto made = ingestion::run_process("espeak-ng", {"-w", out.string(), text});
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  ASSERT_EQ(made->exit_code, 0) << made->stderr_bytes;
}

// An HLS live playlist that names itself as its only segment: FFmpeg waits
// for it to grow, for ever. Saved under a media file's name (live.mp4).
inline void make_live_playlist(const fs::path& out) {
  write_file(out, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" +
                      out.filename().string() + "\n");
}

// Ids of the running processes whose command line holds `needle`.
inline std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(e.path() / "cmdline");
    std::string stat = read_text(e.path() / "stat");
    // A zombie has ended already.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    if (cmdline.find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// The same once those processes are gone: a killed process leaves /proc a
// moment after the signal, later still on a busy machine.
inline std::vector<pid_t> processes_left_with(const std::string& needle,
                                              std::chrono::seconds patience = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto found = processes_with(needle);
  while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = processes_with(needle);
  }
  return found;
}

// Channels and sample rate of an audio file as ffprobe reports them, e.g. "1 16000".
inline std::string audio_layout(const fs::path& file) {
  auto out = ingestion::run_process(
      "ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channels,sample_rate,codec_name",
                  "-of", "default=noprint_wrappers=1:nokey=1", file.string()});
  if (!out.ok()) return out.error().to_string();
  return out->stdout_bytes;
}

}  // namespace tessaryn::testing
