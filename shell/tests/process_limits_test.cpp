// The process's descriptor limit: the soft limit goes up to the hard one.
#include "shell/process_limits.h"

#include <sys/resource.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace ulvox {
namespace {

TEST(ProcessLimitsTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_NE(saved.rlim_max, RLIM_INFINITY);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(raiseOpenFileLimit(), static_cast<long>(saved.rlim_max));
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace ulvox
