// Whether the store refused an operation for now or for good, and how long
// a road that waits a passing refusal out pauses between its tries. Every
// road that meets a refusal of the store asks here.
#pragma once

#include <algorithm>
#include <chrono>

#include "error/app_error.h"

namespace tessaryn {

// True for a refusal that passes by itself: another program holding the
// write lock past the store's wait (busy, locked) or a full disk (full).
// Everything else lasts: a store that cannot be written (a read-only file,
// medium or owner, which the connection keeps for its life, and a store file
// replaced under the program), a damaged file (corrupt, not a database), a
// failed constraint, an I/O error, a store that a failed reset left
// unavailable, and every error of another kind.
bool is_passing_refusal(const AppError& error);

// True for the refusal of a store that takes no writes at all: read-only
// (its file, folder, medium or owner refuses writes, which the connection
// keeps for its life) or its file removed or replaced under the program.
// The same write meets it again until the store is opened again, so nothing
// waits for it; the store tells the page (Database::write_refusal).
bool is_unwritable_store(const AppError& error);

// Pauses before a write the store refused for now is tried again: the
// first, doubled at each refusal up to the longest. The store itself waits
// 5 s on a lock at every try.
inline constexpr std::chrono::milliseconds kStatusRetryPause{1000};
inline constexpr std::chrono::milliseconds kStatusRetryLongestPause{60000};

// The pause after `pause` at the next refusal: doubled, up to the longest
// (or up to `first`, when a shortened first pause is the longer).
inline std::chrono::milliseconds next_retry_pause(std::chrono::milliseconds pause, std::chrono::milliseconds first) {
  return std::min(pause * 2, std::max(first, kStatusRetryLongestPause));
}

}  // namespace tessaryn
