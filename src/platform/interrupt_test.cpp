#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace hoistr::platform {
namespace {

// Each case runs in a child process of its own: arming changes the reaction of
// the whole process to these signals.
class InterruptNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The requests come before the wait, as when a signal lands while the watcher is
// still starting. More of them than a pipe holds must not block the handler,
// which would hang the thread the signal landed on.
TEST_F(InterruptNotificationTest, EveryRequestSignalWakesTheWaitAndAFloodNeverBlocks) {
  struct Case {
    int signal;
    int times;
  } cases[] = {{SIGINT, 1}, {SIGTERM, 1}, {SIGHUP, 1}, {SIGINT, 2 * 65536}};  // 64 KiB fill a pipe
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << strsignal(c.signal) << " x" << c.times);
    EXPECT_EXIT(
        {
          // A handler stuck on a full pipe hangs the child; SIGALRM turns that
          // into a failure long after any working build has finished.
          ::alarm(60);
          InterruptNotification notification;
          notification.arm();
          for (int i = 0; i < c.times; ++i) ::raise(c.signal);
          notification.wait();
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace hoistr::platform
