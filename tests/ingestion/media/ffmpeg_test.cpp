#include "ingestion/media/ffmpeg.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "ingestion/media/media_extractor.h"
#include "media_test_util.h"
#include "util/log.h"

namespace tessaryn::ingestion {
namespace {

using namespace tessaryn::testing;

// The error text of a result, or "ok".
template <typename R>
std::string error_text(const R& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(FfmpegDuration, ReadsTheFirstDurationLine) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"Input #0, mov,mp4\n  Duration: 00:01:05.50, start: 0.000000, bitrate: 5 kb/s\n", 65.5},
      {"  Duration: 01:00:00, start", 3600.0},
      {"Duration: 1:2:3.", 3723.0},
      {"Duration: 00:00:00.00, start", 0.0},
      {"Duration: 00:00:01.5 then Duration: 00:00:09.00", 1.5},
      {"  Duration: N/A, start: 0.000000, bitrate: N/A", std::nullopt},
      {"duration: 00:00:05.00", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe Duration: 00:00:02.25", 2.25},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(FfmpegFps, ShortestDecimalWithoutExponent) {
  EXPECT_EQ(format_fps(0.2), "0.2");
  EXPECT_EQ(format_fps(1.0), "1");
  EXPECT_EQ(format_fps(0.5), "0.5");
  EXPECT_EQ(format_fps(30.0), "30");
  EXPECT_EQ(format_fps(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_fps(1e-7), "0.0000001");
  EXPECT_EQ(format_fps(1e21), "1000000000000000000000");
}

// Every test runs with a private temporary folder, so that nothing left
// behind escapes notice, and a recording stand-in for ffmpeg.
class FakeFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = write_fake_ffmpeg(tools_.path());
    log_ = tools_ / "args.log";
    env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_FFMPEG_LOG", log_.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_.path().string()));
    input_ = tools_ / "input.mp4";
    write_file(input_, "not really a video");
  }
  // Undone last first, so that a variable set twice gets its old value back.
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }
  void set(const char* name, const std::string& value) { env_.emplace_back(std::make_unique<ScopedEnv>(name, value)); }
  std::vector<std::string> args() const { return logged_args(log_); }

  TempDir tools_, tmp_;
  fs::path fake_, log_, input_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(FakeFfmpeg, ExactArgumentsOfEveryJob) {
  FfmpegRunner runner(fake_.string());
  const std::string in = input_.string();
  const std::string tmp = tmp_.path().string();

  set("FAKE_FFMPEG_STDERR", "  Duration: 00:00:12.00, start: 0.0\n");
  ASSERT_TRUE(runner.get_video_duration(input_).ok());
  // Every run reads plain files only.
  const std::vector<std::string> plain = {"-protocol_whitelist", "file"};
  auto with_plain = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), plain.begin(), plain.end());
    return rest;
  };
  EXPECT_EQ(args(), with_plain({"-i", in, "-hide_banner", "-f", "null", "-"}));

  auto audio = runner.extract_audio(input_);
  ASSERT_TRUE(audio.ok()) << audio.error().to_string();
  auto a = args();
  ASSERT_EQ(a.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end() - 1),
            with_plain({"-i", in, "-vn", "-acodec", "libmp3lame", "-ac", "1", "-ar", "16000", "-y"}));
  EXPECT_EQ(a.back(), audio->string());
  std::string name = audio->filename().string();
  // In a folder of its own that only we can enter.
  EXPECT_EQ(audio->parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(audio->parent_path().filename().string().rfind("tessaryn-audio-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(audio->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(name.substr(0, 15), "tessaryn_audio_");
  EXPECT_EQ(name.size(), 15u + 36u + 4u);
  EXPECT_EQ(name.substr(name.size() - 4), ".mp3");

  auto mono = runner.convert_to_mono(input_);
  ASSERT_TRUE(mono.ok()) << mono.error().to_string();
  a = args();
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end() - 1),
            with_plain({"-i", in, "-acodec", "libmp3lame", "-ac", "1", "-ar", "16000", "-y"}));
  EXPECT_EQ(a.back(), mono->string());
  EXPECT_EQ(mono->parent_path().filename().string().rfind("tessaryn-audio-", 0), 0u);
  EXPECT_NE(mono->parent_path(), audio->parent_path());
  EXPECT_EQ(mono->filename().string().substr(0, 14), "tessaryn_mono_");
  EXPECT_NE(mono->filename(), audio->filename());

  ASSERT_TRUE(runner.extract_frames(input_, 0.2).ok());
  a = args();
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end() - 1),
            with_plain({"-i", in, "-vf", "fps=0.2:start_time=0:round=up", "-q:v", "2"}));
  fs::path pattern = a.back();
  EXPECT_EQ(pattern.filename(), "frame_%05d.jpg");
  EXPECT_EQ(pattern.parent_path().parent_path(), tmp_.path());
  std::string dir = pattern.parent_path().filename().string();
  EXPECT_EQ(dir.size(), 10u);
  EXPECT_EQ(dir.substr(0, 4), ".tmp");

  ASSERT_TRUE(runner.extract_frames(input_, 1.0).ok());
  EXPECT_EQ(args()[5], "fps=1:start_time=0:round=up");
}

