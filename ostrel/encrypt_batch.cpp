#include "ostrel/encrypt_batch.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "ostrel/aes_cfb.h"

namespace ostrel::encrypt_batch {

namespace {

// A queued piece: the jobs of one source; lives in the frame of the
// coroutine that waits for it, which resume (the coroutine's completion
// handler) owns.
struct Piece {
  const void* source;
  std::span<KeyStreamJob> jobs;
  std::move_only_function<void()> resume;
};

struct ThreadBatch {
  bool enabled = false;
  bool flushPosted = false;
  bool flushing = false;
  // The source (a stream, or what stands for several jobs) that encrypted
  // last on this thread, alone (null after a batch of several): while it is
  // the only one, nothing joins a batch.
  const void* last = nullptr;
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
    for (Piece* p : b.round)
      for (const KeyStreamJob& j : p->jobs) b.jobs.push_back(KeyStreamJob{j.stream, j.data, {}});
    xorKeyStreamBatch(b.jobs);
    b.last = b.round.size() == 1 ? b.round.front()->source : nullptr;
    std::size_t at = 0;
    for (Piece* p : b.round)
      for (KeyStreamJob& j : p->jobs) j.result = std::move(b.jobs[at++].result);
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

// Queues piece in this thread's batch (posting the flush when none is due)
// and suspends the caller until the flush has encrypted it. Awaited at once
// by the caller, whose frame holds piece and ex.
asio::awaitable<void> queued(Piece& piece, const asio::any_io_executor& ex) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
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
}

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

bool joins(const void* source, std::span<const KeyStreamJob> jobs) {
  const ThreadBatch& b = thisThread();
  return b.enabled && (!b.queue.empty() || b.flushing || b.last != source) &&
         std::ranges::any_of(jobs, [](const KeyStreamJob& j) { return j.stream && interleaves(*j.stream); });
}

Result<void> encryptNow(KeyStream& stream, std::span<std::uint8_t> data) {
  thisThread().last = &stream;
  return stream.xorKeyStream(data, data);
}

void encryptNow(const void* source, std::span<KeyStreamJob> jobs) {
  thisThread().last = source;
  xorKeyStreamBatch(jobs);
}

asio::awaitable<void> encrypt(const void* source, std::span<KeyStreamJob> jobs) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Piece piece{source, jobs, {}};
  co_await queued(piece, ex);
}

asio::awaitable<Result<void>> encrypt(KeyStream& stream, std::span<std::uint8_t> data) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  KeyStreamJob job{&stream, data, {}};
  Piece piece{&stream, std::span(&job, 1), {}};
  co_await queued(piece, ex);
  co_return std::move(job.result);
}

}  // namespace ostrel::encrypt_batch
