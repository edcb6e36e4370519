// A pool of equal buffers; the datagram relay's is one of kMaxNBuf idle
// buffers of kLeakyBufSize bytes, owned by the program's datagram tables (the
// stream relay's chunks come from buffers.h). A leaky pool: Get never waits
// (an empty pool makes a new buffer), Put never waits (a full pool drops the
// buffer) and fails only when memory is exhausted. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "ostrel/base/error.h"

namespace ostrel {

inline constexpr std::size_t kLeakyBufSize = 4108;  // bytes per pooled buffer
inline constexpr std::size_t kMaxNBuf = 2048;       // idle buffers kept at most

// Where a fresh buffer's storage comes from: calloc unless a test put in
// another (one that fails, to reach its callers' failure paths). What it
// gives is released with free. Returns the one it replaced; from any thread.
using BufferAllocator = void* (*)(std::size_t count, std::size_t size);
BufferAllocator setBufferAllocator(BufferAllocator allocator);

// A move-only owned byte array. Giving it to LeakyBuf::Put moves it away, so a
// buffer cannot be given back twice or touched afterwards without an explicit
// (and visible) use of a moved-from object, which is empty.
class Buffer {
 public:
  Buffer() = default;
  // A zero-filled buffer of size bytes; fails ("calloc: Cannot allocate
  // memory") when the storage cannot be had. The storage comes from calloc,
  // so pages of a fresh buffer that are never written need not become
  // resident.
  static Result<Buffer> make(std::size_t size);
  // A moved-from buffer is empty: no storage and size 0.
  Buffer(Buffer&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  Buffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::unique_ptr<std::uint8_t[], Free> data_;
  std::size_t size_ = 0;
};

class LeakyBuf {
 public:
  LeakyBuf(std::size_t n, std::size_t bufSize);
  ~LeakyBuf();
  LeakyBuf(const LeakyBuf&) = delete;
  LeakyBuf& operator=(const LeakyBuf&) = delete;

  // An idle buffer (oldest first, contents as left), else a new zero-filled
  // one; fails only when a new one is needed and cannot be allocated.
  Result<Buffer> get();
  // Gives b back; a full pool drops it. A length other than bufSize stops the
  // program with "invalid buffer size that's put into leaky buffer".
  void put(Buffer&& b);

  std::size_t idle() const;  // number of idle buffers held now
  std::size_t bufSize() const { return bufSize_; }

 private:
  struct Queue;
  std::size_t bufSize_;
  std::unique_ptr<Queue> freeList_;
};

}  // namespace ostrel