TEST_F(FakeFfmpeg, RelativeInputPathIsMadeAbsolute) {
  FfmpegRunner runner(fake_.string());
  fs::path old = fs::current_path();
  fs::current_path(tools_.path());
  set("FAKE_FFMPEG_STDERR", "Duration: 00:00:01.00");
  auto d = runner.get_video_duration("input.mp4");
  fs::current_path(old);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(args()[3], input_.string());
}

TEST_F(FakeFfmpeg, FoundOnPathWhenNothingIsBesideTheProgram) {
  set("PATH", tools_.path().string() + ":/usr/bin:/bin");
  FfmpegRunner runner;
  EXPECT_EQ(runner.ffmpeg_path(), "ffmpeg");
  set("FAKE_FFMPEG_STDERR", "Duration: 00:00:03.00");
  auto d = runner.get_video_duration(input_);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_DOUBLE_EQ(*d, 3.0);
}

TEST_F(FakeFfmpeg, DurationIsReadWhateverTheExitCode) {
  FfmpegRunner runner(fake_.string());
  set("FAKE_FFMPEG_EXIT", "1");
  set("FAKE_FFMPEG_STDERR", "Input #0\n  Duration: 00:01:05.50, start: 0\nOutput #0: error\n");
  auto d = runner.get_video_duration(input_);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_DOUBLE_EQ(*d, 65.5);

  set("FAKE_FFMPEG_STDERR", "  Duration: N/A, bitrate: N/A\n");
  d = runner.get_video_duration(input_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().to_string(), "FFmpeg error: Could not parse video duration");
}

TEST_F(FakeFfmpeg, FailedEncodingQuotesStderrWholeAndLeavesNoFile) {
  FfmpegRunner runner(fake_.string());
  set("FAKE_FFMPEG_EXIT", "1");
  const std::string err = "Output file #0 does not contain any stream\n\xff end";
  set("FAKE_FFMPEG_STDERR", err);
  auto audio = runner.extract_audio(input_);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().kind(), ErrorKind::FFmpeg);
  EXPECT_EQ(audio.error().to_string(),
            "FFmpeg error: Audio extraction failed: Output file #0 does not contain any stream\n\xEF\xBF\xBD end");
  auto mono = runner.convert_to_mono(input_);
  ASSERT_FALSE(mono.ok());
  EXPECT_EQ(mono.error().message().substr(0, 26), "Audio conversion failed: O");
  auto frames = runner.extract_frames(input_, 0.2);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.error().message().substr(0, 25), "Frame extraction failed: ");
  // The fake wrote each MP3 before failing: none of them, nor the frame folder, stays.
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(FakeFfmpeg, ChattyChildDoesNotBlockAndStderrIsNotShortened) {
  FfmpegRunner runner(fake_.string());
  set("FAKE_FFMPEG_CHATTY", "1");
  set("FAKE_FFMPEG_EXIT", "3");
  auto mono = runner.convert_to_mono(input_);
  ASSERT_FALSE(mono.ok());
  const std::string prefix = "Audio conversion failed: ";
  EXPECT_EQ(mono.error().message().size(), prefix.size() + 1048576u);

  auto out = run_process(fake_.string(), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_bytes.size(), 1048576u);
  EXPECT_EQ(out->stderr_bytes.size(), 1048576u);
}

