// The relay's per-thread chunk pool: reuse, the bound, and one list per thread.
#include "ostrel/buffers.h"

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Each chunk taken is destroyed instead of being put back, so the idle count falls to zero. The
// list outlives a single test, so tests that count idle chunks begin here.
void emptyThisThread() {
  while (chunkPool::idle() > 0) Buffer dropped = chunkPool::get();
}

TEST(ChunkPool, ReusesTheLastChunkGivenBackWithItsContents) {
  emptyThisThread();
  Buffer a = chunkPool::get();
  ASSERT_EQ(a.size(), kChunkSize);
  std::memset(a.data(), 0x5a, a.size());
  // Noted before the move, to recognise the same storage when it comes back.
  const std::uint8_t* storage = a.data();
  chunkPool::put(std::move(a));
  EXPECT_EQ(chunkPool::idle(), 1u);
  Buffer again = chunkPool::get();
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.data()[kChunkSize - 1], 0x5a);
  EXPECT_EQ(chunkPool::idle(), 0u);
  chunkPool::put(std::move(again));
}

TEST(ChunkPool, KeepsAtMostItsBoundPerThreadAndNeverFails) {
  emptyThisThread();
  std::vector<Buffer> taken;
  std::set<const std::uint8_t*> distinct;
  for (std::size_t i = 0; i < 3 * kMaxIdleChunks; ++i) {
    taken.push_back(chunkPool::get());
    // All chunks are held at once, so a repeated address would mean one storage handed out twice.
    distinct.insert(taken.back().data());
  }
  EXPECT_EQ(distinct.size(), taken.size());
  for (Buffer& b : taken) chunkPool::put(std::move(b));
  EXPECT_EQ(chunkPool::idle(), kMaxIdleChunks);  // the rest were released
}

TEST(ChunkPool, EachThreadHasItsOwnList) {
  emptyThisThread();
  chunkPool::put(chunkPool::get());
  // 99 cannot be mistaken for the expected 0 if the thread never stored its count.
  std::size_t seenThere = 99, afterPut = 0;
  std::thread t([&] {
    seenThere = chunkPool::idle();
    // On an empty list get makes a new chunk, so this put leaves one idle and the next leaves two.
    chunkPool::put(chunkPool::get());
    chunkPool::put(Buffer(kChunkSize));
    afterPut = chunkPool::idle();
  });
  t.join();
  EXPECT_EQ(seenThere, 0u);
  EXPECT_EQ(afterPut, 2u);
  EXPECT_EQ(chunkPool::idle(), 1u);
}

TEST(ChunkPoolDeath, AWrongSizeStopsTheProgram) {
  EXPECT_DEATH(chunkPool::put(Buffer(kChunkSize - 1)), "invalid buffer size");
}

}  // namespace
}  // namespace ostrel
