// The relay's per-thread chunk pool: reuse, the bound, and one list per thread.
#include "ostrel/base/buffers.h"

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

void emptyThisThread() {
  while (chunk_pool::idle() > 0) Buffer dropped = chunk_pool::get();
}

TEST(ChunkPool, ReusesTheLastChunkGivenBackWithItsContents) {
  emptyThisThread();
  Buffer a = chunk_pool::get();
  ASSERT_EQ(a.size(), kChunkSize);
  std::memset(a.data(), 0x5a, a.size());
  const std::uint8_t* storage = a.data();
  chunk_pool::put(std::move(a));
  EXPECT_EQ(chunk_pool::idle(), 1u);
  Buffer again = chunk_pool::get();
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.data()[kChunkSize - 1], 0x5a);
  EXPECT_EQ(chunk_pool::idle(), 0u);
  chunk_pool::put(std::move(again));
}

TEST(ChunkPool, KeepsAtMostItsBoundPerThreadAndNeverFails) {
  emptyThisThread();
  std::vector<Buffer> taken;
  std::set<const std::uint8_t*> distinct;
  for (std::size_t i = 0; i < 3 * kMaxIdleChunks; ++i) {
    taken.push_back(chunk_pool::get());
    distinct.insert(taken.back().data());
  }
  EXPECT_EQ(distinct.size(), taken.size());
  for (Buffer& b : taken) chunk_pool::put(std::move(b));
  EXPECT_EQ(chunk_pool::idle(), kMaxIdleChunks);  // the rest were released
}

TEST(ChunkPool, EachThreadHasItsOwnList) {
  emptyThisThread();
  chunk_pool::put(chunk_pool::get());
  std::size_t seenThere = 99, afterPut = 0;
  std::thread t([&] {
    seenThere = chunk_pool::idle();
    chunk_pool::put(chunk_pool::get());
    chunk_pool::put(Buffer(kChunkSize));
    afterPut = chunk_pool::idle();
  });
  t.join();
  EXPECT_EQ(seenThere, 0u);
  EXPECT_EQ(afterPut, 2u);
  EXPECT_EQ(chunk_pool::idle(), 1u);
}

TEST(ChunkPoolDeath, AWrongSizeStopsTheProgram) {
  EXPECT_DEATH(chunk_pool::put(Buffer(kChunkSize - 1)), "invalid buffer size");
}

}  // namespace
}  // namespace ostrel
