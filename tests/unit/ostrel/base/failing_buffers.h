// While one lives, every fresh buffer (a LeakyBuf's, a chunk) fails to be
// allocated, as under memory exhaustion; pooled idle buffers still serve.
#pragma once

#include <atomic>
#include <cstddef>

#include "ostrel/base/leakybuf.h"

class FailingBuffers {
 public:
  FailingBuffers() : old_(ostrel::setBufferAllocator(&refuse)) { failures().store(0); }
  ~FailingBuffers() { ostrel::setBufferAllocator(old_); }
  FailingBuffers(const FailingBuffers&) = delete;
  FailingBuffers& operator=(const FailingBuffers&) = delete;

  // Allocations refused since this one was made.
  static int refused() { return failures().load(); }

 private:
  static std::atomic<int>& failures() {
    static std::atomic<int> n{0};
    return n;
  }
  static void* refuse(std::size_t /*count*/, std::size_t /*size*/) {
    failures().fetch_add(1);
    return nullptr;
  }
  ostrel::BufferAllocator old_;
};
