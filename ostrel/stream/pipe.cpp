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
#include "ostrel/stream/ahead_path.h"
#include "ostrel/stream/turn_budget.h"

namespace ostrel {

void setReadTimeout(StreamConn& c, const IdleTimeout& readTimeout) {
  const std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout.count() == 0) return;
  c.setReadDeadline(nowPlus(timeout));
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
// the next, until the source would block (Drained), the turn is over (Busy:
// its TurnBudget spent, or kReadsNowPerTurn reads) or a read or write failed
// (Stop). A source that cannot wait for
// readability gets one read per turn, which may wait (with the chunk).
// streaming is set when a read filled the chunk (more was queued behind it).
asio::awaitable<Turn> relayTurn(StreamConn& src, StreamConn& dst, const IdleTimeout& timeout,
                                const TrafficHook& addTraffic, const DebugLog& debug, bool waits,
                                bool& streaming) {
  Result<ChunkLease> chunk = ChunkLease::take();
  if (!chunk) {  // no memory for it: only this stream stops, as after a failed read
    debug.println("relay:", chunk.error());
    co_return Turn::Stop;
  }
  const std::span<std::uint8_t> buf = chunk->span();
  TurnBudget budget;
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
    if (budget.spend(r->n)) break;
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

// Whether and when a pump may encrypt or decrypt ahead (see runTurns).
struct Ahead {
  AheadPath path;   // none: never (neither end codes ahead, or no helper here)
  int pause = 0;    // turns left without the helper
  int backoff = 0;  // the last pause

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

// The reading side of one turn ahead (relayAhead): what the source said to
// the last read, which decides whether the turn reads on and how it ends,
// and how many reads the turn has made.
//
//   state     reads on           the turn ends   entered when
//   Reading   yes                Busy            start; a read filled its chunk; Emptied after a write
//   Emptied   after next write   Drained         a read did not fill its chunk (no error)
//   Blocked   no                 Drained         the source would block
//   Ended     no                 Stop            a read failed (its bytes queued, if any)
//   Last      no                 Busy            the pump stops encrypting ahead (see relayAhead)
//
// Reading and Emptied read at most kReadsNowPerTurn times; then (usedUp)
// the pump either goes on, the count starting again (goOn), or stops
// (stop: Last). Blocked, Ended and Last are final.
class AheadReads {
 public:
  enum class State { Reading, Emptied, Blocked, Ended, Last };

  State state() const { return state_; }
  bool mayRead() const { return state_ == State::Reading && reads_ < kReadsNowPerTurn; }
  // The reads are used up while the source still has more to give.
  bool usedUp() const {
    return reads_ == kReadsNowPerTurn && (state_ == State::Reading || state_ == State::Emptied);
  }
  // Whether the failed read brought no bytes (its hook call of 0 is the turn's last).
  bool endedEmpty() const { return state_ == State::Ended && endedEmpty_; }

  // A read of a chunk of `chunk` bytes gave r (nothing: it would block).
  void read(const std::optional<IoResult>& r, std::size_t chunk) {
    ++reads_;
    if (!r) state_ = State::Blocked;
    else if (r->err) {
      state_ = State::Ended;
      endedEmpty_ = r->n == 0;
    } else if (r->n < chunk) {
      // As in relayTurn, the next read now would find nothing; after the
      // next write (while the helper encrypts) it may find more.
      state_ = State::Emptied;
    }
  }
  void written() {
    if (state_ == State::Emptied) state_ = State::Reading;
  }
  void goOn() { reads_ = 0; }
  void stop() { state_ = State::Last; }

  Turn turnEnd() const {
    switch (state_) {
      case State::Ended: return Turn::Stop;
      case State::Blocked:
      case State::Emptied: return Turn::Drained;
      case State::Reading:
      case State::Last: break;
    }
    return Turn::Busy;
  }

 private:
  State state_ = State::Reading;
  int reads_ = 0;
  bool endedEmpty_ = false;
};

// How much of the lane's work the helper ran and the pump took back since
// the last look.
struct LaneCounts {
  int ran = 0;
  int taken = 0;
  static LaneCounts of(const encrypt_ahead::Lane& lane) { return {lane.ran(), lane.takenBack()}; }
  LaneCounts since(const LaneCounts& before) const { return {ran - before.ran, taken - before.taken}; }
};

// The chunks a turn ahead has read and not yet written, in the stream's
// order: each one's encryption queued on the helper as soon as it was read.
class AheadChunks {
 public:
  struct Slot {
    ChunkLease chunk;
    encrypt_ahead::Job job;
    std::size_t n = 0;
  };

  // Takes every slot's chunk; fails when one cannot be had (those taken go
  // back with the object).
  Result<void> take() {
    for (Slot& s : slots_) {
      Result<ChunkLease> c = ChunkLease::take();
      if (!c) return std::unexpected(std::move(c.error()));
      s.chunk = std::move(*c);
    }
    return {};
  }
  bool full() const { return queued_ == kAheadChunks; }
  bool empty() const { return queued_ == 0; }
  // Where the next read goes.
  Slot& back() { return slots_[(head_ + queued_) % kAheadChunks]; }
  void push() { ++queued_; }
  // The oldest chunk, the next to be written.
  Slot& front() { return slots_[head_]; }
  void pop() {
    head_ = (head_ + 1) % kAheadChunks;
    --queued_;
  }

 private:
  std::array<Slot, kAheadChunks> slots_;
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
};

// relayTurn's turns for a lone busy stream into an encrypting dst or out of
// a decrypting src (the path's), one after the other while the stream stays
// alone: the same reads, hook calls, bytes and writes in the same order,
// with each chunk's encryption or decryption (`stream`) on the thread's
// helper, queued as soon as the chunk is read, while the pump writes the
// chunks before it and reads the ones after. Between its turns
// the pump lets the scheduler run as after a busy turn, the chunks read
// ahead still encrypting meanwhile, and goes on while no other pump of the
// thread has moved a byte and the helper has had a core for some of the
// work. Otherwise, and when the source would block (or a read did not fill
// its chunk) or fails, it writes what it read and returns as relayTurn's
// last turn would. A chunk's hook call is made when its turn to be written
// comes (relayTurn makes it between the read and the write), so a failed
// write leaves the chunks read ahead of it uncounted, as relayTurn would not
// have read them. A failed decryption is what relayTurn's read would have
// given: a read of no bytes that failed.
asio::awaitable<Turn> relayAhead(StreamConn& src, StreamConn& dst, KeyStream& stream,
                                 const IdleTimeout& timeout, const TrafficHook& addTraffic,
                                 const DebugLog& debug, Ahead& ahead, bool& streaming) {
  const AheadPath& path = ahead.path;
  AheadChunks chunks;
  if (Result<void> taken = chunks.take(); !taken) {
    debug.println("relay:", taken.error());
    co_return Turn::Stop;
  }
  // Made after the chunks, so it goes before them: it waits for the helper
  // to leave their bytes before they go back to the pool.
  encrypt_ahead::Lane lane;
  AheadReads reads;
  LaneCounts counted;  // the lane's counts when the pump last looked
  const auto fill = [&] {
    while (!chunks.full() && reads.mayRead()) {
      AheadChunks::Slot& s = chunks.back();
      const std::span<std::uint8_t> buf = s.chunk.span();
      setReadTimeout(src, timeout);
      const std::optional<IoResult> r = path.readNow(src, buf);
      reads.read(r, buf.size());
      if (!r) break;
      if (r->n > 0) {
        lastActive() = &src;
        s.n = r->n;
        lane.submit(s.job, stream, buf.first(s.n));
        chunks.push();
      }
      if (reads.state() == AheadReads::State::Reading) streaming = true;
    }
  };
  fill();
  while (!chunks.empty()) {
    AheadChunks::Slot& s = chunks.front();
    Result<void> ok = lane.finish(s.job);
    if (addTraffic) addTraffic(!ok && path.decrypts() ? 0 : static_cast<std::int64_t>(s.n));
    if (!ok) {
      if (!path.decrypts()) debug.println("write:", ok.error());
      co_return Turn::Stop;
    }
    setWriteTimeout(dst, timeout);
    if (!written(co_await path.write(dst, s.chunk.span().first(s.n)), debug)) co_return Turn::Stop;
    chunks.pop();
    if (reads.usedUp()) {
      const LaneCounts now = LaneCounts::of(lane);
      const LaneCounts turn = now.since(std::exchange(counted, now));
      if (!ahead.keeps(turn.ran, turn.taken)) {
        reads.stop();
      } else {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (lastActive() != &src || path.batches(stream) || !encrypt_ahead::coreFree()) reads.stop();
        reads.goOn();
      }
    }
    reads.written();
    fill();
  }
  if (reads.state() != AheadReads::State::Last) {
    const LaneCounts rest = LaneCounts::of(lane).since(counted);  // the turn's rest
    ahead.keeps(rest.ran, rest.taken);
  }
  if (reads.endedEmpty() && addTraffic) addTraffic(0);
  co_return reads.turnEnd();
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
        waits(src->canWaitReadable()),
        ahead{AheadPath::of(*src, *dst)} {}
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
// other (encrypt_batch.h), and encrypt_ahead::coreFree(). A pump out of a
// connection whose method decrypts ahead (CipherInfo::decryptsAhead: those
// slower to decrypt than the copy) decrypts ahead under the same rules, once
// the client's vector and the bytes read with the header are taken
// (AheadPath::stream).
// When several streams keep a thread busy, each encrypts on its own thread
// as before, and the helper stays asleep.
asio::awaitable<void> runTurns(std::shared_ptr<Pump> p) {
  for (;;) {
    KeyStream* const stream = p->ahead.path.stream();
    Turn turn = Turn::Stop;
    const bool wasStreaming = std::exchange(p->streaming, false);
    if (stream != nullptr && wasStreaming && lastActive() == p->src.get() && p->ahead.pause == 0 &&
        !p->ahead.path.batches(*stream) && encrypt_ahead::coreFree()) {
      turn = co_await relayAhead(*p->src, *p->dst, *stream, p->timeout, p->addTraffic, p->debug, p->ahead,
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
