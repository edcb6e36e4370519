/*
 * Exercises the two limits on lookups: a capped count of tickets held at once, and a bounded table
 * of names that failed lately. A ticket gives its place back when it is destroyed or overwritten,
 * so the tests steer the count through object lifetimes. The failure table is handed its times, so
 * expiry is tested without sleeping.
 */
#include "ostrel/net/lookup_limits.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(LookupShare, AtMostCapTicketsAndEachComesBack) {
  ostrel::LookupShare share(3);
  std::vector<ostrel::LookupShare::Ticket> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(share.tryTake());
    EXPECT_TRUE(held.back()) << "ticket " << i;
  }
  EXPECT_FALSE(share.tryTake());
  EXPECT_EQ(share.inUse(), 3u);
  held.pop_back();  // one given back: one to be had again
  ostrel::LookupShare::Ticket again = share.tryTake();
  EXPECT_TRUE(again);
  ostrel::LookupShare::Ticket moved = std::move(again);  // moving keeps one place
  EXPECT_FALSE(again);  // NOLINT(bugprone-use-after-move): the moved-from ticket holds none
  EXPECT_EQ(share.inUse(), 3u);
  held.clear();
  // Assigning an empty ticket gives up the place that moved held.
  moved = ostrel::LookupShare::Ticket{};
  EXPECT_EQ(share.inUse(), 0u);
}

TEST(LookupShare, ThreadsNeverTakeMoreThanTheCap) {
  ostrel::LookupShare share(8);
  std::atomic<int> over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ostrel::LookupShare::Ticket a = share.tryTake();
        // Eight threads wanting two tickets each make up to 16 requests for 8 places, so refusals
        // happen alongside grants. Both tickets are given back at the end of each round.
        ostrel::LookupShare::Ticket b = share.tryTake();
        if (share.inUse() > share.cap()) over.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(share.inUse(), 0u);
}

TEST(RecentFailures, RemembersForItsTimeWithinItsBound) {
  using Clock = ostrel::RecentFailures::Clock;
  const Clock::time_point t0 = Clock::now();
  ostrel::RecentFailures failures(5s, 4);
  EXPECT_FALSE(failures.failedRecently("a.example", t0));
  failures.add("a.example", t0);
  EXPECT_TRUE(failures.failedRecently("a.example", t0 + 4s));
  // The limit itself already counts as expired: 5 s after the failure the name is forgotten.
  EXPECT_FALSE(failures.failedRecently("a.example", t0 + 5s));
  EXPECT_FALSE(failures.failedRecently("b.example", t0));

  // Full: expired names make room first, then the table starts afresh.
  for (int i = 0; i < 3; ++i) failures.add("n" + std::to_string(i), t0 + 1s);
  EXPECT_EQ(failures.size(), 4u);
  // At 5.5 s only a.example, added at 0 s, is past its 5 s; n0 to n2, added at 1 s, last until 6
  // s.
  failures.add("late", t0 + 5500ms);  // a.example has expired and goes
  EXPECT_EQ(failures.size(), 4u);
  EXPECT_TRUE(failures.failedRecently("late", t0 + 5500ms));
  EXPECT_TRUE(failures.failedRecently("n0", t0 + 5500ms));
  failures.add("flood", t0 + 5500ms);  // nothing expired: a fresh table
  EXPECT_LE(failures.size(), 4u);
  EXPECT_TRUE(failures.failedRecently("flood", t0 + 5500ms));
}
