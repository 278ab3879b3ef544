// main() of the programs that ctest runs as one test: a run in which nothing
// failed but a case skipped (a tool of the machine is missing) ends with the
// skip code, so ctest shows it as skipped rather than passed.
#include <gtest/gtest.h>

#include "support/skip_code.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (rc == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return tessaryn_test::kSkipExitCode;
  return rc;
}
