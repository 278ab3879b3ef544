// Video, audio and image extraction against the fake model service, with the
// real ffmpeg and fixtures it makes from its own sources and espeak-ng.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "ingestion/media/audio_extractor.h"
#include "ingestion/media/image_extractor.h"
#include "ingestion/media/video_extractor.h"
#include "media_test_util.h"
#include "support/fake_gemini.h"
#include "util/base64.h"
#include "util/log.h"

namespace tessaryn::ingestion {
namespace {

using namespace tessaryn::testing;
using nlohmann::json;

// Virtual time: sleeps return at once and are recorded.
class ManualClock final : public runtime::Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void sleep_for(duration d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    t_ += d;
  }
  std::vector<long long> sleeps_ms() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  time_point t_ = std::chrono::steady_clock::now();
  std::vector<long long> sleeps_;
};

// What one generateContent request carried.
struct Sent {
  json body;
  std::vector<std::string> texts;  // text parts in order
  std::vector<std::string> mimes;  // inline-data MIME types in order
  std::vector<std::string> data;   // inline-data Base64 in order
  bool is_transcription() const { return !mimes.empty() && mimes.front() == "audio/mp3"; }
};

Sent sent(const RecordedRequest& r) {
  Sent s;
  s.body = json::parse(r.body);
  for (const auto& p : s.body["contents"][0]["parts"]) {
    if (p.contains("text")) s.texts.push_back(p["text"]);
    if (p.contains("inline_data")) {
      s.mimes.push_back(p["inline_data"]["mimeType"]);
      s.data.push_back(p["inline_data"]["data"]);
    }
  }
  return s;
}

std::string segments_json(std::vector<std::tuple<double, double, std::string>> segs) {
  json arr = json::array();
  for (auto& [s, e, d] : segs)
    arr.push_back({{"start_time", s}, {"end_time", e}, {"description", d}, {"topics", {"t"}}});
  return json{{"segments", arr}}.dump();
}

ScriptedResponse raw(json body) { return ScriptedResponse::json(body.dump()); }

class MediaExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_env_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_.path().string());
    clock_ = std::make_shared<ManualClock>();
    llm::LlmClientOptions o;
    o.generation_timeout = std::chrono::milliseconds(5000);
    o.clock = clock_;
    client_ = std::make_unique<llm::LlmClient>("media-test-key", o);
  }
  std::vector<Sent> generation_requests() const {
    std::vector<Sent> out;
    for (const auto& r : fake_.requests("generateContent")) out.push_back(sent(r));
    return out;
  }
  // Answers frame analyses with `analysis(request)` and transcriptions with `transcript`.
  void serve(std::function<ScriptedResponse(const Sent&)> analysis, ScriptedResponse transcript) {
    fake_.set_handler("generateContent", [=](const RecordedRequest& r) {
      Sent s = sent(r);
      return s.is_transcription() ? transcript : analysis(s);
    });
  }

  FakeGemini fake_;
  ScopedBaseUrl url_{fake_.base_url()};
  TempDir fixtures_, tmp_;
  std::unique_ptr<ScopedEnv> tmp_env_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<llm::LlmClient> client_;
};

// Frame times named by the "Frame at {:.1}s:" labels of an analysis request.
std::vector<std::string> frame_labels(const Sent& s) {
  std::vector<std::string> labels;
  for (const auto& t : s.texts) {
    if (t.rfind("Frame at ", 0) == 0) labels.push_back(t);
  }
  return labels;
}

// ---------------------------------------------------------------- video

