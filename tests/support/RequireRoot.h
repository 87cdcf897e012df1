#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

// Skips the running test (or, in SetUp, the fixture's test) with a message saying why, when the
// test process is not root: what it checks (root-owned files, other users, the blessing) cannot
// happen otherwise, and it must not pass without having run.
#define ZANDREL_REQUIRE_ROOT(what)                                                                           \
    if (geteuid() != 0)                                                                                      \
    GTEST_SKIP() << "needs root (" << what << "); this test process is not root"
