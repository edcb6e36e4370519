#include "ostrel/crypto/encrypt_batch.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "ostrel/base/affinity.h"
#include "ostrel/crypto/aes_cfb.h"

namespace ostrel::encrypt_batch {

namespace {

// A queued piece: the jobs of one source; lives in the frame of the
// coroutine that waits for it, which resume (the coroutine's completion
// handler) owns.
struct Piece {
  const void* source;
  std::span<KeyStreamJob> jobs;
  std::move_only_function<void()> resume;
  std::size_t unfinished = 0;  // jobs not yet ended in the flush's batch
};

// Chains a batch may run down to before it lets due completions run.
constexpr std::size_t kFewChains = 2;

struct ThreadBatch {
  bool enabled = false;
  bool flushPosted = false;
  bool flushing = false;
  // The source (a stream, or what stands for several jobs) that encrypted
  // last on this thread, alone (null after a batch of several): while it is
  // the only one, nothing joins a batch. Only compared, never followed: one
  // made later at a freed one's address may match, which only decides
  // whether its next piece joins a batch, not its bytes.
  const void* last = nullptr;
  std::vector<Piece*> queue;
  KeyStreamBatch batch;        // the flush's jobs
  std::vector<void*> ended;    // tags (pieces) of the jobs that ended in one step
  std::vector<Piece*> resumed; // pieces to resume, one step's
  std::vector<Piece*> inFlight; // admitted to the batch, not yet resumed
  // Over one flush and its continuations: the one source of every piece so
  // far, and whether there were several.
  const void* only = nullptr;
  bool several = false;
};

// The thread's batch. Shared with the flush posted for it: while pieces
// wait, one is posted (or runs), and it keeps the state that holds them.
const std::shared_ptr<ThreadBatch>& threadBatch() {
  thread_local const std::shared_ptr<ThreadBatch> b = std::make_shared<ThreadBatch>();
  return b;
}

ThreadBatch& thisThread() {
  return *threadBatch();
}

void flush(const std::shared_ptr<ThreadBatch>& shared, const asio::any_io_executor& ex, bool continuing);

// The posted flush. It holds the batch of the thread that posted it, so
// that, destroyed unrun (its context going away), it destroys that batch's
// waiting coroutines, as the context does with its own operations: also on
// another thread than theirs, e.g. a pool's after its workers have ended.
struct FlushOp {
  std::shared_ptr<ThreadBatch> b;
  asio::any_io_executor ex;  // the thread's, where the flush runs and posts its continuation
  bool continuing = false;   // the same flush going on after a pause
  bool armed = true;
  FlushOp(std::shared_ptr<ThreadBatch> batch, asio::any_io_executor e, bool c)
      : b(std::move(batch)), ex(std::move(e)), continuing(c) {}
  FlushOp(FlushOp&& o) noexcept
      : b(std::move(o.b)),
        ex(std::move(o.ex)),
        continuing(o.continuing),
        armed(std::exchange(o.armed, false)) {}
  FlushOp& operator=(FlushOp&&) = delete;
  ~FlushOp() {
    if (!armed) return;
    b->flushPosted = false;
    std::vector<Piece*> dropped;
    dropped.swap(b->queue);
    dropped.insert(dropped.end(), b->inFlight.begin(), b->inFlight.end());
    b->inFlight.clear();
    b->batch.clear();
    for (Piece* p : dropped) std::move_only_function<void()> gone = std::move(p->resume);
  }
  void operator()() {
    armed = false;
    b->flushPosted = false;
    flush(b, ex, continuing);
  }
};

// Encrypts the queued pieces in one batch and resumes each coroutine, here,
// as soon as its piece is done, while the others' chains go on: a resumed
// connection writes its piece and may read and queue its next one at once,
// and that joins the running batch, so the chains of the thread's busy
// streams stay interleaved instead of the batch running down to its longest
// chain alone. The flush ends when no piece is left (every connection's turn
// is bounded by its pump).
// A coroutine that throws does not strand the others: all are resumed, and
// the first exception goes on to the context's run() once the batch is done.
void flush(const std::shared_ptr<ThreadBatch>& shared, const asio::any_io_executor& ex, bool continuing) {
  ThreadBatch& b = *shared;
  b.flushing = true;
  std::exception_ptr failed;
  if (!continuing) {
    b.only = nullptr;
    b.several = false;
  }
  const auto admit = [&] {
    for (Piece* p : b.queue) {
      b.several = b.several || (b.only != nullptr && p->source != b.only);
      b.only = p->source;
      p->unfinished = p->jobs.size();
      b.inFlight.push_back(p);
      if (p->jobs.empty()) b.resumed.push_back(p);
      for (KeyStreamJob& j : p->jobs) b.batch.add(j, p);
    }
    b.queue.clear();
  };
  admit();
  while (!b.batch.empty() || !b.resumed.empty()) {
    b.ended.clear();
    b.batch.runUntilSomeEnd(b.ended);
    for (void* tag : b.ended)
      if (auto* p = static_cast<Piece*>(tag); --p->unfinished == 0) b.resumed.push_back(p);
    // A resumed coroutine queues its next piece (b.queue), never one here.
    for (Piece* p : b.resumed) {
      std::erase(b.inFlight, p);
      std::move_only_function<void()> resume = std::move(p->resume);  // p ends with its frame
      try {
        resume();
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    }
    b.resumed.clear();
    admit();
    // Down to one or two chains of a batch of several sources: the streams
    // whose sockets filled meanwhile wait in the reactor, so the thread's due
    // completions run first (their pieces join this batch), then the chains
    // go on. Every call ends a job before it pauses, so pauses cannot follow
    // each other; a lone source never pauses (it goes on alone, and then
    // encrypts at once).
    if (const std::size_t chains = b.batch.chains(); b.several && chains > 0 && chains <= kFewChains) {
      b.flushing = false;
      b.flushPosted = true;
      asio::post(ex, FlushOp{shared, ex, true});
      if (failed) std::rethrow_exception(failed);
      return;
    }
  }
  b.last = b.several ? nullptr : b.only;
  b.flushing = false;
  if (failed) std::rethrow_exception(failed);
}

// Queues piece in this thread's batch (posting the flush when none is due)
// and suspends the caller until the flush has encrypted it. Awaited at once
// by the caller, whose frame holds piece and ex.
asio::awaitable<void> queued(Piece& piece, const asio::any_io_executor& ex) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&piece, &ex](auto handler) {
        // The piece waits in this thread's batch, and the flush posted to ex
        // resumes it: ex must be this thread's context.
        OSTREL_ASSERT_RUNS_CONTEXT(ex, "encrypt_batch");
        ThreadBatch& b = thisThread();
        piece.resume = [h = std::move(handler)]() mutable { std::move(h)(); };
        b.queue.push_back(&piece);
        // While a flush runs, it takes this piece in its next batch.
        if (!b.flushPosted && !b.flushing) {
          b.flushPosted = true;
          asio::post(ex, FlushOp{threadBatch(), ex, false});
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
  return b.enabled && (!b.queue.empty() || b.flushing || !b.batch.empty() || b.last != &stream) &&
         interleaves(stream);
}

bool joins(const void* source, std::span<const KeyStreamJob> jobs) {
  const ThreadBatch& b = thisThread();
  return b.enabled && (!b.queue.empty() || b.flushing || !b.batch.empty() || b.last != source) &&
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
