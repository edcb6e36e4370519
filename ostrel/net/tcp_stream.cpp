#include "ostrel/net/tcp_stream.h"

#include <algorithm>
#include <limits>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/this_coro.hpp>

#include "ostrel/net/linger.h"
#include "ostrel/net/resolver.h"

namespace ostrel {

TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // Synchronous reads and sends then return would_block instead of waiting:
  // readNow and the first step of write rely on it.
  socket_.non_blocking(true, ec);
  remote_ = socket_.remote_endpoint(ec);
}

TcpStream::TcpStream(tcp::socket socket, const tcp::endpoint& remote)
    : socket_(std::move(socket)), remote_(remote) {
  std::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
}

const tcp::endpoint& TcpStream::localEndpoint() const {
  if (!localKnown_ && socket_.is_open()) {
    std::error_code ec;
    local_ = socket_.local_endpoint(ec);
    localKnown_ = !ec;
  }
  return local_;
}

namespace {
// Reaches the asio state of a tcp::socket (its implementation's flags), which
// asio keeps protected.
struct SocketState : tcp::socket {
  static asio::detail::socket_ops::state_type& of(tcp::socket& s) {
    return (s.*(&SocketState::impl_)).get_implementation().state_;
  }
};
}  // namespace

std::error_code adoptNonBlocking(tcp::socket& out, const tcp& protocol, int fd) {
  std::error_code ec;
  out.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Tells asio the descriptor is non-blocking already. Also clears "possible
  // duplicate", which assign sets: the descriptor is fresh, so its close takes
  // it out of the epoll set by itself and asio need not remove it first (one
  // epoll_ctl per socket).
  auto& state = SocketState::of(out);
  state |= asio::detail::socket_ops::non_blocking;
  state &= static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
  return {};
}

TcpStream::~TcpStream() {
  if (watchdog_) watchdog_->stop();
}

Result<void> TcpStream::readPrecheck() {
  if (closed_) return std::unexpected(Error::closed());
  if (watchdog_ && watchdog_->deadline(kReadLane) != Clock::time_point::max()) {
    if (Clock::now() >= watchdog_->deadline(kReadLane)) return std::unexpected(Error::timeout());
    watchdog_->clearFired(kReadLane);
  }
  return {};
}

IoResult TcpStream::readResult(std::error_code ec, std::size_t n) {
  if (!ec) return IoResult{n, {}};
  if (ec == asio::error::eof) {
    inputEnded_ = true;
    return IoResult{n, Error::eof()};
  }
  if (closed_) return IoResult{n, Error::closed()};
  if (ec == asio::error::operation_aborted && watchdog_ && watchdog_->fired(kReadLane))
    return IoResult{n, Error::timeout()};
  inputEnded_ = true;  // a reset or another fault: nothing more will come
  return IoResult{n, Error::system("read", ec)};
}

IoResult TcpStream::writeResult(std::error_code ec, std::size_t n) {
  if (n > 0) wrote_ = true;
  if (!ec) return IoResult{n, {}};
  if (closed_) return IoResult{n, Error::closed()};
  if (ec == asio::error::operation_aborted && watchdog_ && watchdog_->fired(kWriteLane)) {
    writeTimedOut_ = true;
    return IoResult{n, Error::timeout()};
  }
  return IoResult{n, Error::system("write", ec)};
}

// Reads and writes are asio operations rather than coroutines: a pending read
// then costs only asio's operation and its awaitable glue, not one more
// coroutine frame per idle connection.
asio::awaitable<IoResult> TcpStream::read(std::span<std::uint8_t> b) {
  return asyncRead(b, asio::use_awaitable);
}

std::optional<IoResult> TcpStream::readNow(std::span<std::uint8_t> b) {
  checkThread();
  if (Result<void> early = readPrecheck(); !early) return IoResult{0, std::move(early.error())};
  std::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(b.data(), b.size()), ec);
  if (wouldBlock(ec)) return std::nullopt;
  return readResult(ec, n);
}

// The wait for readability: the socket's own async_wait with the read's
// completion, so that the watchdog's time-out and close end it as they end a
// read. asio's reactor is edge-triggered, but it re-arms the socket
// (epoll_ctl MOD) for every wait, and the kernel then reports a socket that is
// readable already: a wait started at any time sees data that came before it.
struct TcpStream::WaitInitiation {
  template <class Handler>
  void operator()(Handler&& handler, TcpStream* self) const {
    self->checkThread();
    if (Result<void> early = self->readPrecheck(); !early) {
      detail::postResult(std::forward<Handler>(handler), IoResult{0, std::move(early.error())},
                         self->socket_.get_executor());
      return;
    }
    self->socket_.async_wait(tcp::socket::wait_read,
                             ReadCompletion<std::decay_t<Handler>>{self, std::forward<Handler>(handler)});
  }
};

