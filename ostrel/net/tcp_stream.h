// Network primitives shared by the relay: the stream-connection interface that
// the pump and the header reader work on, plain TCP streams with watchdog read
// deadlines, listening, dialling, and system-error classification. Address
// text (addr.h), binding (bind.h) and the deadline watchdog (watchdog.h) come
// with it; name resolution (resolver.h) and the worker pool (workers.h) have
// headers of their own.
//
// Threading: every asio object lives on one worker's io_context and is touched
// only there. All coroutines here must run on the executor of the object they
// use. Code on another thread posts to that executor (see postClose).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "ostrel/base/affinity.h"
#include "ostrel/base/error.h"
#include "ostrel/net/addr.h"
#include "ostrel/net/bind.h"
#include "ostrel/net/close.h"
#include "ostrel/net/target.h"
#include "ostrel/net/target_guard.h"
#include "ostrel/net/watchdog.h"

namespace ostrel {

// Completion token for asio operations inside coroutines: the results as one
// tuple, error code first, never an exception. (asio 1.22 keeps as_tuple in
// its experimental namespace.)
inline constexpr asio::experimental::as_tuple_t<asio::use_awaitable_t<>> kAwaitTuple{};

// Count and error of one read or write, both as the operation gave them
// (data and an error can come together).
struct IoResult {
  std::size_t n = 0;
  Error err;
};

// A stream connection as the relay sees it. read returns at most b.size()
// bytes; n == 0 with no error does not happen. close() makes a pending read on
// the same connection fail; closing twice is harmless.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual asio::awaitable<IoResult> read(std::span<std::uint8_t> b) = 0;
  // The same read when it can complete without waiting (data already queued,
  // end of stream, a passed deadline, a closed stream); nothing when it would
  // have to wait, and then nothing was consumed. A busy relay reads this way
  // to skip the scheduler's round trip (a reactor poll) per chunk.
  virtual std::optional<IoResult> readNow(std::span<std::uint8_t> /*b*/) { return std::nullopt; }
  // Whether waitReadable works on this stream. A stream that cannot wait so
  // is read with read(), whose buffer is held while it waits.
  virtual bool canWaitReadable() const { return false; }
  // Waits, holding no buffer, until readNow can complete without waiting
  // (data, end of stream, an error), failing as a read would (deadline,
  // close: n is 0). It may wake without data; readNow then finds nothing.
  virtual asio::awaitable<IoResult> waitReadable() { co_return IoResult{}; }
  // The same wait with a callback instead of a coroutine, so that a waiting
  // pump keeps no frame: `then` runs once, on the stream's executor and never
  // inside this call, with what waitReadable would return. Only for streams
  // that canWaitReadable(); others call `then` with an error at once.
  using WaitCallback = std::move_only_function<void(IoResult)>;
  virtual void waitReadableThen(WaitCallback then) {
    then(IoResult{0, Error("this stream cannot wait for input")});
  }
  // Writes all of b (or fails); n is what was written.
  virtual asio::awaitable<IoResult> write(std::span<const std::uint8_t> b) = 0;
  // The same, free to overwrite b's bytes on the way (an encrypting stream
  // encrypts them in place instead of copying them to a buffer of its own).
  virtual asio::awaitable<IoResult> writeInPlace(std::span<std::uint8_t> b) { return write(b); }
  virtual Result<void> close() = 0;
  // Reads fail with Error::timeout() once t has passed; Clock::time_point::max()
  // means none. Renewing is one store: no timer is re-armed per read.
  virtual void setReadDeadline(Clock::time_point t) = 0;
  // Writes from now on fail with Error::timeout() once they have made no
  // progress for `idle`; 0 means no limit. A stream whose writes never wait
  // may ignore it.
  virtual void setWriteIdleLimit(std::chrono::nanoseconds /*idle*/) {}
  virtual std::string localAddr() const = 0;   // address text
  virtual std::string remoteAddr() const = 0;  // address text
};