TEST_F(FakeFfmpeg, ChildReadsEndOfFileOnStdin) {
  auto out = run_process("/bin/sh", {"-c", "cat; echo done"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_bytes, "done\n");
  EXPECT_EQ(out->exit_code, 0);
}

TEST_F(FakeFfmpeg, MissingProgramGivesEveryJobsStartFailure) {
  const std::string os = "No such file or directory (os error 2)";
  for (const std::string& program : {std::string("/nonexistent/ffmpeg"), std::string("ffmpeg")}) {
    set("PATH", "/nonexistent");
    FfmpegRunner runner(program);
    EXPECT_EQ(runner.get_video_duration(input_).error().to_string(), "FFmpeg error: Failed to run ffmpeg: " + os);
    EXPECT_EQ(runner.extract_audio(input_).error().to_string(), "FFmpeg error: Failed to extract audio: " + os);
    EXPECT_EQ(runner.convert_to_mono(input_).error().to_string(), "FFmpeg error: Failed to convert audio: " + os);
    EXPECT_EQ(runner.extract_frames(input_, 1).error().to_string(), "FFmpeg error: Failed to extract frames: " + os);
  }
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(FakeFfmpeg, FramesAreReadInOrderUntilTheFirstGap) {
  FfmpegRunner runner(fake_.string());
  set("FAKE_FFMPEG_FRAMES", "1 2 4");
  auto frames = runner.extract_frames(input_, 0.2);
  ASSERT_TRUE(frames.ok()) << frames.error().to_string();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].jpeg, "jpeg1");
  EXPECT_EQ((*frames)[1].jpeg, "jpeg2");
  EXPECT_DOUBLE_EQ((*frames)[0].timestamp, 0.0);
  EXPECT_DOUBLE_EQ((*frames)[1].timestamp, 5.0);

  set("FAKE_FFMPEG_FRAMES", "1 2 3");
  frames = runner.extract_frames(input_, 1.0);
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_DOUBLE_EQ((*frames)[2].timestamp, 2.0);

  set("FAKE_FFMPEG_FRAMES", "");
  frames = runner.extract_frames(input_, 1.0);
  ASSERT_TRUE(frames.ok());
  EXPECT_TRUE(frames->empty());
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(FakeFfmpeg, OnlyRegularFilesAreHandedToFfmpeg) {
  FfmpegRunner runner(fake_.string());
  ASSERT_EQ(::mkfifo((tools_ / "fifo").c_str(), 0600), 0);
  for (const fs::path& p : {tools_.path(), tools_ / "fifo"}) {
    auto d = runner.get_video_duration(p);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().to_string(), "IO error: Not a regular file: " + p.string());
    EXPECT_EQ(runner.extract_audio(p).error().kind(), ErrorKind::Io);
    EXPECT_EQ(runner.convert_to_mono(p).error().kind(), ErrorKind::Io);
    EXPECT_EQ(runner.extract_frames(p, 1).error().kind(), ErrorKind::Io);
  }
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(FakeFfmpeg, TemporaryNamesDifferBetweenRuns) {
  FfmpegRunner runner(fake_.string());
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) {
    auto p = runner.extract_audio(input_);
    ASSERT_TRUE(p.ok());
    names.insert(p->filename().string());
    TempAudioFileGuard guard(*p);
  }
  EXPECT_EQ(names.size(), 5u);
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// A "%" in the temporary folder's path reaches FFmpeg doubled, so that its
// image pattern numbers only the file names.
TEST_F(FakeFfmpeg, PercentInTheFolderIsEscapedInTheFramePattern) {
  TempDir odd("tmp%d-100%");
  ScopedEnv tmpdir("TMPDIR", odd.path().string());
  FfmpegRunner runner(fake_.string());
  ASSERT_TRUE(runner.extract_frames(input_, 1.0).ok());
  std::string pattern = args().back();
  std::string folder = odd.path().string();
  EXPECT_EQ(pattern.rfind("/frame_%05d.jpg"), pattern.size() - 15) << pattern;
  EXPECT_EQ(pattern.find("tmp%%d-100%%"), folder.size() - odd.path().filename().string().size()) << pattern;
}

// A run that does not end is cut off at its limit with its whole process
// group; the limit grows with the duration FFmpeg reports for the input.
TEST_F(FakeFfmpeg, TimeLimitEndsTheWholeGroup) {
  const std::string nap = "7200." + std::to_string(::getpid());  // only this test's sleep
  set("FAKE_FFMPEG_SLEEP", nap);
  FfmpegRunner runner(fake_.string(), FfmpegLimits{std::chrono::milliseconds(1500), std::chrono::seconds(1), 2.0});

  EXPECT_EQ(error_text(runner.get_video_duration(input_)),
            "FFmpeg error: Failed to run ffmpeg: timed out after 2 seconds");
  EXPECT_TRUE(processes_left_with(nap).empty());

  set("FAKE_FFMPEG_STDERR", "Input #0\n  Duration: 00:00:01.00, start: 0\n");
  EXPECT_EQ(error_text(runner.extract_audio(input_)),
            "FFmpeg error: Audio extraction failed: timed out after 3 seconds");
  EXPECT_EQ(error_text(runner.convert_to_mono(input_)),
            "FFmpeg error: Audio conversion failed: timed out after 3 seconds");
  EXPECT_EQ(error_text(runner.extract_frames(input_, 1.0)),
            "FFmpeg error: Frame extraction failed: timed out after 3 seconds");
  EXPECT_TRUE(processes_left_with(nap).empty());
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST(TempFileGuards, DeleteTheirFileAndWarnWhenItIsGone) {
  TempDir dir;
  log::Capture cap;
  log::set_filter(log::Filter::default_filter());
  {
    write_file(dir / "a.mp3", "x");
    write_file(dir / "m.mp3", "x");
    TempAudioFileGuard a(dir / "a.mp3");
    TempMonoFileGuard m(dir / "m.mp3");
  }
  EXPECT_TRUE(entries(dir.path()).empty());
  EXPECT_EQ(cap.text().find("Failed to clean up"), std::string::npos);
  {
    TempAudioFileGuard a(dir / "gone.mp3");
    TempMonoFileGuard m(dir / "gone2.mp3");
  }
  std::string text = cap.text();
  EXPECT_NE(text.find("Failed to clean up temp audio file " + (dir / "gone.mp3").string() +
                      ": No such file or directory (os error 2)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to clean up temp mono file " + (dir / "gone2.mp3").string() +
                      ": No such file or directory (os error 2)"),
            std::string::npos);
  EXPECT_NE(text.find("tessaryn_lib::ingestion::extractor"), std::string::npos);
}

// The real ffmpeg on fixtures made with its own test sources.
class RealFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override { env_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_.path().string()); }
  TempDir fixtures_, tmp_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(RealFfmpeg, DurationFramesAndSoundTrack) {
  fs::path video = fixtures_ / "clip.mp4";
  ASSERT_NO_FATAL_FAILURE(make_video(video, 12));
  FfmpegRunner runner("ffmpeg");

  auto d = runner.get_video_duration(video);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_NEAR(*d, 12.0, 0.1);

  auto frames = runner.extract_frames(video, 0.5);
  ASSERT_TRUE(frames.ok()) << frames.error().to_string();
  ASSERT_GE(frames->size(), 6u);
  ASSERT_LE(frames->size(), 7u);
  for (std::size_t i = 0; i < frames->size(); ++i) {
    EXPECT_DOUBLE_EQ((*frames)[i].timestamp, 2.0 * static_cast<double>(i));
    ASSERT_GE((*frames)[i].jpeg.size(), 3u);
    EXPECT_EQ((*frames)[i].jpeg.substr(0, 3), "\xFF\xD8\xFF");
  }

  auto audio = runner.extract_audio(video);
  ASSERT_TRUE(audio.ok()) << audio.error().to_string();
  {
    TempAudioFileGuard guard(*audio);
    EXPECT_EQ(audio_layout(*audio), "mp3\n16000\n1\n");
  }
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// A clock: second s of the video is grey level 16 + 12 s all over. Each
// frame shows the second its timestamp falls in, at intervals that divide
// the video evenly and that do not, and the last seconds are sampled.
TEST_F(RealFfmpeg, EachFrameShowsTheMomentOfItsTimestamp) {
  fs::path video = fixtures_ / "clock.mp4";
  ASSERT_NO_FATAL_FAILURE(make_fixture(
      {"-f", "lavfi", "-i", "color=black:size=32x32:rate=25:duration=16,format=gray,geq=lum='16+12*floor(T)'", "-c:v",
       "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p", video.string()}));
  FfmpegRunner runner("ffmpeg");
  auto second_shown = [&](const std::string& jpeg) {
    fs::path file = fixtures_ / "frame.jpg";
    write_file(file, jpeg);
    auto grey = ingestion::run_process("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", file.string(), "-vf",
                                                  "scale=1:1,format=gray", "-f", "rawvideo", "-"});
    if (!grey.ok() || grey->exit_code != 0 || grey->stdout_bytes.size() != 1) return -1;
    return static_cast<int>(std::lround((static_cast<unsigned char>(grey->stdout_bytes[0]) - 16) / 12.0));
  };
  const struct {
    double fps;
    std::size_t frames;
    int last_second;
  } cases[] = {{0.2, 4, 15}, {0.25, 4, 12}, {0.3, 5, 13}, {1, 16, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    auto frames = runner.extract_frames(video, c.fps);
    ASSERT_TRUE(frames.ok()) << frames.error().to_string();
    ASSERT_EQ(frames->size(), c.frames);
    for (const VideoFrame& f : *frames)
      EXPECT_EQ(second_shown(f.jpeg), static_cast<int>(std::floor(f.timestamp + 1e-9))) << "at " << f.timestamp;
    EXPECT_EQ(second_shown(frames->back().jpeg), c.last_second);
  }

  // A clip shorter than the interval whose picture starts a moment after its
  // sound (WebM with Opus): its one frame, at 0.
  fs::path clip = fixtures_ / "clip.webm";
  ASSERT_NO_FATAL_FAILURE(
      make_fixture({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=4", "-f", "lavfi", "-i",
                    "sine=frequency=330:duration=4", "-c:v", "libvpx", "-c:a", "libopus", "-shortest", clip.string()}));
  auto one = runner.extract_frames(clip, 0.2);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].timestamp, 0.0);
}