asio::awaitable<IoResult> TcpStream::waitReadable() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(IoResult)>(WaitInitiation{},
                                                                             asio::use_awaitable, this);
}

void TcpStream::waitReadableThen(WaitCallback then) {
  WaitInitiation{}(std::move(then), this);
}

asio::awaitable<IoResult> TcpStream::write(std::span<const std::uint8_t> b) {
  checkThread();
  if (closed_) co_return IoResult{0, Error::closed()};
  std::error_code ec;
  const std::size_t sent = socket_.write_some(asio::buffer(b.data(), b.size()), ec);
  if (!ec && sent == b.size()) co_return writeResult(ec, sent);
  if (ec && !wouldBlock(ec)) co_return writeResult(ec, 0);
  co_return co_await writeRest(b.subspan(sent), sent);
}

// Waits for room and sends what fits, until all is sent. Under an idle limit
// the deadline is set when the wait begins and moved on by every send that
// makes progress (a store; the watchdog finds it when it wakes), so a slow
// but moving peer is never cut off, and one that takes nothing is after the
// limit.
asio::awaitable<IoResult> TcpStream::writeRest(std::span<const std::uint8_t> rest, std::size_t sent) {
  const std::chrono::nanoseconds idle = writeIdle_;
  if (idle.count() != 0) {
    watchUntil(kWriteLane, nowPlus(idle));
    watchdog_->clearFired(kWriteLane);
  }
  std::error_code ec;
  while (!rest.empty()) {
    std::tie(ec) = co_await socket_.async_wait(
        tcp::socket::wait_write, asio::bind_cancellation_slot(writeCancel_.slot(), kAwaitTuple));
    if (ec) break;
    const std::size_t n = socket_.write_some(asio::buffer(rest.data(), rest.size()), ec);
    if (ec && !wouldBlock(ec)) break;
    ec.clear();
    sent += n;
    rest = rest.subspan(n);
    if (n > 0 && idle.count() != 0) watchUntil(kWriteLane, nowPlus(idle));
  }
  if (idle.count() != 0) watchUntil(kWriteLane, Clock::time_point::max());
  co_return writeResult(ec, sent);
}

Result<void> TcpStream::close() {
  checkThread();
  if (closed_) return std::unexpected(Error::closed());
  closed_ = true;
  if (watchdog_) watchdog_->stop();
  std::error_code ec;
  if (writeTimedOut_) {
    socket_.set_option(asio::socket_base::linger(true, 0), ec);  // close with a reset
  } else if (wrote_ && !inputEnded_ && socket_.is_open() && closeCouldLoseBytes(socket_)) {
    // Pending operations fail now, as a close would make them; the socket
    // itself goes on to linger.
    socket_.cancel(ec);
    lingerClose(std::move(socket_));
    return {};
  }
  socket_.close(ec);  // fails a pending read and write with operation_aborted
  if (ec) return std::unexpected(Error::system("close", ec));
  return {};
}

void TcpStream::setReadDeadline(Clock::time_point t) {
  watchUntil(kReadLane, t);
}

void TcpStream::watchUntil(std::size_t lane, Clock::time_point t) {
  checkThread();
  if (!watchdog_) {
    if (t == Clock::time_point::max() || closed_) return;  // nothing to watch
    auto& ctx = static_cast<asio::io_context&>(asio::query(socket_.get_executor(), asio::execution::context));
    watchdog_ = std::make_shared<StreamWatchdog>(ctx.get_executor(),
                                                 StreamWatchdog::Signals{&readCancel_, &writeCancel_});
  }
  StreamWatchdog::set(watchdog_, lane, t);
}

std::string TcpStream::localAddr() const {
  return addrText(localEndpoint());
}
std::string TcpStream::remoteAddr() const {
  return addrText(remote_);
}

asio::awaitable<Result<void>> readFull(StreamConn& c, std::span<std::uint8_t> b) {
  std::size_t got = 0;
  while (got < b.size()) {
    // Not a conditional expression around the co_await: GCC 12 frees its
    // temporaries twice.
    IoResult r;
    if (std::optional<IoResult> now = c.readNow(b.subspan(got))) r = std::move(*now);
    else r = co_await c.read(b.subspan(got));
    got += r.n;
    if (r.err) {
      if (got >= b.size()) break;
      if (r.err.isEof() && got > 0) co_return std::unexpected(Error::unexpectedEof());
      co_return std::unexpected(std::move(r.err));
    }
  }
  co_return Result<void>{};
}

