#include "ostrel/pipe.h"

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ostrel/buffers.h"
#include "ostrel/log.h"

namespace ostrel {

void setReadTimeout(StreamConn& c, const IdleTimeout& readTimeout) {
  const std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout.count() == 0) return;
  const Clock::time_point now = Clock::now();
  // A time-out too large to add means no deadline in any practical sense.
  const Clock::time_point deadline =
      timeout > Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  c.setReadDeadline(deadline);
}

void setWriteTimeout(StreamConn& c, const IdleTimeout& timeout) {
  c.setWriteIdleLimit(timeout.load(std::memory_order_relaxed));
}

namespace {
// How many reads in a row may complete at once before the pump lets the
// scheduler run, so that a connection with data always queued cannot keep
// the other connections of its thread from running.
constexpr int kReadsNowPerTurn = 16;

bool written(const IoResult& w, const DebugLog& debug) {
  if (!w.err) return true;
  debug.println("write:", w.err);
  return false;
}

enum class Turn { Drained, Busy, Stop };

// One turn with a chunk: reads that complete at once, each written before
// the next, until the source would block (Drained), the turn is over (Busy)
// or a read or write failed (Stop). A source that cannot wait for
// readability gets one read per turn, which may wait (with the chunk).
asio::awaitable<Turn> relayTurn(StreamConn& src, StreamConn& dst, const IdleTimeout& timeout,
                                const TrafficHook& addTraffic, const DebugLog& debug, bool waits) {
  ChunkLease chunk;
  const std::span<std::uint8_t> buf = chunk.span();
  for (int reads = 0; reads < kReadsNowPerTurn; ++reads) {
    if (!waits && reads > 0) co_return Turn::Drained;
    setReadTimeout(src, timeout);
    std::optional<IoResult> r;
    if (waits) r = src.readNow(buf);
    else r = co_await src.read(buf);
    if (!r) co_return Turn::Drained;
    if (addTraffic) addTraffic(static_cast<std::int64_t>(r->n));
    if (r->n > 0) {
      setWriteTimeout(dst, timeout);
      if (!written(co_await dst.writeInPlace(buf.first(r->n)), debug)) co_return Turn::Stop;
    }
    if (r->err) co_return Turn::Stop;  // the bytes that came with the error are written already
    // A read that did not fill the chunk emptied the socket's queue: the
    // next read would only find that out (one more system call), so wait
    // now. Bytes that came in between make the wait end at once.
    if (waits && r->n < buf.size()) co_return Turn::Drained;
  }
  co_return Turn::Busy;
}

// One pump: what it needs between turns, owned by whatever runs it now (the
// pending wait's callback or the coroutine of the current turn).
struct Pump {
  Pump(const asio::any_io_executor& e, std::shared_ptr<StreamConn> s, std::shared_ptr<StreamConn> d,
       const IdleTimeout& t, TrafficHook hook, DebugLog log, PumpEnd end)
      : ex(e),
        src(std::move(s)),
        dst(std::move(d)),
        timeout(t),
        addTraffic(std::move(hook)),
        ended(std::move(end)),
        debug(log),
        waits(src->canWaitReadable()) {}
  // Closes dst on every way out, also when the pump is destroyed unfinished.
  ~Pump() {
    if (!finished) dst->close();
  }

  void finish() {
    finished = true;
    dst->close();
    if (ended) {
      PumpEnd end = std::move(ended);
      end();
    }
  }

  asio::any_io_executor ex;
  std::shared_ptr<StreamConn> src, dst;
  const IdleTimeout& timeout;
  TrafficHook addTraffic;
  PumpEnd ended;
  const DebugLog debug;
  const bool waits;
  bool finished = false;
};

void waitForInput(std::shared_ptr<Pump> p);

// Turns until the source would block (then the wait, outside any coroutine)
// or the pump ends. After a busy turn the pump lets the scheduler run and
// reads again without waiting: the data is still queued, and a wait would
// only cost a re-arm of the socket and a reactor round trip. A source that
// cannot wait for readability is read with read() (holding a chunk) turn
// after turn, here.
asio::awaitable<void> runTurns(std::shared_ptr<Pump> p) {
  for (;;) {
    const Turn turn = co_await relayTurn(*p->src, *p->dst, p->timeout, p->addTraffic, p->debug, p->waits);
    if (turn == Turn::Stop) {
      p->finish();
      co_return;
    }
    if (turn == Turn::Drained && p->waits) {
      waitForInput(std::move(p));
      co_return;
    }
    if (turn == Turn::Busy) co_await asio::post(p->ex, asio::use_awaitable);
  }
}

// The deadline is renewed before the wait; a wait that fails counts as a read
// of 0 bytes that failed.
void waitForInput(std::shared_ptr<Pump> p) {
  setReadTimeout(*p->src, p->timeout);
  StreamConn& src = *p->src;
  src.waitReadableThen([p = std::move(p)](IoResult ready) mutable {
    if (ready.err) {
      if (p->addTraffic) p->addTraffic(0);
      p->finish();
      return;
    }
    const asio::any_io_executor ex = p->ex;
    asio::co_spawn(ex, runTurns(std::move(p)), asio::detached);
  });
}
}  // namespace

void startPipe(const asio::any_io_executor& ex, std::shared_ptr<StreamConn> src,
               std::shared_ptr<StreamConn> dst, const IdleTimeout& timeout, TrafficHook addTraffic,
               DebugLog debug, PumpEnd ended) {
  auto p = std::make_shared<Pump>(ex, std::move(src), std::move(dst), timeout, std::move(addTraffic), debug,
                                  std::move(ended));
  // The first turn reads at once: data often came with the header.
  asio::co_spawn(ex, runTurns(std::move(p)), asio::detached);
}

asio::awaitable<void> pipeThenClose(std::shared_ptr<StreamConn> src, std::shared_ptr<StreamConn> dst,
                                    const IdleTimeout& timeout, TrafficHook addTraffic, DebugLog debug) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        startPipe(ex, std::move(src), std::move(dst), timeout, std::move(addTraffic), debug,
                  [ex, h = std::move(handler)]() mutable { asio::post(ex, std::move(h)); });
      },
      asio::use_awaitable);
}

}  // namespace ostrel
