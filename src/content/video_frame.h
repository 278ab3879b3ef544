// One key frame of a video: what the FFmpeg runner extracts and the model
// client's frame analysis sends.
#pragma once

#include <string>

namespace tessaryn {

struct VideoFrame {
  std::string jpeg;        // the JPEG file exactly as FFmpeg wrote it
  double timestamp = 0.0;  // seconds from the start of the video

  bool operator==(const VideoFrame&) const = default;
};

}  // namespace tessaryn