namespace {

// The same failure with a context in front of its message, kind and code kept.
Error withContext(std::string_view prefix, const Error& e) {
  if (e.kind() != Error::Kind::System) return Error(fmt::format("{}{}", prefix, e.message()));
  // A system error's text is "op: <code message>"; put the context before op.
  std::string_view op = e.message();
  const std::string tail = ": " + e.code().message();
  if (op.ends_with(tail)) op.remove_suffix(tail.size());
  else if (op == e.code().message()) op = {};
  std::string full(prefix);
  full.append(op);
  while (!full.empty() && (full.back() == ' ' || full.back() == ':')) full.pop_back();
  return Error::system(full, e.code());
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TcpStream>>> dial(std::string address) {
  Result<HostPort> parts = splitHostPort(address);
  if (!parts)
    co_return std::unexpected(Error(fmt::format("dial tcp: address {}: {}", address, parts.error())));
  const Result<std::uint16_t> portNumber = parsePort(parts->port, PortSyntax::ServiceTCP);
  if (!portNumber)
    co_return std::unexpected(Error(fmt::format("dial tcp: address {}: {}", address, portNumber.error())));
  // A named target: GCC 12 destroys a braced temporary in a co_await twice.
  Target target{std::move(parts->host), *portNumber};
  co_return co_await dial(std::move(target));
}

asio::awaitable<Result<std::unique_ptr<TcpStream>>> dial(Target target, const TargetGuard* guard) {
  std::vector<asio::ip::address> addrs;
  if (target.isName()) {
    Result<std::vector<asio::ip::address>> found = co_await lookupHost(target.name());
    if (!found) co_return std::unexpected(withContext("dial tcp: ", found.error()).asLookup());
    addrs = std::move(*found);
  } else {
    addrs.push_back(target.ip());
  }
  if (guard != nullptr)
    if (Result<void> allowed = guard->checkAll(addrs, target.port); !allowed)
      co_return std::unexpected(std::move(allowed.error()));

  const auto executor = co_await asio::this_coro::executor;
  Error last;
  for (const asio::ip::address& a : addrs) {
    const tcp::endpoint to(a, target.port);
    // Opened non-blocking and connected by hand: asio's connect would add an
    // ioctl before it and a poll after it.
    const int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::error_code ec;
    if (fd < 0) ec = std::error_code(errno, std::system_category());
    tcp::socket socket(executor);
    if (!ec) ec = adoptNonBlocking(socket, to.protocol(), fd);
    if (ec) {
      last = Error::system(fmt::format("dial tcp {}: socket", addrText(to)), ec);
      continue;
    }
    std::error_code cec;
    if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) != 0) {
      cec = std::error_code(errno, std::system_category());
      // To a local target the handshake is mostly over by the time connect
      // returns: asking again tells (0 once connected, the connection's
      // error once it failed, EALREADY while it is still going on) and
      // saves the wait for writability, which would also leave the socket
      // watched for room (a wake-up on every acknowledgement) for good.
      if (cec == std::errc::operation_in_progress) {
        if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0 ||
            errno == EISCONN)
          cec.clear();
        else cec = std::error_code(errno, std::system_category());
      }
      if (cec == std::errc::connection_already_in_progress) {
        std::tie(cec) = co_await socket.async_wait(tcp::socket::wait_write, kAwaitTuple);
        if (!cec) {
          int err = 0;
          socklen_t len = sizeof err;
          if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          if (err != 0) cec = std::error_code(err, std::system_category());
        }
      }
    }
    if (!cec) co_return std::make_unique<TcpStream>(std::move(socket), to);
    last = Error::system(fmt::format("dial tcp {}: connect", addrText(to)), cec);
  }
  co_return std::unexpected(std::move(last));
}

Result<tcp::acceptor> listenTcp(asio::io_context& ctx, std::string_view port, BindOptions options) {
  const std::string where = fmt::format("listen tcp :{}", port);
  const Result<std::uint16_t> portNumber = parsePort(port, PortSyntax::ServiceTCP);
  if (!portNumber) return std::unexpected(Error(fmt::format("{}: {}", where, portNumber.error())));

  tcp::acceptor acceptor(ctx);
  const Result<tcp::endpoint> bound =
      bindSocket(acceptor, tcp::endpoint(asio::ip::address_v6::any(), *portNumber), options);
  if (!bound) return std::unexpected(bound.error().prefixed(where));
  // The kernel caps the backlog at net.core.somaxconn: ask for the most.
  std::error_code ec;
  acceptor.listen(std::numeric_limits<std::uint16_t>::max(), ec);
  if (ec) return std::unexpected(Error::system(where + ": listen", ec));
  return acceptor;
}

}  // namespace ostrel