TEST_F(MediaExtraction, VideoWindowsFramesAndTranscript) {
  fs::path video = fixtures_ / "talk.mp4";
  ASSERT_NO_FATAL_FAILURE(make_video(video, 12));
  Settings settings;
  settings.keyframe_interval = 1.0;  // frames at 0, 1, ..., 11 s
  settings.video_segment_duration = 5;
  serve(
      [](const Sent& s) {
        // The model reads the frames on the video's own time line.
        const auto& labels = frame_labels(s);
        double first = std::stod(labels.front().substr(9));
        return ScriptedResponse::text(segments_json({{first, first + 1, "scene at " + labels.front()}}));
      },
      ScriptedResponse::text("[00:00] hello there\n"));

  auto got = extract_video(video, *client_, settings);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->is_segments());

  auto reqs = generation_requests();
  ASSERT_EQ(reqs.size(), 4u);
  using L = std::vector<std::string>;
  EXPECT_EQ(frame_labels(reqs[0]),
            (L{"Frame at 0.0s:", "Frame at 1.0s:", "Frame at 2.0s:", "Frame at 3.0s:", "Frame at 4.0s:"}));
  EXPECT_EQ(frame_labels(reqs[1]),
            (L{"Frame at 5.0s:", "Frame at 6.0s:", "Frame at 7.0s:", "Frame at 8.0s:", "Frame at 9.0s:"}));
  EXPECT_EQ(frame_labels(reqs[2]), (L{"Frame at 10.0s:", "Frame at 11.0s:"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].body["generation_config"], json({{"response_mime_type", "application/json"}}));
    EXPECT_NE(reqs[i].texts[0].find("Video path: " + video.string() + "\n"), std::string::npos);
    for (const auto& m : reqs[i].mimes) EXPECT_EQ(m, "image/jpeg");
    auto jpeg = base64_decode(reqs[i].data.front());
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
  }
  EXPECT_NE(reqs[2].texts[0].find("Total frames: 2\nFirst frame timestamp: 10.0s\nLast frame timestamp: 11.0s"),
            std::string::npos);
  ASSERT_TRUE(reqs[3].is_transcription());
  auto mp3 = base64_decode(reqs[3].data.front());
  ASSERT_TRUE(mp3 && mp3->size() > 100);

  const auto& segs = got->segments();
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0], (VideoSegment{0, 1, "scene at Frame at 0.0s:", {"t"}}));
  EXPECT_EQ(segs[1], (VideoSegment{5, 6, "scene at Frame at 5.0s:", {"t"}}));
  EXPECT_EQ(segs[2], (VideoSegment{10, 11, "scene at Frame at 10.0s:", {"t"}}));
  EXPECT_EQ(segs[3].description, "[00:00] hello there\n");  // as returned, not trimmed
  EXPECT_EQ(segs[3].topics, std::vector<std::string>{"transcript"});
  EXPECT_DOUBLE_EQ(segs[3].start_time, 0.0);
  EXPECT_NEAR(segs[3].end_time, 12.0, 0.1);
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(MediaExtraction, VideoFramesAreSampledAndWindowsWithoutFramesCostNothing) {
  fs::path video = fixtures_ / "long.mp4";
  ASSERT_NO_FATAL_FAILURE(make_video(video, 20));
  Settings settings;
  settings.keyframe_interval = 2.0;  // 40 frames in one window of 300 s
  serve(
      [](const Sent&) {
        return ScriptedResponse::text(segments_json({{0, 20, "all"}}));
      },
      ScriptedResponse::text(""));
  auto got = extract_video(video, *client_, settings);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  auto reqs = generation_requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto labels = frame_labels(reqs[0]);
  ASSERT_EQ(labels.size(), 20u);  // every second one of 40 frames
  EXPECT_EQ(labels[0], "Frame at 0.0s:");
  EXPECT_EQ(labels[1], "Frame at 1.0s:");
  EXPECT_EQ(labels[19], "Frame at 19.0s:");
  EXPECT_NE(reqs[0].texts[0].find("Total frames: 40\n"), std::string::npos);
  // Empty transcript: no transcript segment.
  EXPECT_EQ(got->segments(), (std::vector<VideoSegment>{{0, 20, "all", {"t"}}}));

  // One frame every 10 s with windows of 3 s: windows without a frame send nothing.
  fake_.reset();
  serve([](const Sent&) { return ScriptedResponse::text(segments_json({{0, 1, "x"}})); }, ScriptedResponse::text(""));
  settings.keyframe_interval = 0.1;
  settings.video_segment_duration = 3;
  got = extract_video(video, *client_, settings);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  reqs = generation_requests();
  ASSERT_EQ(reqs.size(), 3u);  // frames at 0 and 10 s, then the transcription
  EXPECT_EQ(frame_labels(reqs[0]), std::vector<std::string>{"Frame at 0.0s:"});
  EXPECT_EQ(frame_labels(reqs[1]), std::vector<std::string>{"Frame at 10.0s:"});
}