TEST_F(RealFfmpeg, StereoToneBecomesMonoMp3) {
  fs::path wav = fixtures_ / "tone.wav";
  ASSERT_NO_FATAL_FAILURE(
      make_fixture({"-f", "lavfi", "-i", "sine=frequency=300:duration=2:sample_rate=44100", "-ac", "2", wav.string()}));
  auto mono = FfmpegRunner("ffmpeg").convert_to_mono(wav);
  ASSERT_TRUE(mono.ok()) << mono.error().to_string();
  TempMonoFileGuard guard(*mono);
  EXPECT_EQ(audio_layout(*mono), "mp3\n16000\n1\n");
}

TEST_F(RealFfmpeg, VideoWithoutSoundTrackFailsWithFfmpegsMessage) {
  fs::path video = fixtures_ / "silent.mp4";
  ASSERT_NO_FATAL_FAILURE(make_video(video, 2, false));
  auto audio = FfmpegRunner("ffmpeg").extract_audio(video);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().message().rfind("Audio extraction failed: ", 0), 0u);
  EXPECT_NE(audio.error().message().find("does not contain any stream"), std::string::npos) << audio.error().message();
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(RealFfmpeg, UnreadableInputFailsConversionAndLeavesNothing) {
  fs::path bogus = fixtures_ / "bogus.mp3";
  write_file(bogus, "this is not audio at all");
  auto mono = FfmpegRunner("ffmpeg").convert_to_mono(bogus);
  ASSERT_FALSE(mono.ok());
  EXPECT_EQ(mono.error().message().rfind("Audio conversion failed: ", 0), 0u);
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// A live playlist saved as a media file never ends: every job is cut off at
// its limit with its own failure text, and nothing of it keeps running.
TEST_F(RealFfmpeg, LivePlaylistTimesOut) {
  fs::path video = fixtures_ / "live.mp4";
  fs::path audio = fixtures_ / "live.mp3";
  make_live_playlist(video);
  make_live_playlist(audio);
  FfmpegRunner runner("ffmpeg", FfmpegLimits{std::chrono::seconds(2), std::chrono::seconds(3), 2.0});

  EXPECT_EQ(error_text(runner.get_video_duration(video)),
            "FFmpeg error: Failed to run ffmpeg: timed out after 2 seconds");
  EXPECT_EQ(error_text(runner.convert_to_mono(audio)),
            "FFmpeg error: Audio conversion failed: timed out after 3 seconds");
  EXPECT_EQ(error_text(runner.extract_audio(video)),
            "FFmpeg error: Audio extraction failed: timed out after 3 seconds");
  EXPECT_TRUE(processes_with(fixtures_.path().string()).empty());
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// FFmpeg ends with the program: killed, it leaves no FFmpeg running on.
TEST_F(RealFfmpeg, FfmpegEndsWhenTheProgramIsKilled) {
  fs::path video = fixtures_ / "live.mp4";
  make_live_playlist(video);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(FFMPEG_CHILD, FFMPEG_CHILD, video.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<pid_t> ffmpeg;
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t p : processes_with(video.string()))
      if (p != child) ffmpeg.push_back(p);
    if (!ffmpeg.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg did not start";
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!processes_with(video.string()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto left = processes_with(video.string());
  EXPECT_TRUE(left.empty()) << "ffmpeg ran on after the program was killed";
  for (pid_t p : left) ::kill(p, SIGKILL);  // ours: started by the helper above
}

// A "%" in the temporary folder's path no longer breaks frame extraction.
TEST_F(RealFfmpeg, FramesFromATemporaryFolderWithPercent) {
  fs::path odd = tmp_ / "tmp%d";
  fs::create_directory(odd);
  ScopedEnv tmpdir("TMPDIR", odd.string());
  fs::path video = fixtures_ / "clip.mp4";
  ASSERT_NO_FATAL_FAILURE(make_video(video, 12, false));
  auto frames = FfmpegRunner("ffmpeg").extract_frames(video, 1.0);
  ASSERT_TRUE(frames.ok()) << frames.error().to_string();
  EXPECT_EQ(frames->size(), 12u);
  EXPECT_TRUE(entries(odd).empty());
}

}  // namespace
}  // namespace tessaryn::ingestion
