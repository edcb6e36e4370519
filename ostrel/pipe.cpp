#include "ostrel/pipe.h"

#include <optional>

#include "ostrel/buffers.h"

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

// Closes dst on every way out of the pump (also when its frame is destroyed
// unfinished); a chunk it held went back before, with its own scope.
struct PumpExit {
  StreamConn& dst;
  ~PumpExit() { dst.close(); }
};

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
  }
  co_return Turn::Busy;
}
}  // namespace

// Between turns the pump holds no chunk: it waits for src to become readable
// (a stream that cannot wait so reads into a chunk instead). The deadline is
// renewed before the wait and before every read; a wait that fails counts as
// a read of 0 bytes that failed. After a busy turn the pump lets the
// scheduler run and reads again without waiting: the data is still queued,
// and a wait would only cost a re-arm of the socket and a reactor round trip.
asio::awaitable<void> pipeThenClose(std::shared_ptr<StreamConn> src, std::shared_ptr<StreamConn> dst,
                                    const IdleTimeout& timeout, TrafficHook addTraffic, DebugLog debug) {
  const PumpExit exit{*dst};
  const bool waits = src->canWaitReadable();
  bool mustWait = false;  // the first turn reads at once: data often came with the header
  for (;;) {
    if (waits && mustWait) {
      setReadTimeout(*src, timeout);
      IoResult ready = co_await src->waitReadable();
      if (ready.err) {
        if (addTraffic) addTraffic(0);
        co_return;
      }
    }
    const Turn turn = co_await relayTurn(*src, *dst, timeout, addTraffic, debug, waits);
    if (turn == Turn::Stop) co_return;
    mustWait = turn == Turn::Drained;
    if (turn == Turn::Busy) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace ostrel
