#include "ostrel/pipe.h"

#include <optional>

#include "ostrel/leakybuf.h"
#include "ostrel/log.h"

namespace ostrel {

void setReadTimeout(StreamConn& c, const ReadTimeout& readTimeout) {
  const std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout.count() == 0) return;
  const Clock::time_point now = Clock::now();
  // A time-out too large to add means no deadline in any practical sense.
  const Clock::time_point deadline =
      timeout > Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  c.setReadDeadline(deadline);
}

namespace {
// How many reads in a row may complete at once before the pump waits for one
// through the scheduler, so that a connection with data always queued cannot
// keep the other connections of its thread from running.
constexpr int kReadsNowPerTurn = 16;

// The pump's exit steps, on every way out (also when its frame is destroyed
// unfinished): the buffer back to the pool first, then dst closed.
struct PumpExit {
  Buffer& buf;
  StreamConn& dst;
  ~PumpExit() {
    leakyBuf.put(std::move(buf));
    dst.close();
  }
};

struct ReadStatus {
  std::size_t n;
  bool failed;
};
// Read errors only stop the pump; they are never logged.
ReadStatus status(const IoResult& r) { return {r.n, static_cast<bool>(r.err)}; }

// A read that completes at once, within the pump's turn.
bool readNow(StreamConn& src, Buffer& buf, int readsNow, ReadStatus& read) {
  if (readsNow >= kReadsNowPerTurn) return false;
  std::optional<IoResult> r = src.readNow(buf.span());
  if (!r) return false;
  read = status(*r);
  return true;
}

bool written(const IoResult& w) {
  if (!w.err) return true;
  debug.println("write:", w.err);
  return false;
}
}  // namespace

// The loop keeps only a count and a flag across its suspensions, so the frame
// each idle pump holds stays small.
asio::awaitable<void> pipeThenClose(std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst, const ReadTimeout& timeout,
                                    TrafficHook addTraffic) {
  Buffer buf = leakyBuf.get();
  const PumpExit exit{buf, *dst};
  for (int readsNow = 0;; ++readsNow) {
    setReadTimeout(*src, timeout);
    ReadStatus read{};
    if (!readNow(*src, buf, readsNow, read)) {
      readsNow = 0;
      read = status(co_await src->read(buf.span()));
    }
    if (addTraffic) addTraffic(static_cast<std::int64_t>(read.n));
    if (read.n > 0 && !written(co_await dst->write(buf.span().first(read.n)))) break;
    if (read.failed) break;  // the bytes that came with the error are written already
  }
}

}  // namespace ostrel
