#pragma once

namespace tessaryn_test {
// What a one-test program returns when a case skipped and none failed; its
// ctest entry carries the same number as SKIP_RETURN_CODE.
inline constexpr int kSkipExitCode = 77;
}  // namespace tessaryn_test
