// Helper process of the FFmpeg tests: probes the duration of argv[1] with the
// default limits, so a test can kill it while FFmpeg runs.
#include <cstdio>

#include "ingestion/media/ffmpeg.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto d = tessaryn::ingestion::FfmpegRunner("ffmpeg").get_video_duration(argv[1]);
  std::puts(d.ok() ? "done" : d.error().to_string().c_str());
  return d.ok() ? 0 : 1;
}