TEST_F(MediaExtraction, VideoFailures) {
  fs::path video = fixtures_ / "clip.mp4";
  ASSERT_NO_FATAL_FAILURE(make_video(video, 6));
  Settings settings;
  settings.keyframe_interval = 1.0;
  settings.video_segment_duration = 3;

  // A window length of 0 is refused before anything runs.
  settings.video_segment_duration = 0;
  auto got = extract_video(video, *client_, settings);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Configuration error: video_segment_duration must be at least 1 second");
  EXPECT_TRUE(fake_.requests().empty());
  settings.video_segment_duration = 3;

  // The second window's analysis fails: the whole extraction fails.
  fake_.push("generateContent", ScriptedResponse::text(segments_json({{0, 3, "first"}})));
  fake_.push("generateContent", ScriptedResponse::error(500, "backend down"));
  got = extract_video(video, *client_, settings);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string().rfind("LLM API error: API error 500", 0), 0u) << got.error().to_string();
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_TRUE(entries(tmp_.path()).empty());

  // Unparsable analyses and an empty transcript: nothing extracted.
  fake_.reset();
  serve([](const Sent&) { return ScriptedResponse::text("Here are the segments: {}"); }, ScriptedResponse::text(""));
  got = extract_video(video, *client_, settings);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Ingestion error: No content extracted from video");
  EXPECT_TRUE(entries(tmp_.path()).empty());

  // A failed transcription only leaves the transcript out; its MP3 is gone too.
  fake_.reset();
  serve(
      [](const Sent&) {
        return ScriptedResponse::text(segments_json({{0, 3, "seen"}}));
      },
      ScriptedResponse::error(403, "denied"));
  got = extract_video(video, *client_, settings);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->segments().size(), 2u);
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(MediaExtraction, VideoWithoutSoundTrackFailsAfterTheWindows) {
  fs::path video = fixtures_ / "silent.mp4";
  ASSERT_NO_FATAL_FAILURE(make_video(video, 4, false));
  Settings settings;
  settings.keyframe_interval = 1.0;
  serve(
      [](const Sent&) {
        return ScriptedResponse::text(segments_json({{0, 4, "colour bars"}}));
      },
      ScriptedResponse::text("never asked"));
  auto got = extract_video(video, *client_, settings);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::FFmpeg);
  EXPECT_EQ(got.error().message().rfind("Audio extraction failed: ", 0), 0u);
  EXPECT_EQ(generation_requests().size(), 1u);
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// Windows of long videos, with a stand-in ffmpeg that reports the duration
// and writes one frame file per `frames` entry.
TEST_F(MediaExtraction, VideoWindowsOfAStandInFfmpeg) {
  fs::path fake = write_fake_ffmpeg(fixtures_.path());
  ScopedEnv log_env("FAKE_FFMPEG_LOG", (fixtures_ / "args.log").string());
  fs::path video = fixtures_ / "lecture.mp4";
  write_file(video, "x");
  auto frames_up_to = [](int n) {
    std::string list;
    for (int i = 1; i <= n; ++i) list += std::to_string(i) + " ";
    return list;
  };
  struct Case {
    const char* duration;
    int frames;
    std::vector<std::string> firsts;  // first frame label of each analysis request
    std::vector<std::size_t> sent;    // images per request
    double transcript_end;
  };
  const Case cases[] = {
      // 12 minutes, defaults: windows 0-300, 300-600, 600-720 with 60, 60 and 24 frames.
      {"00:12:00.00", 144, {"Frame at 0.0s:", "Frame at 300.0s:", "Frame at 600.0s:"}, {20, 20, 24}, 720},
      // Exactly 300 s: one window; the frame at 300 s belongs to none.
      {"00:05:00.00", 61, {"Frame at 0.0s:"}, {20}, 300},
      // 0 s: frames but no window; only the transcript, 0 to 0.
      {"00:00:00.00", 3, {}, {}, 0},
  };
  for (const auto& c : cases) {
    fake_.reset();
    serve(
        [](const Sent& s) {
          const auto& labels = frame_labels(s);
          double first = std::stod(labels.front().substr(9));
          return ScriptedResponse::text(segments_json({{first, first + 5, std::to_string(labels.size())}}));
        },
        ScriptedResponse::text("[00:00] words"));
    ScopedEnv err("FAKE_FFMPEG_STDERR", std::string("  Duration: ") + c.duration + ", start: 0.000000\n");
    ScopedEnv frames("FAKE_FFMPEG_FRAMES", frames_up_to(c.frames));
    auto got = extract_video(video, *client_, Settings{}, FfmpegRunner(fake.string()));
    ASSERT_TRUE(got.ok()) << c.duration << ": " << got.error().to_string();
    auto reqs = generation_requests();
    ASSERT_EQ(reqs.size(), c.firsts.size() + 1) << c.duration;
    for (std::size_t i = 0; i < c.firsts.size(); ++i) {
      EXPECT_EQ(frame_labels(reqs[i]).front(), c.firsts[i]) << c.duration;
      EXPECT_EQ(reqs[i].mimes.size(), c.sent[i]) << c.duration;
    }
    EXPECT_TRUE(reqs.back().is_transcription());
    const auto& segs = got->segments();
    ASSERT_EQ(segs.size(), c.firsts.size() + 1);
    EXPECT_EQ(segs.back(), (VideoSegment{0, c.transcript_end, "[00:00] words", {"transcript"}})) << c.duration;
    EXPECT_TRUE(entries(tmp_.path()).empty());
  }
}

