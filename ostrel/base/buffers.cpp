#include "ostrel/base/buffers.h"

#include <cstdlib>
#include <vector>

#include <unistd.h>

namespace ostrel::chunk_pool {

namespace {
// A stack rather than a queue: the chunk given back last is the one most
// likely still in this core's cache.
struct FreeList {
  FreeList() { chunks.reserve(kMaxIdleChunks); }
  std::vector<Buffer> chunks;
};

FreeList& freeList() {
  thread_local FreeList list;
  return list;
}

[[noreturn]] void fatalWrongSize() {
  static constexpr char kMsg[] = "invalid buffer size that's put into the chunk pool\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  std::abort();
}
}  // namespace

Result<Buffer> get() {
  std::vector<Buffer>& chunks = freeList().chunks;
  if (chunks.empty()) return Buffer::make(kChunkSize);
  Buffer c = std::move(chunks.back());
  chunks.pop_back();
  return c;
}

void put(Buffer&& c) {
  if (c.size() != kChunkSize) fatalWrongSize();
  std::vector<Buffer>& chunks = freeList().chunks;
  if (chunks.size() < kMaxIdleChunks) chunks.push_back(std::move(c));
  else Buffer released = std::move(c);
}

std::size_t idle() {
  return freeList().chunks.size();
}

}  // namespace ostrel::chunk_pool
