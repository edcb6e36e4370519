// The manager's pieces with state: the report ticker and the subscriber set.
#include <gtest/gtest.h>

#include "subscribers.h"
#include "ticker.h"

using namespace std::chrono_literals;

TEST(Ticker, KeepsOneMissedTickAndDropsTheRest) {
  const Ticker::Clock::time_point t0{};
  Ticker ticker(t0, 10s);
  EXPECT_EQ(ticker.take(t0), t0 + 10s);        // first tick one period after the start
  EXPECT_EQ(ticker.take(t0 + 10s), t0 + 20s);  // a quick cycle: the next one on time
  // A cycle that ran from 20 s to 35 s: the tick of 30 s waited, it comes at once...
  EXPECT_EQ(ticker.take(t0 + 35s), t0 + 35s);
  // ...and the next one is on the grid again, not made up.
  EXPECT_EQ(ticker.take(t0 + 35s), t0 + 40s);
  // A cycle from 40 s to 95 s: one tick (of 50 s) kept, 60..90 dropped.
  EXPECT_EQ(ticker.take(t0 + 95s), t0 + 95s);
  EXPECT_EQ(ticker.take(t0 + 96s), t0 + 100s);
  // Exactly on a tick: it is due at once, the next one a period later.
  EXPECT_EQ(ticker.take(t0 + 110s), t0 + 110s);
  EXPECT_EQ(ticker.take(t0 + 110s), t0 + 120s);
}

TEST(SubscriberSet, OneEntryPerAddressAndACap) {
  using ostrel::udp;
  const auto at = [](std::uint16_t port) {
    return udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  };
  SubscriberSet set;
  EXPECT_EQ(set.add(at(1)), SubscriberSet::Added::New);
  EXPECT_EQ(set.add(at(1)), SubscriberSet::Added::Known);
  // The same address seen through a dual-stack socket is the same subscriber.
  EXPECT_EQ(set.add(udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 1)),
            SubscriberSet::Added::Known);
  EXPECT_EQ(set.size(), 1u);

  for (std::uint16_t p = 2; p <= SubscriberSet::kMaxSubscribers; ++p)
    ASSERT_EQ(set.add(at(p)), SubscriberSet::Added::New);
  EXPECT_EQ(set.size(), SubscriberSet::kMaxSubscribers);
  EXPECT_EQ(set.add(at(5000)), SubscriberSet::Added::Full);
  EXPECT_EQ(set.add(at(7)), SubscriberSet::Added::Known);  // one already in keeps its place
  EXPECT_EQ(set.list().size(), SubscriberSet::kMaxSubscribers);

  EXPECT_TRUE(set.remove(at(7)));
  EXPECT_FALSE(set.remove(at(7)));
  EXPECT_EQ(set.add(at(5000)), SubscriberSet::Added::New);  // room again
}