TEST_F(MediaExtraction, VideoFromAMissingProgram) {
  fs::path video = fixtures_ / "clip.mp4";
  write_file(video, "x");
  auto got = extract_video(video, *client_, Settings{}, FfmpegRunner("/nonexistent/ffmpeg"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "FFmpeg error: Failed to run ffmpeg: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- audio

TEST_F(MediaExtraction, SpokenAudioBecomesTranscriptSegments) {
  fs::path wav = fixtures_ / "speech.wav";
  ASSERT_NO_FATAL_FAILURE(make_speech(wav, "Hello world. This is a short recording."));
  fake_.push("generateContent", ScriptedResponse::text("[00:00] Hello world.\r\n[00:02] This is a short recording."));

  auto got = extract_audio_content(wav, *client_);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->segments(),
            (std::vector<VideoSegment>{{0, 2, "Hello world.", {}}, {2, 62, "This is a short recording.", {}}}));
  auto reqs = generation_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].mimes, std::vector<std::string>{"audio/mp3"});
  EXPECT_FALSE(reqs[0].body.contains("generation_config"));
  // What was sent is the 16 kHz mono MP3, not the input's own format.
  auto mp3 = base64_decode(reqs[0].data[0]);
  ASSERT_TRUE(mp3);
  write_file(fixtures_ / "sent.mp3", *mp3);
  EXPECT_EQ(audio_layout(fixtures_ / "sent.mp3"), "mp3\n16000\n1\n");
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

TEST_F(MediaExtraction, AudioOutcomes) {
  fs::path wav = fixtures_ / "tone.wav";
  ASSERT_NO_FATAL_FAILURE(make_fixture({"-f", "lavfi", "-i", "sine=frequency=500:duration=1", wav.string()}));

  // An empty transcript gives the one-text form with the empty text.
  fake_.push("generateContent", ScriptedResponse::text(""));
  auto got = extract_audio_content(wav, *client_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, ExtractedContent::from_text(""));

  // A failed transcription fails the document; the MP3 is removed.
  fake_.push("generateContent", ScriptedResponse::error(401, "bad key"));
  got = extract_audio_content(wav, *client_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Invalid API key");
  EXPECT_TRUE(entries(tmp_.path()).empty());

  // A file FFmpeg cannot read fails the conversion and leaves nothing.
  write_file(fixtures_ / "bad.mp3", "not audio");
  got = extract_audio_content(fixtures_ / "bad.mp3", *client_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("Audio conversion failed: ", 0), 0u);
  EXPECT_TRUE(entries(tmp_.path()).empty());

  // Only regular files are read.
  auto text = transcribe_audio_file(fixtures_.path(), *client_);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), ErrorKind::Io);
  EXPECT_EQ(fake_.requests().size(), 2u);
}

// A live stream dropped in as a media file fails its document with the
// job's own text instead of holding the one processing slot for ever.
TEST_F(MediaExtraction, LiveStreamsTimeOut) {
  fs::path audio = fixtures_ / "live.mp3";
  fs::path video = fixtures_ / "live.mp4";
  make_live_playlist(audio);
  make_live_playlist(video);
  const FfmpegRunner runner("ffmpeg", FfmpegLimits{std::chrono::seconds(1), std::chrono::seconds(1), 2.0});
  auto heard = extract_audio_content(audio, *client_, runner);
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error().to_string(), "FFmpeg error: Audio conversion failed: timed out after 1 second");
  auto seen = extract_video(video, *client_, Settings{}, runner);
  ASSERT_FALSE(seen.ok());
  EXPECT_EQ(seen.error().to_string(), "FFmpeg error: Failed to run ffmpeg: timed out after 1 second");
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(entries(tmp_.path()).empty());
}

