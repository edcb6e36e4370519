// The relay's chunks: the buffers a stream pump and an encrypted connection
// hold only while data moves (a read, its cipher pass and its write), never
// while a connection is idle. Each thread keeps its own bounded free list, so
// taking and giving back a chunk takes no lock and touches no memory another
// thread uses. Datagrams keep their 4108-byte buffers of a LeakyBuf.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "ostrel/base/error.h"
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
// cache; contents as left), else a new one. Never waits; fails only when a
// new one is needed and cannot be allocated.
Result<Buffer> get();
// Gives c back to this thread's list; a full list releases it. A buffer of
// another size is a programming error and stops the program.
void put(Buffer&& c);
// Idle chunks of the calling thread.
std::size_t idle();
}  // namespace chunk_pool

// A chunk held for one scope: taken by take(), given back on every exit. A
// default-made or moved-from lease holds none (an empty span).
class ChunkLease {
 public:
  ChunkLease() = default;
  static Result<ChunkLease> take() {
    Result<Buffer> c = chunk_pool::get();
    if (!c) return std::unexpected(std::move(c.error()));
    return ChunkLease(std::move(*c));
  }
  ~ChunkLease() { giveBack(); }
  ChunkLease(ChunkLease&& other) noexcept = default;
  ChunkLease& operator=(ChunkLease&& other) noexcept {
    if (this != &other) {
      giveBack();
      chunk_ = std::move(other.chunk_);
    }
    return *this;
  }
  ChunkLease(const ChunkLease&) = delete;
  ChunkLease& operator=(const ChunkLease&) = delete;

  std::span<std::uint8_t> span() { return chunk_.span(); }

 private:
  explicit ChunkLease(Buffer c) : chunk_(std::move(c)) {}
  void giveBack() {
    if (chunk_) chunk_pool::put(std::move(chunk_));
  }

  Buffer chunk_;
};

}  // namespace ostrel
