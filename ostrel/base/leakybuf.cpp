#include "ostrel/base/leakybuf.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace ostrel {

namespace {
std::atomic<BufferAllocator> allocator{&std::calloc};
}  // namespace

BufferAllocator setBufferAllocator(BufferAllocator a) {
  return allocator.exchange(a);
}

Result<Buffer> Buffer::make(std::size_t size) {
  // calloc rather than new[]{}: for fresh memory the allocator knows the pages
  // are already zero and leaves them untouched, so an idle connection's
  // buffers cost address space, not resident memory, until data arrives.
  void* p = allocator.load(std::memory_order_relaxed)(size == 0 ? 1 : size, 1);
  if (p == nullptr)
    return std::unexpected(Error::system("calloc", std::make_error_code(std::errc::not_enough_memory)));
  return Buffer(static_cast<std::uint8_t*>(p), size);
}

void Buffer::Free::operator()(std::uint8_t* p) const {
  std::free(p);
}

// A bounded FIFO ring under one mutex. The lock guards a few pointer moves
// only; allocating a new buffer and releasing a dropped one happen outside it.
struct LeakyBuf::Queue {
  explicit Queue(std::size_t capacity) : slots(capacity) {}

  std::mutex mu;
  std::vector<Buffer> slots;
  std::size_t head = 0;   // index of the oldest idle buffer
  std::size_t count = 0;  // idle buffers held
};

LeakyBuf::LeakyBuf(std::size_t n, std::size_t bufSize)
    : bufSize_(bufSize), freeList_(std::make_unique<Queue>(n)) {}

LeakyBuf::~LeakyBuf() = default;

Result<Buffer> LeakyBuf::get() {
  {
    std::lock_guard lock(freeList_->mu);
    Queue& q = *freeList_;
    if (q.count > 0) {
      Buffer b = std::move(q.slots[q.head]);
      q.head = (q.head + 1) % q.slots.size();
      --q.count;
      return b;
    }
  }
  return Buffer::make(bufSize_);
}

[[noreturn]] static void fatalWrongSize() {
  static constexpr char kMsg[] = "invalid buffer size that's put into leaky buffer\n";
  // A programming error: say why and stop, without touching any lock or
  // allocator state that may be in use.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  std::abort();
}

void LeakyBuf::put(Buffer&& b) {
  if (b.size() != bufSize_) fatalWrongSize();
  Buffer dropped;  // released after the lock, if the pool is full
  {
    std::lock_guard lock(freeList_->mu);
    Queue& q = *freeList_;
    if (q.count < q.slots.size()) {
      q.slots[(q.head + q.count) % q.slots.size()] = std::move(b);
      ++q.count;
      return;
    }
    dropped = std::move(b);
  }
}

std::size_t LeakyBuf::idle() const {
  std::lock_guard lock(freeList_->mu);
  return freeList_->count;
}

}  // namespace ostrel