// A plain TCP connection with a watchdog read deadline: one timer per
// connection sleeps until the stored deadline and, when it finds it passed,
// cancels only the pending read (which fails with Error::timeout(); a read
// that starts after the deadline fails at once). The same timer watches a
// write that has to wait, under the write idle limit. close() cancels a
// pending read and write (Error::closed()) and stops the timer; reads and
// writes after it fail with Error::closed(). End of stream reads as
// Error::eof(). The constructor sets TCP_NODELAY. Use it on its socket's
// executor only; the socket belongs to an io_context (as every socket of this
// program does: the watchdog's timer is made for that context).
//
// How close() lets the socket go: after a write timed out, with a reset (the
// peer reads nothing, and the kernel drops what is queued for it); after
// bytes were written while the peer has not ended its side, and some of them
// are not acknowledged yet or input waits unread, by a lingering close
// (linger.h), so that a peer still sending does not get a reset that throws
// away the last bytes it was sent; otherwise at once.
class TcpStream final : public StreamConn {
 public:
  explicit TcpStream(tcp::socket socket);
  // For a socket that is non-blocking already (adoptNonBlocking) and whose
  // peer is known (from accept4 or the dial): no system call but TCP_NODELAY.
  TcpStream(tcp::socket socket, const tcp::endpoint& remote);
  ~TcpStream() override;

  asio::awaitable<IoResult> read(std::span<std::uint8_t> b) override;
  std::optional<IoResult> readNow(std::span<std::uint8_t> b) override;
  bool canWaitReadable() const override { return true; }
  // An asio operation (no coroutine frame while it waits), cancelled by the
  // deadline's watchdog like a read.
  asio::awaitable<IoResult> waitReadable() override;
  void waitReadableThen(WaitCallback then) override;
  // Sends at once what the socket takes and waits only for the rest, so a
  // write that fits the send buffer never goes through the scheduler (nor
  // reads the clock for its idle limit).
  asio::awaitable<IoResult> write(std::span<const std::uint8_t> b) override;
  Result<void> close() override;
  void setReadDeadline(Clock::time_point t) override;
  void setWriteIdleLimit(std::chrono::nanoseconds idle) override { writeIdle_ = idle; }
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  // read as an asio operation for any completion token with the signature
  // void(IoResult) (read is this with use_awaitable). A wrapper that
  // completes its own operation from it (Conn) saves the
  // coroutine frame a co_await would cost. A completion without an executor
  // of its own runs on the socket's.
  template <class Token>
  auto asyncRead(std::span<std::uint8_t> b, Token&& token);

  tcp::socket& socket() { return socket_; }

 private:
  using StreamWatchdog = Watchdog<2>;
  static constexpr std::size_t kReadLane = 0, kWriteLane = 1;
  template <class Handler>
  struct ReadCompletion;
  struct ReadInitiation;
  struct WaitInitiation;
  // Before a read: fails with Error::closed() or Error::timeout() to fail the
  // read at once; on success the watchdog's time-out mark is cleared.
  Result<void> readPrecheck();
  IoResult readResult(std::error_code ec, std::size_t n);
  IoResult writeResult(std::error_code ec, std::size_t n);
  // The part of a write that has to wait for room, watched by the idle limit.
  asio::awaitable<IoResult> writeRest(std::span<const std::uint8_t> rest, std::size_t sent);
  // Debug builds: that the caller runs on the socket's context (affinity.h).
  void checkThread() { OSTREL_ASSERT_ON_CONTEXT(socket_.get_executor(), "TcpStream"); }
  // Sets the lane's deadline, making the watchdog on the first finite one.
  void watchUntil(std::size_t lane, Clock::time_point t);
  // The local address, asked of the socket at the first use (only log lines
  // need it) and kept from then on, also after close.
  const tcp::endpoint& localEndpoint() const;

  tcp::socket socket_;
  // Made on the first finite deadline; it holds the read deadline and, while
  // a write waits, the time the write fails unless it makes progress first.
  std::shared_ptr<StreamWatchdog> watchdog_;
  // Bound to every read; the watchdog emits on it to cancel only the read.
  asio::cancellation_signal readCancel_;
  // Bound to a write's wait for room, likewise.
  asio::cancellation_signal writeCancel_;
  std::chrono::nanoseconds writeIdle_{0};
  bool closed_ = false;
  // What close() needs to know to choose how the socket goes (see above).
  bool wrote_ = false;         // some bytes were written
  bool inputEnded_ = false;    // a read met the end of stream or an error
  bool writeTimedOut_ = false; // a write failed on its idle limit
  // Address texts are made on demand from these: cheaper than two strings
  // per connection, and still readable after close. The peer's comes from
  // the accept or the dial.
  mutable tcp::endpoint local_;
  mutable bool localKnown_ = false;
  tcp::endpoint remote_;
};

