// Random identifiers.
#pragma once

#include <string>

namespace tessaryn {

// Random UUID v4, lowercase and hyphenated.
std::string uuid_v4();

}  // namespace tessaryn
