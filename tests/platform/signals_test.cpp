#include <gtest/gtest.h>

#include <signal.h>

#include "platform/signals.hpp"

namespace {

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(StopSignals, EachStopSignalIsSeenOnceAndTheMaskIsPutBack) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    {
      StopSignals s;
      ASSERT_EQ(open_stop_signals(s), 0);
      EXPECT_TRUE(blocked(sig));
      EXPECT_FALSE(stop_signal_arrived(s));
      raise(sig);
      EXPECT_TRUE(stop_signal_arrived(s));
      EXPECT_FALSE(stop_signal_arrived(s));
      raise(SIGPIPE);  // ignored while the record lives
      raise(SIGXFSZ);
      raise(sig);      // still pending when the record goes: taken, not delivered
    }
    EXPECT_FALSE(blocked(sig));
  }
}

}  // namespace
