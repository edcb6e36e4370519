#include "ostrel/leakybuf.h"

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

TEST(LeakyBuf, GlobalPoolStartsEmptyAndMakesZeroFilledBuffers) {
  EXPECT_EQ(leakyBuf.bufSize(), leakyBufSize);
  EXPECT_EQ(leakyBufSize, 4108u);
  EXPECT_EQ(maxNBuf, 2048u);
  EXPECT_EQ(leakyBuf.idle(), 0u);
  Buffer b = leakyBuf.Get();
  ASSERT_TRUE(b);
  EXPECT_EQ(b.size(), leakyBufSize);
  EXPECT_TRUE(allZero(b));
  leakyBuf.Put(std::move(b));
  EXPECT_EQ(leakyBuf.idle(), 1u);
}

TEST(LeakyBuf, ReusedBufferIsTheSameStorageWithContentsKeptOldestFirst) {
  auto pool = NewLeakyBuf(4, 64);
  Buffer first = pool->Get();
  Buffer second = pool->Get();
  std::memset(first.data(), 0xA1, first.size());
  std::memset(second.data(), 0xB2, second.size());
  const std::uint8_t* firstStorage = first.data();
  const std::uint8_t* secondStorage = second.data();

  pool->Put(std::move(first));
  pool->Put(std::move(second));
  EXPECT_FALSE(first);  // moved away: nothing left to touch
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(pool->idle(), 2u);

  Buffer again = pool->Get();
  EXPECT_EQ(again.data(), firstStorage);
  EXPECT_EQ(again.size(), 64u);
  EXPECT_TRUE(std::all_of(again.data(), again.data() + 64, [](auto c) { return c == 0xA1; }));
  Buffer again2 = pool->Get();
  EXPECT_EQ(again2.data(), secondStorage);
  EXPECT_EQ(again2.data()[63], 0xB2);
  EXPECT_EQ(pool->idle(), 0u);

  // The ring wraps around and stays first in, first out.
  std::vector<Buffer> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool->Get());
  for (std::size_t round = 0; round < 9; ++round) {
    const std::size_t k = 1 + round % 4;
    std::vector<const std::uint8_t*> order;
    for (std::size_t i = 0; i < k; ++i) {
      order.push_back(held[i].data());
      pool->Put(std::move(held[i]));
    }
    for (std::size_t i = 0; i < k; ++i) {
      held[i] = pool->Get();
      EXPECT_EQ(held[i].data(), order[i]) << "round " << round;
    }
    EXPECT_EQ(pool->idle(), 0u);
  }
}

TEST(LeakyBuf, FullPoolDropsWhatItIsGiven) {
  auto pool = NewLeakyBuf(maxNBuf, leakyBufSize);
  std::vector<Buffer> taken;
  for (std::size_t i = 0; i < maxNBuf + 1; ++i) taken.push_back(pool->Get());
  const std::uint8_t* extra = taken.back().data();
  for (auto& b : taken) pool->Put(std::move(b));
  EXPECT_EQ(pool->idle(), maxNBuf);
  // The one given back last was dropped: all idle buffers are the others.
  for (std::size_t i = 0; i < maxNBuf; ++i) EXPECT_NE(pool->Get().data(), extra);
  EXPECT_EQ(pool->idle(), 0u);

  auto none = NewLeakyBuf(0, 16);  // a pool that keeps nothing
  none->Put(none->Get());
  EXPECT_EQ(none->idle(), 0u);
}

TEST(LeakyBuf, ManyGetsFromAnEmptyPoolGiveDistinctBuffers) {
  auto pool = NewLeakyBuf(maxNBuf, leakyBufSize);
  std::vector<Buffer> taken;
  std::set<const std::uint8_t*> storage;
  for (int i = 0; i < 3000; ++i) {
    taken.push_back(pool->Get());
    ASSERT_EQ(taken.back().size(), leakyBufSize);
    storage.insert(taken.back().data());
  }
  EXPECT_EQ(storage.size(), 3000u);
  EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), allZero));
}

TEST(LeakyBuf, ConcurrentUsersNeverShareABuffer) {
  auto pool = NewLeakyBuf(8, 256);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        Buffer b = pool->Get();
        const auto mark = static_cast<std::uint8_t>(t * 31 + i);
        std::memset(b.data(), mark, b.size());
        std::this_thread::yield();
        if (b.data()[0] != mark || b.data()[b.size() - 1] != mark) failures++;
        pool->Put(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->idle(), 8u);
}

TEST(LeakyBufDeathTest, PutOfWrongSizeStopsTheProgram) {
  auto pool = NewLeakyBuf(4, leakyBufSize);
  EXPECT_DEATH(pool->Put(Buffer(leakyBufSize - 1)),
               "^invalid buffer size that's put into leaky buffer\n");
  EXPECT_DEATH(leakyBuf.Put(Buffer(leakyBufSize + 1)),
               "invalid buffer size that's put into leaky buffer");
  // A moved-from buffer is empty and cannot sneak back in.
  Buffer b = pool->Get();
  Buffer taken = std::move(b);
  EXPECT_DEATH(pool->Put(std::move(b)), "invalid buffer size that's put into leaky buffer");
  pool->Put(std::move(taken));
  EXPECT_EQ(pool->idle(), 1u);
}

}  // namespace
}  // namespace ostrel
