#include "ostrel/stream/pipe.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ostrel/base/buffers.h"
#include "ostrel/base/log.h"
#include "ostrel/crypto/encrypt_ahead.h"
#include "ostrel/crypto/encrypt_batch.h"
#include "ostrel/stream/conn.h"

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

// The pump of this thread that moved bytes last (its source), so that a pump
// can tell whether it alone has been busy since its own last turn. Only
// compared, never followed: a source made later at a freed one's address may
// match, which only changes whether a turn encrypts ahead, not its bytes.
const StreamConn*& lastActive() {
  thread_local const StreamConn* pump = nullptr;
  return pump;
}

// One turn with a chunk: reads that complete at once, each written before
// the next, until the source would block (Drained), the turn is over (Busy)
// or a read or write failed (Stop). A source that cannot wait for
// readability gets one read per turn, which may wait (with the chunk).
// streaming is set when a read filled the chunk (more was queued behind it).
asio::awaitable<Turn> relayTurn(StreamConn& src, StreamConn& dst, const IdleTimeout& timeout,
                                const TrafficHook& addTraffic, const DebugLog& debug, bool waits,
                                bool& streaming) {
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
      lastActive() = &src;
      setWriteTimeout(dst, timeout);
      if (!written(co_await dst.writeInPlace(buf.first(r->n)), debug)) co_return Turn::Stop;
    }
    if (r->err) co_return Turn::Stop;  // the bytes that came with the error are written already
    // A read that did not fill the chunk emptied the socket's queue: the
    // next read would only find that out (one more system call), so wait
    // now. Bytes that came in between make the wait end at once.
    if (waits && r->n < buf.size()) co_return Turn::Drained;
    streaming = true;
  }
  co_return Turn::Busy;
}

// Chunks of a turn that encrypts ahead: one written while the helper
// encrypts the next and the ones after wait for it.
constexpr std::size_t kAheadChunks = 6;
// Turns without the helper after one in which it took none of the work (no
// core free for it): doubled each time it happens again, up to the maximum.
constexpr int kAheadPauseMin = 4;
constexpr int kAheadPauseMax = 256;

// Whether and when a pump may encrypt ahead (see runTurns).
struct Ahead {
  Conn* dst = nullptr;  // null: never (dst encrypts nothing or not ahead, or no helper here)
  int pause = 0;        // turns left without the helper
  int backoff = 0;      // the last pause

  // After a turn ahead in which the helper encrypted `ran` of the lane's
  // chunks and the pump took `taken` back: a helper that ran none while the
  // pump took some back got no core in time, and the pump pauses; otherwise
  // it goes on.
  bool keeps(int ran, int taken) {
    if (ran == 0 && taken > 1) {
      backoff = std::clamp(backoff * 2, kAheadPauseMin, kAheadPauseMax);
      pause = backoff;
      return false;
    }
    if (ran > 0) backoff = 0;
    return true;
  }
};

