// Reading numbers out of pattern groups.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaryn::ingestion {

// A regex digit group read as a double the way a float parser would: a text
// that is not a plain decimal number gives 0, one too large gives infinity.
double parse_group_f64(std::string_view group);

}  // namespace tessaryn::ingestion
