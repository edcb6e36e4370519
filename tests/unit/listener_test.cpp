// The live-connection counter behind "Number of client connections reaches %d".
#include "listener.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ConnCounter, LogsEachHundredOnceAndNeverAgainOnTheWayBack) {
  ConnCounter c;
  std::vector<std::int64_t> logged;
  auto up = [&](int n) {
    for (int i = 0; i < n; ++i)
      if (std::int64_t r = c.increment()) logged.push_back(r);
  };
  up(99);
  EXPECT_TRUE(logged.empty());
  up(1);  // the 100th
  EXPECT_EQ(logged, (std::vector<std::int64_t>{100}));
  up(1);  // the 101st writes nothing
  EXPECT_EQ(logged.size(), 1u);
  for (int i = 0; i < 51; ++i) c.decrement();
  up(51);  // back at 101: 100 is not logged again
  EXPECT_EQ(logged.size(), 1u);
  up(99);  // the 200th
  EXPECT_EQ(logged, (std::vector<std::int64_t>{100, 200}));
  EXPECT_EQ(c.count(), 200);
}

// Concurrent handlers coming and going: every threshold is reported exactly once.
TEST(ConnCounter, ThresholdsOnceUnderConcurrency) {
  ConnCounter c;
  std::mutex mu;
  std::map<std::int64_t, int> reports;
  auto note = [&](std::int64_t r) {
    if (r == 0) return;
    std::lock_guard lock(mu);
    ++reports[r];
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {  // net one more live handler per round
        note(c.increment());
        c.decrement();
        note(c.increment());
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.count(), 8000);
  ASSERT_EQ(reports.size(), 80u);  // 100, 200, ..., 8000
  for (const auto& [threshold, times] : reports) {
    EXPECT_EQ(threshold % 100, 0);
    EXPECT_EQ(times, 1) << threshold;
  }
}

}  // namespace
