#include "foundation/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

namespace {

// A message whose timing fields the test sets directly, so that expiry is
// tested without spending seconds of processor time.
class TestMsg : public TbMsg {
 public:
  using TbMsg::TbMsg;
  using TbMsg::set_start;
  using TbMsg::set_timing_enabled;
  using TbMsg::start;

  // Pretends that processing started `seconds` of processor time ago.
  void StartedSecondsAgo(double seconds) {
    set_start(clock() - static_cast<clock_t>(seconds * CLOCKS_PER_SEC));
  }
};

// Spends at least `milliseconds` of processor time.
void BurnProcessorTime(int milliseconds) {
  const clock_t until = clock() + static_cast<clock_t>(milliseconds) * CLOCKS_PER_SEC / 1000;
  volatile unsigned long spin = 0;
  while (clock() < until) ++spin;
}

TEST(TbMsgTest, OrderIsByPriorityOnly) {
  struct Case {
    int left;
    int right;
    bool left_less;
    bool right_less;
  };
  const Case cases[] = {
      {1, 5, true, false},      {3, 3, false, false},       {-2, 1, true, false},
      {0, -1, false, true},     {INT_MIN, INT_MAX, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << " vs " << c.right);
    // Different expiry limits must not take part in the order.
    const TbMsg left(10, c.left);
    const TbMsg right(900, c.right);
    EXPECT_EQ(left < right, c.left_less);
    EXPECT_EQ(right < left, c.right_less);
  }
  EXPECT_FALSE(TbMsg() < TbMsg(1)) << "default priority is 0";
}

// Expired only when the whole seconds of processor time since the start are
// strictly more than the limit.
TEST(TbMsgTest, ExpiresAfterMoreWholeSecondsThanTheLimit) {
  struct Case {
    int expiry;  // -1: default constructor
    double seconds_ago;
    bool expired;
  };
  const Case cases[] = {
      {0, 0.0, false},    {0, 0.5, false},   {0, 0.95, false}, {0, 1.01, true},
      {0, 5.0, true},     {2, 2.9, false},   {2, 3.05, true},  {-1, 300.5, false},
      {-1, 301.05, true}, {-5, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "expiry " << c.expiry << " started " << c.seconds_ago
                                      << " s ago");
    TestMsg message = c.expiry == -1 ? TestMsg() : TestMsg(c.expiry);
    message.Process();
    message.StartedSecondsAgo(c.seconds_ago);
    EXPECT_EQ(message.IsExpired(), c.expired);
  }
}

TEST(TbMsgTest, ProcessTakesTheStartFromTheProcessorClock) {
  TestMsg message(0);
  message.set_start(0);
  const clock_t before = clock();
  message.Process();
  const clock_t after = clock();
  EXPECT_GE(message.start(), before);
  EXPECT_LE(message.start(), after);
  EXPECT_FALSE(message.IsExpired());
}

TEST(TbMsgTest, ProcessedMessageNeverExpiresNorRestarts) {
  TestMsg message(0);
  message.Process();
  message.EndProcess();
  message.StartedSecondsAgo(10000);
  EXPECT_FALSE(message.IsExpired());
  const clock_t start = message.start();
  message.Process();
  EXPECT_EQ(message.start(), start) << "Process after EndProcess takes no time";
}

TEST(TbMsgTest, ProcessTimeIsMeasuredAtEndProcess) {
  TestMsg message;
  message.Process();
  BurnProcessorTime(30);
  EXPECT_EQ(message.GetProcessTime(), 0) << "not processed yet";
  const clock_t before_end = clock();
  message.EndProcess();
  EXPECT_GE(message.GetProcessTime(), 30);
  EXPECT_LT(message.GetProcessTime(), 30000);
  EXPECT_GE(message.start(), before_end) << "the start is taken again";
}

TEST(TbMsgTest, ProcessTimeInMilliseconds) {
  struct Case {
    double seconds;
    int milliseconds;
  };
  // 3000 seconds is 3e9 ticks: the conversion must not overflow 32 bits.
  for (const Case& c : {Case{0.25, 250}, Case{2.5, 2500}, Case{3000.0, 3000000}}) {
    SCOPED_TRACE(c.seconds);
    TestMsg message;
    message.Process();
    message.StartedSecondsAgo(c.seconds);
    message.EndProcess();
    EXPECT_GE(message.GetProcessTime(), c.milliseconds);
    EXPECT_LT(message.GetProcessTime(), c.milliseconds + 50);
  }
}

// Time is processor time: a message waiting in an idle process does not age.
TEST(TbMsgTest, IdleWaitCostsNoProcessTime) {
  TestMsg message;
  message.Process();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  message.EndProcess();
  EXPECT_LT(message.GetProcessTime(), 150);
}

TEST(TbMsgTest, DisabledTimingTakesAndComparesNoTime) {
  TestMsg message(0);
  message.set_timing_enabled(false);
  message.set_start(12345);
  message.Process();
  EXPECT_EQ(message.start(), 12345);
  message.StartedSecondsAgo(10000);
  EXPECT_FALSE(message.IsExpired());
  const clock_t start = message.start();
  message.EndProcess();
  EXPECT_EQ(message.start(), start);
  EXPECT_EQ(message.GetProcessTime(), 0);
}

}  // namespace
