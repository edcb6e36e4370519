// The relay's per-thread chunk pool: reuse, the bound, and one list per thread.
#include "ostrel/base/buffers.h"

#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/ostrel/base/failing_buffers.h"

namespace ostrel {
namespace {

// Takes idle chunks until none is left. Each one is destroyed at the end of its loop turn and not
// put back, or the loop would never end. The list belongs to the thread and outlives a test, so
// the tests that count idle chunks start here.
void emptyThisThread() {
  while (chunk_pool::idle() > 0) Buffer dropped = chunk_pool::get().value();
}

TEST(ChunkPool, ReusesTheLastChunkGivenBackWithItsContents) {
  emptyThisThread();
  Buffer a = chunk_pool::get().value();
  ASSERT_EQ(a.size(), kChunkSize);
  std::memset(a.data(), 0x5a, a.size());
  const std::uint8_t* storage = a.data();
  chunk_pool::put(std::move(a));
  EXPECT_EQ(chunk_pool::idle(), 1u);
  Buffer again = chunk_pool::get().value();
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.data()[kChunkSize - 1], 0x5a);
  EXPECT_EQ(chunk_pool::idle(), 0u);
  chunk_pool::put(std::move(again));
}

TEST(ChunkPool, KeepsAtMostItsBoundPerThreadAndNeverFails) {
  emptyThisThread();
  std::vector<Buffer> taken;
  std::set<const std::uint8_t*> distinct;
  // Each chunk stays in taken, so none can come back and be handed out twice: all the addresses
  // must differ.
  for (std::size_t i = 0; i < 3 * kMaxIdleChunks; ++i) {
    taken.push_back(chunk_pool::get().value());
    distinct.insert(taken.back().data());
  }
  EXPECT_EQ(distinct.size(), taken.size());
  for (Buffer& b : taken) chunk_pool::put(std::move(b));
  EXPECT_EQ(chunk_pool::idle(), kMaxIdleChunks);  // the rest were released
}

TEST(ChunkPool, EachThreadHasItsOwnList) {
  emptyThisThread();
  chunk_pool::put(chunk_pool::get().value());
  // Starts at a value the check below rejects, so a thread that never wrote it could not pass for
  // one that saw an empty list.
  std::size_t seenThere = 99, afterPut = 0;
  std::thread t([&] {
    seenThere = chunk_pool::idle();
    chunk_pool::put(chunk_pool::get().value());
    // A buffer made directly is accepted like one from get() as long as its size is kChunkSize; it
    // brings this thread's count from 1 to 2.
    chunk_pool::put(Buffer::make(kChunkSize).value());
    afterPut = chunk_pool::idle();
  });
  t.join();
  EXPECT_EQ(seenThere, 0u);
  EXPECT_EQ(afterPut, 2u);
  EXPECT_EQ(chunk_pool::idle(), 1u);
}

TEST(ChunkPoolDeath, AWrongSizeStopsTheProgram) {
  EXPECT_DEATH(chunk_pool::put(Buffer::make(kChunkSize - 1).value()), "invalid buffer size");
}

// Drops the value type so that makers of different results fit one std::function signature. A
// success becomes an empty Result, which the ASSERT_FALSE on each maker then catches.
template <class T>
Result<void> failureOf(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Memory exhausted: every entry point that must allocate fails with the
// system's "cannot allocate memory", none throws; an idle buffer still serves
// and nothing is left held.
TEST(Buffers, AllocationsThatCannotBeHadFailAsResultsAndIdleBuffersStillServe) {
  // Everything that needs memory is set up before FailingBuffers exists. The chunk list must be
  // empty, or get() would serve an idle chunk and not fail.
  emptyThisThread();
  LeakyBuf pool(4, kLeakyBufSize);
  pool.put(pool.get().value());  // one idle
  const std::error_code noMemory = std::make_error_code(std::errc::not_enough_memory);
  FailingBuffers failing;
  const std::function<Result<void>()> makers[] = {
      [] { return failureOf(Buffer::make(kLeakyBufSize)); },
      [] { return failureOf(chunk_pool::get()); },
      [] { return failureOf(ChunkLease::take()); },
      [&] {
        // Holding the only idle buffer forces the next get() to allocate. Putting it back
        // afterwards is what leaves one idle at the end.
        Buffer idle = pool.get().value();  // the idle one, no allocation
        Result<void> fresh = failureOf(pool.get());
        pool.put(std::move(idle));
        return fresh;
      },
  };
  int i = 0;
  for (const auto& make : makers) {
    Result<void> r = make();
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().code(), noMemory) << i;
    EXPECT_EQ(r.error().message(), "calloc: " + noMemory.message()) << i;
    ++i;
  }
  // One refusal for each maker; taking the idle buffer asked for no memory, so it adds none.
  EXPECT_EQ(FailingBuffers::refused(), 4);
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(chunk_pool::idle(), 0u);  // a failed lease gives nothing back
}

}  // namespace
}  // namespace ostrel
