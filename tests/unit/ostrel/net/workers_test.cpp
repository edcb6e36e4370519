#include "ostrel/net/workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel/crypto/cfb.h"
#include "ostrel/crypto/encrypt_batch.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A count that a test waits on until it reaches a value, or 5 s pass.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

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
  Counter done;
  std::vector<std::thread::id> ids(3);
  // An idle pool keeps running: post only after a spell without work (a
  // pause to make one, not a wait for something to happen).
  std::this_thread::sleep_for(20ms);
  for (std::size_t i = 0; i < 3; ++i) {
    asio::post(pool.at(i), [] { throw std::runtime_error("faulty handler"); });
    asio::post(pool.at(i), [&, i] {
      ids[i] = std::this_thread::get_id();
      done.add();
    });
  }
  ASSERT_TRUE(done.waitFor(3));
  ASSERT_EQ(done.value(), 3);
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 3u);
  EXPECT_EQ(ids[0] == std::this_thread::get_id(), false);
}

// After stop() no worker runs, yet the contexts are still there: an object
// bound to one (a timer with a wait pending) can be destroyed before the pool,
// as a server's registry is. The sanitizer builds see a fault in this order.
TEST(WorkerPool, StopJoinsTheThreadsAndKeepsTheContexts) {
  WorkerPool pool(2);
  pool.start();
  Counter ran;
  {
    asio::steady_timer pending(pool.at(1));
    pending.expires_after(1h);
    pending.async_wait([&](std::error_code) { ran.add(); });
    asio::post(pool.at(0), [&] { ran.add(); });
    ASSERT_TRUE(ran.waitFor(1));
    ASSERT_EQ(ran.value(), 1);
    pool.stop();
    pool.stop();  // harmless
    // No thread runs the contexts any more: what is posted now stays queued
    // (this thread runs it below, which a worker would have taken first).
    asio::post(pool.at(0), [&] { ran.add(); });
    EXPECT_EQ(ran.value(), 1);
    pool.at(0).restart();
    EXPECT_EQ(pool.at(0).poll(), 1u);
    EXPECT_EQ(ran.value(), 2);
  }
  EXPECT_EQ(ran.value(), 2);
}

// Coroutines of a worker that wait in its thread's encryption batch when the
// context stops before the flush: the pool's end destroys their frames, and
// with them what they hold (a pump, its sockets, a client's end), though it
// runs on another thread than the one whose batch they wait in.
TEST(WorkerPool, FramesWaitingInAWorkersBatchGoWithThePool) {
  const std::vector<std::uint8_t> key(32, 1), iv(16, 2);
  std::vector<std::unique_ptr<KeyStream>> streams;
  for (int i = 0; i < 2; ++i) {
    auto s = newAESCFB(key, iv, DecOrEnc::Encrypt);
    ASSERT_TRUE(s);
    streams.push_back(std::move(*s));
  }
  struct Counted {
    std::atomic<int>& n;
    ~Counted() { ++n; }
  };
  std::atomic<int> queued{0}, resumed{0}, destroyed{0};
  std::atomic<bool> onTheWorker{true};
  const std::thread::id here = std::this_thread::get_id();
  {
    WorkerPool pool(1);
    asio::io_context& ctx = pool.at(0);
    // Queued before the worker starts: both start (and queue their pieces,
    // the first posting the flush) after the stop below is queued, so the
    // context stops before the flush runs.
    for (auto& s : streams)
      asio::co_spawn(
          ctx,
          [&, stream = s.get()]() -> asio::awaitable<void> {
            const Counted counted{destroyed};
            std::vector<std::uint8_t> data(4096, 3);
            if (std::this_thread::get_id() == here) onTheWorker = false;
            ++queued;
            (void)co_await encrypt_batch::encrypt(*stream, data);
            ++resumed;
          },
          asio::detached);
    Counter stopped;
    asio::post(ctx, [&] {
      ctx.stop();
      stopped.add();
    });
    pool.start();
    ASSERT_TRUE(stopped.waitFor(1));
    pool.stop();  // the worker has ended; its coroutines still wait
    EXPECT_EQ(queued, 2);
    EXPECT_TRUE(onTheWorker);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(destroyed, 2) << "frames waiting in the worker's batch were left behind";
}

TEST(WorkerPool, ZeroMeansOnePerCpu) {
  WorkerPool pool(0);
  const std::size_t cpus = std::thread::hardware_concurrency();
  EXPECT_EQ(pool.size(), cpus == 0 ? 1u : cpus);
}

// The thread setup runs once on each worker's own thread, before any handler
// of its context: what it sets up per thread is in place for every handler.
TEST(WorkerPool, ThreadSetupRunsOnEachWorkerThreadBeforeItsHandlers) {
  thread_local bool setUp = false;
  std::mutex mu;
  std::multiset<std::thread::id> setupThreads;
  WorkerPool pool(3, [&] {
    setUp = true;
    std::lock_guard lock(mu);
    setupThreads.insert(std::this_thread::get_id());
  });
  // Queued before the threads start: the first handler each context runs.
  std::atomic<int> sawSetup{0};
  std::vector<std::thread::id> handlerThreads(pool.size());
  Counter ran;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    asio::post(pool.at(i), [&, i] {
      if (setUp) ++sawSetup;
      handlerThreads[i] = std::this_thread::get_id();
      ran.add();
    });
  }
  pool.start();
  ASSERT_TRUE(ran.waitFor(3));
  pool.stop();
  EXPECT_EQ(sawSetup.load(), 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(setupThreads, std::multiset<std::thread::id>(handlerThreads.begin(), handlerThreads.end()));
  EXPECT_EQ(std::set<std::thread::id>(handlerThreads.begin(), handlerThreads.end()).size(), 3u);
}

}  // namespace
}  // namespace ostrel
