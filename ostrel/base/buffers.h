// The relay's chunks: the buffers a stream pump and an encrypted connection
// hold only while data moves (a read, its cipher pass and its write), never
// while a connection is idle. Each thread keeps its own bounded free list, so
// taking and giving back a chunk takes no lock and touches no memory another
// thread uses. Datagrams keep their 4108-byte buffers of a LeakyBuf.
#pragma once

#include <cstddef>

#include "ostrel/base/leakybuf.h"

namespace ostrel {

// Bytes per chunk: large enough that a busy stream costs few system calls
// per byte (bench/: 32 KiB beat 16 and 64 on loopback), small enough that a
// thread's free list stays a few MiB.
inline constexpr std::size_t kChunkSize = 32 * 1024;
// Idle chunks one thread keeps at most; more given back are released.
inline constexpr std::size_t kMaxIdleChunks = 64;

namespace chunk_pool {
// An idle chunk of this thread (the one given back last, still warm in the
// cache; contents as left), else a new one. Never waits, never fails.
Buffer get();
// Gives c back to this thread's list; a full list releases it. A buffer of
// another size is a programming error and stops the program.
void put(Buffer&& c);
// Idle chunks of the calling thread.
std::size_t idle();
}  // namespace chunk_pool

// A chunk held for one scope: taken on construction, given back on every exit.
class ChunkLease {
 public:
  ChunkLease() : chunk_(chunk_pool::get()) {}
  ~ChunkLease() { chunk_pool::put(std::move(chunk_)); }
  ChunkLease(const ChunkLease&) = delete;
  ChunkLease& operator=(const ChunkLease&) = delete;

  std::span<std::uint8_t> span() { return chunk_.span(); }

 private:
  Buffer chunk_;
};

}  // namespace ostrel