namespace detail {
// Completes `handler` with `r` later on its executor (or `fallback`), never
// inside the initiating call.
template <class Handler, class Executor>
void postResult(Handler&& handler, IoResult r, const Executor& fallback) {
  auto ex = asio::get_associated_executor(handler, fallback);
  asio::post(
      ex, [h = std::forward<Handler>(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
}
}  // namespace detail

// The completion of a read, or of a wait for input (no count): maps the
// socket's (error, count) to an IoResult and carries the stream's read
// cancellation slot, through which the watchdog's time-out and close end just
// this operation.
template <class Handler>
struct TcpStream::ReadCompletion {
  TcpStream* self;
  Handler handler;

  using executor_type = asio::associated_executor_t<Handler, tcp::socket::executor_type>;
  executor_type get_executor() const noexcept {
    return asio::get_associated_executor(handler, self->socket_.get_executor());
  }
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return self->readCancel_.slot(); }
  void operator()(std::error_code ec, std::size_t n = 0) { std::move(handler)(self->readResult(ec, n)); }
};

struct TcpStream::ReadInitiation {
  template <class Handler>
  void operator()(Handler&& handler, TcpStream* self, std::span<std::uint8_t> b) const {
    self->checkThread();
    if (Result<void> early = self->readPrecheck(); !early) {
      detail::postResult(std::forward<Handler>(handler), IoResult{0, std::move(early.error())},
                         self->socket_.get_executor());
      return;
    }
    self->socket_.async_read_some(
        asio::buffer(b.data(), b.size()),
        ReadCompletion<std::decay_t<Handler>>{self, std::forward<Handler>(handler)});
  }
};

template <class Token>
auto TcpStream::asyncRead(std::span<std::uint8_t> b, Token&& token) {
  return asio::async_initiate<Token, void(IoResult)>(ReadInitiation{}, token, this, b);
}

// Puts fd, a socket of the protocol opened or accepted non-blocking
// (SOCK_NONBLOCK), into `out` (closed, of an io_context) and tells asio it is
// non-blocking, which saves the ioctl asio makes before a socket's first
// operation. On failure fd is closed.
std::error_code adoptNonBlocking(tcp::socket& out, const tcp& protocol, int fd);

// Full read: repeats reads until b is filled. An end of stream before the
// first byte gives Error::eof(), after some bytes Error::unexpectedEof().
// Bytes that are there already are taken without a wait (readNow).
asio::awaitable<Result<void>> readFull(StreamConn& c, std::span<std::uint8_t> b);

// Connects to an address text, trying its addresses in order (no connect
// time-out of its own). Runs on, and returns a stream bound to, the calling
// coroutine's executor. Failures read "dial tcp: address <text>: <fault>",
// "dial tcp: lookup <host>: <reason>" or "dial tcp <addr>: connect: <reason>"
// (the last address tried); system causes are kept as the code
// (Error::isFdExhaustion for EMFILE/ENFILE), and a failed lookup is of
// Error::Kind::Lookup (isLookup).
asio::awaitable<Result<std::unique_ptr<TcpStream>>> dial(std::string address);
// The same for a header's target: an IP address is connected to as it is, a
// name is looked up first (failures as above). With a guard, every address
// the target gives is checked before any is connected to; a refused one
// fails the dial with the guard's refusal (isRefusal), nothing connected.
asio::awaitable<Result<std::unique_ptr<TcpStream>>> dial(Target target, const TargetGuard* guard = nullptr);

// Listens on all local addresses of both families ([::], not v6-only; 0.0.0.0
// on a kernel without IPv6; see bindSocket) at the port text, on the given
// context, with the options (by default SO_REUSEADDR) and the largest backlog
// the kernel grants. Failures read "listen tcp :<port>: bind: <reason>" and
// the like.
Result<tcp::acceptor> listenTcp(asio::io_context& ctx, std::string_view port,
                                BindOptions options = {.reuseAddress = true});

// Posts the close of an asio object to its own executor; safe from any thread.
template <class Closable>
void postClose(const std::shared_ptr<Closable>& obj) {
  asio::post(obj->get_executor(), [obj] { closeQuietly(*obj); });
}

}  // namespace ostrel
