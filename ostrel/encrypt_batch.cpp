#include "ostrel/encrypt_batch.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "ostrel/aes_cfb.h"

namespace ostrel::encrypt_batch {

namespace {

// A queued piece; lives in the frame of the coroutine that waits for it,
// which resume (the coroutine's completion handler) owns.
struct Piece {
  KeyStream* stream;
  std::span<std::uint8_t> data;
  Result<void> result;
  std::move_only_function<void()> resume;
};

struct ThreadBatch {
  bool enabled = false;
  bool flushPosted = false;
  bool flushing = false;
  // The stream that encrypted last on this thread, alone (null after a
  // batch of several): while it is the only one, nothing joins a batch.
  const KeyStream* last = nullptr;
  std::vector<Piece*> queue;
  std::vector<Piece*> round;       // the batch being encrypted
  std::vector<KeyStreamJob> jobs;  // kept for its capacity
};

ThreadBatch& thisThread() {
  thread_local ThreadBatch b;
  return b;
}

// Encrypts the queued pieces as one batch and resumes their coroutines one
// after the other, here. A resumed connection writes its piece and may read
// and queue its next one at once: those form the next batch, until none is
// queued (every connection's turn is bounded by its pump).
// A coroutine that throws does not strand the others: all are resumed, and
// the first exception goes on to the context's run() once the batch is done.
void flush(ThreadBatch& b) {
  b.flushing = true;
  std::exception_ptr failed;
  while (!b.queue.empty()) {
    b.round.swap(b.queue);
    b.jobs.clear();
    for (Piece* p : b.round) b.jobs.push_back(KeyStreamJob{p->stream, p->data, {}});
    xorKeyStreamBatch(b.jobs);
    b.last = b.round.size() == 1 ? b.round.front()->stream : nullptr;
    for (std::size_t i = 0; i < b.round.size(); ++i) b.round[i]->result = std::move(b.jobs[i].result);
    for (Piece* p : b.round) {
      std::move_only_function<void()> resume = std::move(p->resume);  // p ends with its frame
      try {
        resume();
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    }
    b.round.clear();
  }
  b.flushing = false;
  if (failed) std::rethrow_exception(failed);
}

// The posted flush. Destroyed unrun (its context going away), it destroys
// the waiting coroutines, as the context does with its own operations.
struct FlushOp {
  bool armed = true;
  FlushOp() = default;
  FlushOp(FlushOp&& o) noexcept : armed(std::exchange(o.armed, false)) {}
  FlushOp& operator=(FlushOp&&) = delete;
  ~FlushOp() {
    if (!armed) return;
    ThreadBatch& b = thisThread();
    b.flushPosted = false;
    std::vector<Piece*> dropped;
    dropped.swap(b.queue);
    for (Piece* p : dropped) std::move_only_function<void()> gone = std::move(p->resume);
  }
  void operator()() {
    armed = false;
    ThreadBatch& b = thisThread();
    b.flushPosted = false;
    flush(b);
  }
};

}  // namespace

void enableOnThisThread() {
  thisThread().enabled = true;
}

std::size_t pending() {
  return thisThread().queue.size();
}

bool joins(const KeyStream& stream) {
  const ThreadBatch& b = thisThread();
  return b.enabled && (!b.queue.empty() || b.flushing || b.last != &stream) && interleaves(stream);
}

Result<void> encryptNow(KeyStream& stream, std::span<std::uint8_t> data) {
  thisThread().last = &stream;
  return stream.xorKeyStream(data, data);
}

asio::awaitable<Result<void>> encrypt(KeyStream& stream, std::span<std::uint8_t> data) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Piece piece{&stream, data, {}, {}};
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&piece, &ex](auto handler) {
        ThreadBatch& b = thisThread();
        piece.resume = [h = std::move(handler)]() mutable { std::move(h)(); };
        b.queue.push_back(&piece);
        // While a flush runs, it takes this piece in its next batch.
        if (!b.flushPosted && !b.flushing) {
          b.flushPosted = true;
          asio::post(ex, FlushOp{});
        }
      },
      asio::use_awaitable);
  co_return std::move(piece.result);
}

}  // namespace ostrel::encrypt_batch