// ---------------------------------------------------------------- images

TEST(ImageMime, FromTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"shot.png", "image/png"}, {"Scan.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},      {"a.GIF", "image/gif"},
      {"a.bmp", "image/bmp"},    {"a.webp", "image/webp"},   {"noextension", "image/jpeg"}, {"a.zzqx", "image/jpeg"},
      {"a.tiff", "image/tiff"},  {".png", "image/jpeg"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(image_mime_type(name), mime) << name;
}

json candidate(std::optional<std::string> text, std::optional<std::string> finish = "STOP") {
  json c = json::object();
  if (text) c["content"] = {{"role", "model"}, {"parts", {{{"text", *text}}}}};
  if (finish) c["finishReason"] = *finish;
  return c;
}

TEST_F(MediaExtraction, ImageRequestForm) {
  fs::path png = fixtures_ / "shot.png";
  ASSERT_NO_FATAL_FAILURE(make_fixture({"-f", "lavfi", "-i", "color=c=white:s=16x16", "-frames:v", "1", png.string()}));
  fake_.push("generateContent", ScriptedResponse::text("Invoice 42"));
  log::Capture cap;
  log::set_filter(log::Filter::default_filter());
  auto got = extract_image(png, *client_);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, ExtractedContent::from_text("Invoice 42"));

  auto reqs = fake_.requests("generateContent");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "gemini-2.0-flash");
  std::string bytes = read_text(png);
  json want = {{"contents",
                {{{"role", "user"},
                  {"parts",
                   {{{"text",
                      "Extract ALL text from this image. Output only the raw text, preserving formatting. If no text "
                      "is visible, output: [NO TEXT DETECTED]"}},
                    {{"inline_data", {{"mimeType", "image/png"}, {"data", base64_encode(bytes)}}}}}}}}},
               {"generation_config", {{"max_output_tokens", 16384}, {"temperature", 0.1}}}};
  EXPECT_EQ(json::parse(reqs[0].body), want);
  EXPECT_NE(reqs[0].body.find("\"temperature\":0.1}"), std::string::npos);

  std::string text = cap.text();
  EXPECT_NE(text.find("extract_image: path=" + png.string() + ", size=" + std::to_string(bytes.size()) +
                      " bytes, mime_type=image/png"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("analyze_image called: " + std::to_string(bytes.size()) + " bytes, mime_type=image/png"),
            std::string::npos);
  EXPECT_NE(text.find("OCR attempt 1/5 (gemini-2.0-flash): finish_reason=Some(\"STOP\"), has_content=true"),
            std::string::npos);
}

