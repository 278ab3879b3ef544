// One timed piece of audio or video content: what the model's media calls
// return and the chunker cuts.
#pragma once

#include <string>
#include <vector>

namespace tessaryn {

// One timed piece of audio or video content.
struct VideoSegment {
  double start_time = 0.0;  // seconds from the start
  double end_time = 0.0;    // seconds from the start
  std::string description;
  std::vector<std::string> topics;

  bool operator==(const VideoSegment&) const = default;
};

}  // namespace tessaryn
