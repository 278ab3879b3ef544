// The check at the top of every end-to-end test: only a machine without one
// of the session's tools skips, and says which; a program that did not start,
// or ended since, fails the test (a skip would count as a pass).
#pragma once

#include <gtest/gtest.h>

#include "e2e/harness.h"

#define E2E_REQUIRE_RUNNING(session)                                                                                  \
  do {                                                                                                                \
    if (!(session).missing_tool().empty()) GTEST_SKIP() << "this machine lacks a tool: " << (session).missing_tool(); \
    ASSERT_TRUE((session).failure().empty()) << (session).failure();                                                  \
    ASSERT_TRUE((session).app.running()) << "the program ended:\n" << e2e::read_text((session).app_log);              \
  } while (0)