TEST_F(MediaExtraction, ImageAttemptsTable) {
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> answers;
    std::string want;  // the text, or the error's display text
    bool ok;
    std::size_t requests;
    std::vector<long long> sleeps;
    const char* log_line = nullptr;
  };
  const json empty_text = {{"candidates", {candidate("")}}};
  const std::vector<Case> cases = {
      {"first answer", {ScriptedResponse::text("hello")}, "hello", true, 1, {}},
      {"line break is not empty", {ScriptedResponse::text("\n")}, "\n", true, 1, {}},
      {"three empty then text",
       {raw(empty_text), raw(empty_text), raw(empty_text), ScriptedResponse::text("late")},
       "late",
       true,
       4,
       {1000, 2000, 4000},
       "OCR succeeded on attempt 4"},
      {"five empty",
       {raw(empty_text), raw(empty_text), raw(empty_text), raw(empty_text), raw(empty_text)},
       "LLM API error: OCR failed to extract text from image after multiple attempts",
       false,
       5,
       {1000, 2000, 4000, 8000},
       "Image OCR failed after 5 attempts (mime: image/png)"},
      {"block reason even with candidates",
       {raw({{"candidates", {candidate("text")}}, {"promptFeedback", {{"blockReason", "OTHER"}}}})},
       "LLM API error: Image blocked by safety filter: OTHER",
       false,
       1,
       {},
       "Image OCR blocked by API: OTHER"},
      {"empty with SAFETY",
       {raw({{"candidates", {candidate("", "SAFETY")}}})},
       "LLM API error: Image processing blocked: SAFETY",
       false,
       1,
       {},
       "OCR blocked with finish_reason: SAFETY"},
      {"empty with RECITATION",
       {raw({{"candidates", {candidate(std::nullopt, "RECITATION")}}})},
       "LLM API error: Image processing blocked: RECITATION",
       false,
       1,
       {}},
      {"text wins over SAFETY", {raw({{"candidates", {candidate("ok", "SAFETY")}}})}, "ok", true, 1, {}},
      {"other finish reasons retry",
       {raw({{"candidates", {candidate("", "MAX_TOKENS")}}}), raw({{"candidates", {candidate("", "safety")}}}),
        raw({{"candidates", {candidate(std::nullopt, std::nullopt)}}}), ScriptedResponse::text("x")},
       "x",
       true,
       4,
       {1000, 2000, 4000},
       "OCR: candidate exists but content is None"},
      {"no candidates",
       {raw(json::object()), ScriptedResponse::text("y")},
       "y",
       true,
       2,
       {1000},
       "OCR attempt 1/5 (gemini-2.0-flash): no candidates returned. prompt_feedback=None"},
      {"empty parts and inline first part",
       {raw({{"candidates", {{{"content", {{"role", "model"}, {"parts", json::array()}}}}}}}),
        raw({{"candidates",
              {{{"content",
                 {{"role", "model"}, {"parts", {{{"inline_data", {{"mimeType", "a/b"}, {"data", ""}}}}}}}}}}}}),
        ScriptedResponse::text("z")},
       "z",
       true,
       3,
       {1000, 2000},
       "OCR: first part is not text"},
      {"rate limited",
       {ScriptedResponse::error(429, "slow down")},
       "Rate limit exceeded: retry after 60 seconds",
       false,
       1,
       {}},
  };
  std::string png_bytes = "\x89PNG\r\n\x1a\n fake";
  for (const auto& c : cases) {
    fake_.reset();
    auto clock = std::make_shared<ManualClock>();
    llm::LlmClientOptions o;
    o.clock = clock;
    llm::LlmClient client("media-test-key", o);
    for (const auto& a : c.answers) fake_.push("generateContent", a);
    log::Capture cap;
    log::set_filter(log::Filter::default_filter());
    auto got = analyze_image(client, png_bytes, "image/png");
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(got.ok() ? *got : got.error().to_string(), c.want) << c.name;
    EXPECT_EQ(fake_.requests().size(), c.requests) << c.name;
    EXPECT_EQ(clock->sleeps_ms(), c.sleeps) << c.name;
    if (c.log_line) {
      EXPECT_NE(cap.text().find(c.log_line), std::string::npos) << c.name << "\n" << cap.text();
    }
    EXPECT_NE(cap.text().find("tessaryn_lib::llm::client"), std::string::npos);
  }
}

TEST_F(MediaExtraction, ImageTextAndNoTextMarker) {
  fs::path img = fixtures_ / "Scan.JPG";
  write_file(img, "\xFF\xD8\xFF not decoded here");
  const std::pair<std::string, std::string> cases[] = {
      {"[NO TEXT DETECTED]", "[Image with no detectable text]"},
      {"  [NO TEXT DETECTED] \n", "[Image with no detectable text]"},
      {"\n", "[Image with no detectable text]"},
      {"[no text detected]", "[no text detected]"},
      {"  Kept as returned \n", "  Kept as returned \n"},
  };
  for (const auto& [answer, want] : cases) {
    fake_.push("generateContent", ScriptedResponse::text(answer));
    auto got = extract_image(img, *client_);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->text(), want) << answer;
  }
  auto reqs = generation_requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].mimes, std::vector<std::string>{"image/jpeg"});
}

TEST_F(MediaExtraction, ImageFilesRefusedBeforeAnyRequest) {
  fs::path big = fixtures_ / "huge.png";
  {
    write_file(big, "");
    fs::resize_file(big, 524'288'001);  // sparse
  }
  auto got = extract_image(big, *client_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Ingestion error: File too large (500.0 MB). Maximum size is 500 MB.");

  got = extract_image(fixtures_ / "missing.png", *client_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "IO error: No such file or directory (os error 2)");

  got = extract_image(fixtures_.path(), *client_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);

  ASSERT_EQ(::mkfifo((fixtures_ / "pipe.png").c_str(), 0600), 0);
  got = extract_image(fixtures_ / "pipe.png", *client_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "IO error: Not a regular file: " + (fixtures_ / "pipe.png").string());
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace tessaryn::ingestion