// relayTurn's turns for a lone busy stream into an encrypting dst, one
// after the other while the stream stays alone: the same reads, hook calls,
// bytes and writes in the same order, with each chunk's encryption on the
// thread's helper, queued as soon as the chunk is read, while the pump
// writes the chunks before it and reads the ones after. Between its turns
// the pump lets the scheduler run as after a busy turn, the chunks read
// ahead still encrypting meanwhile, and goes on while no other pump of the
// thread has moved a byte and the helper has had a core for some of the
// work. Otherwise, and when the source would block (or a read did not fill
// its chunk) or fails, it writes what it read and returns as relayTurn's
// last turn would. A chunk's hook call is made when its turn to be written
// comes (relayTurn makes it between the read and the write), so a failed
// write leaves the chunks read ahead of it uncounted, as relayTurn would not
// have read them.
asio::awaitable<Turn> relayAhead(StreamConn& src, Conn& dst, KeyStream& enc, const IdleTimeout& timeout,
                                 const TrafficHook& addTraffic, const DebugLog& debug, Ahead& ahead,
                                 bool& streaming) {
  struct Slot {
    ChunkLease chunk;
    encrypt_ahead::Job job;
    std::size_t n = 0;
  };
  std::array<Slot, kAheadChunks> slots;
  // Made after the chunks, so it goes before them: it waits for the helper
  // to leave their bytes before they go back to the pool.
  encrypt_ahead::Lane lane;
  std::size_t head = 0;
  std::size_t queued = 0;
  int reads = 0;            // in this turn
  bool blocked = false;     // the source would block
  bool emptied = false;     // the last read did not fill its chunk
  bool ended = false;       // the last read failed (its bytes queued, if any)
  bool endedEmpty = false;  // ... and brought none
  bool last = false;        // this turn is the last: no more reads
  int ranBefore = 0;        // the lane's counts when the turn began
  int takenBefore = 0;
  const auto fill = [&] {
    while (queued < kAheadChunks && reads < kReadsNowPerTurn && !blocked && !ended && !emptied) {
      Slot& s = slots[(head + queued) % kAheadChunks];
      const std::span<std::uint8_t> buf = s.chunk.span();
      setReadTimeout(src, timeout);
      std::optional<IoResult> r = src.readNow(buf);
      ++reads;
      if (!r) {
        blocked = true;
        break;
      }
      if (r->n > 0) {
        lastActive() = &src;
        s.n = r->n;
        lane.submit(s.job, enc, buf.first(s.n));
        ++queued;
      }
      if (r->err) {
        ended = true;
        endedEmpty = r->n == 0;
      } else if (r->n < buf.size()) {
        // As in relayTurn, the next read now would find nothing; after the
        // next write (while the helper encrypts) it may find more.
        emptied = true;
      } else {
        streaming = true;
      }
    }
  };
  fill();
  while (queued > 0) {
    Slot& s = slots[head];
    Result<void> ok = lane.finish(s.job);
    if (addTraffic) addTraffic(static_cast<std::int64_t>(s.n));
    if (!ok) {
      debug.println("write:", ok.error());
      co_return Turn::Stop;
    }
    setWriteTimeout(dst, timeout);
    if (!written(co_await dst.writeCiphertext(s.chunk.span().first(s.n)), debug)) co_return Turn::Stop;
    head = (head + 1) % kAheadChunks;
    --queued;
    if (!last && reads == kReadsNowPerTurn && !blocked && !ended) {
      const int ran = lane.ran() - std::exchange(ranBefore, lane.ran());
      const int taken = lane.takenBack() - std::exchange(takenBefore, lane.takenBack());
      last = !ahead.keeps(ran, taken);
      if (!last) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        last = lastActive() != &src || encrypt_batch::joins(enc) || !encrypt_ahead::coreFree();
        reads = 0;
      }
    }
    emptied = false;
    if (!last) fill();
  }
  if (!last) ahead.keeps(lane.ran() - ranBefore, lane.takenBack() - takenBefore);  // the turn's rest
  if (ended) {
    if (endedEmpty && addTraffic) addTraffic(0);
    co_return Turn::Stop;
  }
  co_return blocked || emptied ? Turn::Drained : Turn::Busy;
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
        waits(src->canWaitReadable()) {
    if (waits && encrypt_ahead::enabled()) {
      Conn* conn = dynamic_cast<Conn*>(dst.get());
      if (conn != nullptr && conn->cipher().info().encryptsAhead) ahead.dst = conn;
    }
  }
  // Closes dst on every way out, also when the pump is destroyed unfinished.
  ~Pump() {
    if (!finished) (void)dst->close();  // it fails only when closed already: the end sought
  }

  void finish() {
    finished = true;
    (void)dst->close();  // it fails only when closed already: the end sought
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
  bool streaming = false;  // the last turn filled a chunk
  Ahead ahead;
};

void waitForInput(std::shared_ptr<Pump> p);

// Turns until the source would block (then the wait, outside any coroutine)
// or the pump ends. After a busy turn the pump lets the scheduler run and
// reads again without waiting: the data is still queued, and a wait would
// only cost a re-arm of the socket and a reactor round trip. A source that
// cannot wait for readability is read with read() (holding a chunk) turn
// after turn, here.
//
// A pump into a connection whose method encrypts ahead (every method but
// the CTR ones: CipherInfo::encryptsAhead) encrypts ahead (relayAhead) on a
// thread with a helper (encrypt_ahead.h) while it is its thread's lone
// streaming pump and a core is free: its last turn filled a chunk, no other
// pump of the thread has moved a byte since, its stream batches with no
// other (encrypt_batch.h), and encrypt_ahead::coreFree().
// When several streams keep a thread busy, each encrypts on its own thread
// as before, and the helper stays asleep.
asio::awaitable<void> runTurns(std::shared_ptr<Pump> p) {
  for (;;) {
    KeyStream* const enc = p->ahead.dst != nullptr ? p->ahead.dst->cipher().encStream() : nullptr;
    Turn turn = Turn::Stop;
    const bool wasStreaming = std::exchange(p->streaming, false);
    if (enc != nullptr && wasStreaming && lastActive() == p->src.get() && p->ahead.pause == 0 &&
        !encrypt_batch::joins(*enc) && encrypt_ahead::coreFree()) {
      turn = co_await relayAhead(*p->src, *p->ahead.dst, *enc, p->timeout, p->addTraffic, p->debug, p->ahead,
                                 p->streaming);
    } else {
      if (p->ahead.pause > 0) --p->ahead.pause;
      turn =
          co_await relayTurn(*p->src, *p->dst, p->timeout, p->addTraffic, p->debug, p->waits, p->streaming);
    }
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
