#include "ostrel/pipe.h"

#include "ostrel/config.h"
#include "ostrel/leakybuf.h"
#include "ostrel/log.h"

namespace ostrel {

void SetReadTimeout(StreamConn& c) {
  const std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout.count() == 0) return;
  const Clock::time_point now = Clock::now();
  // A time-out too large to add means no deadline in any practical sense.
  const Clock::time_point deadline =
      timeout > Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  c.SetReadDeadline(deadline);
}

namespace {
// The pump's exit steps, on every way out (also when its frame is destroyed
// unfinished): the buffer back to the pool first, then dst closed.
struct PumpExit {
  Buffer& buf;
  StreamConn& dst;
  ~PumpExit() {
    leakyBuf.Put(std::move(buf));
    dst.Close();
  }
};
}  // namespace

asio::awaitable<void> PipeThenClose(std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst, TrafficHook addTraffic) {
  Buffer buf = leakyBuf.Get();
  const PumpExit exit{buf, *dst};
  for (;;) {
    SetReadTimeout(*src);
    IoResult r = co_await src->Read(buf.span());
    if (addTraffic) addTraffic(static_cast<std::int64_t>(r.n));
    if (r.n > 0) {
      IoResult w = co_await dst->Write(buf.span().first(r.n));
      if (w.err) {
        Debug.Println("write:", w.err);
        break;
      }
    }
    if (r.err) break;  // the bytes that came with it are written already
  }
}

}  // namespace ostrel
