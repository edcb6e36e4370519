/*
 * Exercises a bounded pool of equal-sized buffers: get() serves the oldest idle buffer or makes a
 * zero-filled one, and put() takes ownership back, dropping the buffer when the pool is full.
 * Reuse is told from a new allocation by comparing data() addresses, so the tests keep buffers
 * alive while they compare. The later tests share one pool between threads and check that a buffer
 * of the wrong size ends the process.
 */
#include "ostrel/base/leakybuf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

bool allZero(const Buffer& b) {
  return std::all_of(b.data(), b.data() + b.size(), [](std::uint8_t c) { return c == 0; });
}

TEST(LeakyBuf, DatagramPoolStartsEmptyAndMakesZeroFilledBuffers) {
  LeakyBuf leakyBuf(kMaxNBuf, kLeakyBufSize);  // as the datagram relay makes it
  EXPECT_EQ(leakyBuf.bufSize(), kLeakyBufSize);
  // Written as literals, so a change to either constant fails here.
  EXPECT_EQ(kLeakyBufSize, 4108u);
  EXPECT_EQ(kMaxNBuf, 2048u);
  EXPECT_EQ(leakyBuf.idle(), 0u);
  Buffer b = leakyBuf.get().value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b.size(), kLeakyBufSize);
  EXPECT_TRUE(allZero(b));
  leakyBuf.put(std::move(b));
  EXPECT_EQ(leakyBuf.idle(), 1u);
}

TEST(LeakyBuf, ReusedBufferIsTheSameStorageWithContentsKeptOldestFirst) {
  auto pool = std::make_unique<LeakyBuf>(4, 64);
  Buffer first = pool->get().value();
  // Taken before the first is put back, otherwise it would be the same storage.
  Buffer second = pool->get().value();
  std::memset(first.data(), 0xA1, first.size());
  std::memset(second.data(), 0xB2, second.size());
  const std::uint8_t* firstStorage = first.data();
  const std::uint8_t* secondStorage = second.data();

  pool->put(std::move(first));
  pool->put(std::move(second));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved away, nothing left to touch
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(pool->idle(), 2u);

  // Two are idle and the one put first comes out first: 0xA1, then 0xB2. Last in, first out would
  // give 0xB2 here.
  Buffer again = pool->get().value();
  EXPECT_EQ(again.data(), firstStorage);
  EXPECT_EQ(again.size(), 64u);
  EXPECT_TRUE(std::all_of(again.data(), again.data() + 64, [](auto c) { return c == 0xA1; }));
  Buffer again2 = pool->get().value();
  EXPECT_EQ(again2.data(), secondStorage);
  EXPECT_EQ(again2.data()[63], 0xB2);
  EXPECT_EQ(pool->idle(), 0u);

  // The ring wraps around and stays first in, first out.
  std::vector<Buffer> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool->get().value());
  for (std::size_t round = 0; round < 9; ++round) {
    // k runs 1, 2, 3, 4, 1, 2, 3, 4, 1: 21 puts through a pool of four, so its positions wrap
    // several times and from different offsets.
    const std::size_t k = 1 + round % 4;
    std::vector<const std::uint8_t*> order;
    for (std::size_t i = 0; i < k; ++i) {
      // The address is noted before the move, since a moved-from buffer no longer has its storage.
      order.push_back(held[i].data());
      pool->put(std::move(held[i]));
    }
    for (std::size_t i = 0; i < k; ++i) {
      held[i] = pool->get().value();
      EXPECT_EQ(held[i].data(), order[i]) << "round " << round;
    }
    EXPECT_EQ(pool->idle(), 0u);
  }
}

TEST(LeakyBuf, FullPoolDropsWhatItIsGiven) {
  auto pool = std::make_unique<LeakyBuf>(kMaxNBuf, kLeakyBufSize);
  std::vector<Buffer> taken;
  for (std::size_t i = 0; i < kMaxNBuf + 1; ++i) taken.push_back(pool->get().value());
  // The last of kMaxNBuf + 1 buffers is put back last, when the pool is already full. The loop
  // that looks for it makes exactly kMaxNBuf gets, so each is served from the idle ones; one more
  // would allocate and could be given this address again.
  const std::uint8_t* extra = taken.back().data();
  for (auto& b : taken) pool->put(std::move(b));
  EXPECT_EQ(pool->idle(), kMaxNBuf);
  // The one given back last was dropped: all idle buffers are the others.
  for (std::size_t i = 0; i < kMaxNBuf; ++i) EXPECT_NE(pool->get().value().data(), extra);
  EXPECT_EQ(pool->idle(), 0u);

  auto none = std::make_unique<LeakyBuf>(0, 16);  // a pool that keeps nothing
  none->put(none->get().value());
  EXPECT_EQ(none->idle(), 0u);
}

TEST(LeakyBuf, ManyGetsFromAnEmptyPoolGiveDistinctBuffers) {
  auto pool = std::make_unique<LeakyBuf>(kMaxNBuf, kLeakyBufSize);
  std::vector<Buffer> taken;
  std::set<const std::uint8_t*> storage;
  // 3000 is more than kMaxNBuf (2048): the bound limits idle buffers, not those handed out. All
  // stay in taken, because freed storage could turn up again as a duplicate address.
  for (int i = 0; i < 3000; ++i) {
    taken.push_back(pool->get().value());
    ASSERT_EQ(taken.back().size(), kLeakyBufSize);
    storage.insert(taken.back().data());
  }
  EXPECT_EQ(storage.size(), 3000u);
  EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), allZero));
}

TEST(LeakyBuf, ConcurrentUsersNeverShareABuffer) {
  auto pool = std::make_unique<LeakyBuf>(8, 256);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        Buffer b = pool->get().value();
        // The mark wraps modulo 256: t = 2, i = 200 gives 262, stored as 6. At equal i the eight
        // threads have different marks, as t * 31 runs from 0 to 217.
        const auto mark = static_cast<std::uint8_t>(t * 31 + i);
        std::memset(b.data(), mark, b.size());
        // Gives another thread a chance to write into the buffer, if it was handed the same one,
        // before the marks are read back.
        std::this_thread::yield();
        if (b.data()[0] != mark || b.data()[b.size() - 1] != mark) failures++;
        pool->put(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->idle(), 8u);
}

TEST(LeakyBufDeathTest, PutOfWrongSizeStopsTheProgram) {
  auto pool = std::make_unique<LeakyBuf>(4, kLeakyBufSize);
  // The statement of a death test runs in a child process, so the pool in this process is left as
  // it was.
  EXPECT_DEATH(pool->put(Buffer::make(kLeakyBufSize - 1).value()),
               "^invalid buffer size that's put into leaky buffer\n");
  EXPECT_DEATH(pool->put(Buffer::make(kLeakyBufSize + 1).value()),
               "invalid buffer size that's put into leaky buffer");
  // A moved-from buffer is empty and cannot sneak back in.
  Buffer b = pool->get().value();
  // b now has size 0, which put() rejects as it does any other wrong size.
  Buffer taken = std::move(b);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from buffer is the case
  EXPECT_DEATH(pool->put(std::move(b)), "invalid buffer size that's put into leaky buffer");
  pool->put(std::move(taken));
  EXPECT_EQ(pool->idle(), 1u);
}

}  // namespace
}  // namespace ostrel
