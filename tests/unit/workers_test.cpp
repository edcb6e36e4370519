#include "ostrel/workers.h"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, NextIsRoundRobin) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(&pool.next(), &pool.at(i));
  EXPECT_NE(&pool.at(0), &pool.at(1));
  EXPECT_THROW(pool.at(3), std::out_of_range);
}

TEST(WorkerPool, NextSpreadsEvenlyAcrossThreads) {
  WorkerPool pool(4);
  std::vector<std::thread> callers;
  std::vector<std::vector<asio::io_context*>> seen(8);
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&, t] {
      for (int k = 0; k < 1000; ++k) seen[t].push_back(&pool.next());
    });
  for (auto& c : callers) c.join();
  std::vector<int> count(4);
  for (const auto& s : seen)
    for (auto* ctx : s)
      for (std::size_t i = 0; i < 4; ++i) count[i] += ctx == &pool.at(i);
  for (int c : count) EXPECT_EQ(c, 2000);
}

TEST(WorkerPool, EachContextHasItsOwnThreadAndStaysUp) {
  WorkerPool pool(3);
  pool.start();
  pool.start();  // harmless
  std::atomic<int> done = 0;
  std::vector<std::thread::id> ids(3);
  // An idle pool keeps running: post only after a pause.
  std::this_thread::sleep_for(20ms);
  for (std::size_t i = 0; i < 3; ++i) {
    asio::post(pool.at(i), [] { throw std::runtime_error("faulty handler"); });
    asio::post(pool.at(i), [&, i] {
      ids[i] = std::this_thread::get_id();
      ++done;
    });
  }
  for (int k = 0; k < 500 && done < 3; ++k) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, 3);
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 3u);
  EXPECT_EQ(ids[0] == std::this_thread::get_id(), false);
}

// After stop() no worker runs, yet the contexts are still there: an object
// bound to one (a timer with a wait pending) can be destroyed before the pool,
// as a server's registry is. The sanitizer builds see a fault in this order.
TEST(WorkerPool, StopJoinsTheThreadsAndKeepsTheContexts) {
  WorkerPool pool(2);
  pool.start();
  std::atomic<int> ran = 0;
  {
    asio::steady_timer pending(pool.at(1));
    pending.expires_after(1h);
    pending.async_wait([&](std::error_code) { ++ran; });
    asio::post(pool.at(0), [&] { ++ran; });
    for (int k = 0; k < 500 && ran < 1; ++k) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ran, 1);
    pool.stop();
    pool.stop();  // harmless
    asio::post(pool.at(0), [&] { ++ran; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran, 1);  // no thread runs the contexts any more
  }
  EXPECT_EQ(ran, 1);
}

TEST(WorkerPool, ZeroMeansOnePerCpu) {
  WorkerPool pool(0);
  const std::size_t cpus = std::thread::hardware_concurrency();
  EXPECT_EQ(pool.size(), cpus == 0 ? 1u : cpus);
}

}  // namespace
}  // namespace ostrel
