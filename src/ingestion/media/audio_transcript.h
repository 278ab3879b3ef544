// Cutting a "[MM:SS] text" transcript into timed segments.
#pragma once

#include <string_view>
#include <vector>

#include "content/extracted_content.h"

namespace tessaryn::ingestion {

// Each line's first "[M:S]" mark closes the text gathered before it as a
// segment ending at the mark's time; the text after the last mark becomes a
// segment of 60 s. Lines of a segment are joined with single spaces. Never
// fails; the times are not checked for order.
std::vector<VideoSegment> parse_transcript_segments(std::string_view transcript);

}  // namespace tessaryn::ingestion
