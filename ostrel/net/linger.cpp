#include "ostrel/net/linger.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <asio.hpp>

#include "ostrel/base/buffers.h"
#include "ostrel/base/error.h"
#include "ostrel/net/close.h"

namespace ostrel {

namespace {

using tcp = asio::ip::tcp;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                               asio::io_context::executor_type>;

// Reads per wake at most, so that a flooding peer cannot keep its thread
// from the other connections.
constexpr int kReadsPerWake = 16;

struct Lingering {
  explicit Lingering(tcp::socket s)
      : socket(std::move(s)),
        timer(static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context))) {}

  void finish() {
    timer.cancel();
    closeQuietly(socket);
  }

  tcp::socket socket;
  Timer timer;
};

void discard(std::shared_ptr<Lingering> l);

// Waits for input (a wait started while input is queued ends at once); ends
// when the timer has closed the socket, as the wait then fails.
void awaitInput(std::shared_ptr<Lingering> l) {
  tcp::socket& socket = l->socket;
  socket.async_wait(tcp::socket::wait_read, [l = std::move(l)](std::error_code ec) mutable {
    if (ec) l->finish();
    else discard(std::move(l));
  });
}

// Discards what has come, then waits for more; ends at the input's end, at
// an error, or when no chunk can be had to read into.
void discard(std::shared_ptr<Lingering> l) {
  {
    Result<ChunkLease> chunk = ChunkLease::take();
    if (!chunk) {
      l->finish();
      return;
    }
    const std::span<std::uint8_t> buf = chunk->span();
    for (int i = 0; i < kReadsPerWake; ++i) {
      std::error_code ec;
      l->socket.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (wouldBlock(ec)) break;
      if (ec) {
        l->finish();
        return;
      }
    }
  }
  awaitInput(std::move(l));
}

}  // namespace

bool closeCouldLoseBytes(tcp::socket& s) {
  const int fd = s.native_handle();
  int unacked = 0, unread = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || ::ioctl(fd, SIOCINQ, &unread) != 0) return true;
  return unacked > 0 || unread > 0;
}

void lingerClose(tcp::socket s, std::chrono::milliseconds limit) {
  std::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) s.non_blocking(true, ec);  // the reads below must not wait
  if (ec) {  // the connection is gone already
    closeQuietly(s);
    return;
  }
  auto l = std::make_shared<Lingering>(std::move(s));
  l->timer.expires_after(limit);
  l->timer.async_wait([l](std::error_code timerEc) {
    if (timerEc) return;  // cancelled: the input ended first
    closeQuietly(l->socket);  // the pending wait fails and lets go of l
  });
  awaitInput(std::move(l));
}

}  // namespace ostrel
