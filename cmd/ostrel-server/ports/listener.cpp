#include "ostrel-server/ports/listener.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>

#include "ostrel-server/core/registry.h"
#include "ostrel-server/core/server.h"
#include "ostrel/base/log.h"
#include "ostrel/base/printable.h"
#include "ostrel/crypto/cipher.h"
#include "ostrel/net/close.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/stream/header_reader.h"
#include "ostrel/stream/pipe.h"

using ostrel::tcp;

namespace {

// Waits between accept attempts after a failure while the listener is still
// open (descriptor or memory exhaustion, an aborted connection): 5 ms, doubled
// after every further failure up to 1 s, back to 5 ms after a success.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next() {
    const auto d = delay_;
    delay_ = std::min(delay_ * 2, kMax);
    return d;
  }
  void reset() { delay_ = kMin; }

 private:
  static constexpr std::chrono::milliseconds kMin{5}, kMax{1000};
  std::chrono::milliseconds delay_ = kMin;
};

// How many connections a listener takes from its backlog in a row before it
// lets the connections it started run.
constexpr int kAcceptBatch = 16;

// One accept4 with the flags the stream wants, so that no ioctl follows it:
// non-blocking (TcpStream's reads and sends rely on it) and close-on-exec. The
// peer's address comes with it (no getpeername later). would_block when the
// backlog is empty.
std::error_code acceptNow(tcp::acceptor& ln, const tcp& protocol, tcp::socket& out, tcp::endpoint& peer) {
  socklen_t len = static_cast<socklen_t>(peer.capacity());
  const int fd = ::accept4(ln.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::system_category());
  peer.resize(len);  // never more than its capacity, which accept4 was given
  return ostrel::adoptNonBlocking(out, protocol, fd);
}

// Wraps an accepted socket and starts its handler, on the listener's (and
// the socket's) context.
void startHandler(Server& server, const asio::any_io_executor& ex, tcp::socket sock,
                  const tcp::endpoint& peer, ostrel::Cipher cipher, const std::string& port,
                  std::shared_ptr<ostrel::ReplayFilter> replay) {
  auto conn = ostrel::newConn(std::make_unique<ostrel::TcpStream>(std::move(sock), peer), std::move(cipher));
  conn->setReplayFilter(std::move(replay));
  asio::co_spawn(ex, handleConnection(server, std::move(conn), port), asio::detached);
}

// The end of a client's handling: "closed pipe" in the debug log, one client
// handler less, one active connection of the port less. Made when the client
// is taken on; it goes with the handler's frame on an early exit, or with the
// pump that relays to the client once both pumps run (when that pump ends,
// or is destroyed at shutdown). The addresses are kept only where the debug
// log is on.
class ClientEnd {
 public:
  ClientEnd(Server& server, std::shared_ptr<PortCounters> counters, std::unique_ptr<LiveConns::Handle> live)
      : server_(server), counters_(std::move(counters)), live_(std::move(live)) {}
  ~ClientEnd() {
    if (pipe_) server_.settings.debug.printf("closed pipe {}<->{}\n", pipe_->client, pipe_->host);
    server_.connCounter.decrement();
    counters_->active.fetch_sub(1, std::memory_order_relaxed);
  }
  ClientEnd(const ClientEnd&) = delete;
  ClientEnd& operator=(const ClientEnd&) = delete;

  void name(std::string client, std::string host) {
    if (!server_.settings.debug.on) return;
    pipe_ = std::make_unique<Names>(Names{std::move(client), std::move(host)});
  }

 private:
  struct Names {
    std::string client, host;
  };
  Server& server_;
  std::shared_ptr<PortCounters> counters_;
  std::unique_ptr<LiveConns::Handle> live_;  // the drain's entry of the connection
  std::unique_ptr<Names> pipe_;
};

// Closes a connection on an early exit of the handler, unless handed on.
struct CloseUnlessHanded {
  const bool& handed;
  ostrel::StreamConn& conn;
  ~CloseUnlessHanded() {
    if (!handed) (void)conn.close();  // a failed close still lets the connection go
  }
};

// Why a target header could not be read, by the read's error: a stream that
// ended or failed is the client gone, a passed deadline a time-out, the rest
// an invalid header.
HandshakeFailure handshakeFailure(const ostrel::Error& e) {
  switch (e.kind()) {
    case ostrel::Error::Kind::Timeout: return HandshakeFailure::Timeout;
    case ostrel::Error::Kind::Eof:
    case ostrel::Error::Kind::UnexpectedEof:
    case ostrel::Error::Kind::Closed:
    case ostrel::Error::Kind::System: return HandshakeFailure::Closed;
    default: return HandshakeFailure::Header;
  }
}

// The pump's hook for one direction: the port's total (the manager's
// report), the direction's byte counter, both without a lock, and the
// connection's last activity, which the stop's drain looks at.
ostrel::TrafficHook directionHook(ostrel::TrafficHook total, std::shared_ptr<PortCounters> counters,
                                  Direction d, std::shared_ptr<LiveConns::Entry> live) {
  return
      [total = std::move(total), counters = std::move(counters), d, live = std::move(live)](std::int64_t n) {
        if (total) total(n);
        counters->addBytes(Proto::Tcp, d, static_cast<std::uint64_t>(n));
        live->touch();
      };
}

}  // namespace

ostrel::Result<ostrel::Cipher> PortCipher::copyForConnection(Server& server) {
  if (made_.load(std::memory_order_acquire)) return cipher_->copy();
  std::lock_guard lock(mu_);
  if (!cipher_) {
    ostrel::log::println("creating cipher for port:", port_);
    std::shared_ptr<const Config> cfg = server.config();
    ostrel::Result<ostrel::Cipher> made = ostrel::newCipher(cfg->method, password_);
    if (!made) {
      ostrel::log::errorf("Error generating cipher for port: {} {}\n", port_, made.error());
      return std::unexpected(std::move(made.error()));
    }
    cipher_.emplace(std::move(*made));
    // A filter that cannot be had was logged; the port goes on without one.
    replay_ = server.replayFilters.forKey(port_, cipher_->key()).value_or(nullptr);
    made_.store(true, std::memory_order_release);
  }
  return cipher_->copy();
}

asio::awaitable<void> acceptLoop(Server& server, std::string port, std::shared_ptr<PortCipher> cipher,
                                 std::shared_ptr<tcp::acceptor> ln) {
  auto ex = co_await asio::this_coro::executor;
  const ostrel::DebugLog& debug = server.settings.debug;
  std::error_code ec;
  const tcp protocol = ln->local_endpoint(ec).protocol();
  ln->non_blocking(true, ec);  // accept4 returns would_block on an empty backlog
  AcceptBackoff backoff;
  asio::steady_timer pause(ex);
  for (;;) {
    // Takes what the backlog holds, then waits for more (readable: a
    // connection is queued, or the listener was closed).
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      tcp::socket sock(ex);
      tcp::endpoint peer;
      ec = acceptNow(*ln, protocol, sock, peer);
      if (ec) break;
      backoff.reset();
      if (ostrel::Result<ostrel::Cipher> c = cipher->copyForConnection(server)) {
        startHandler(server, ex, std::move(sock), peer, std::move(*c), port, cipher->replay());
      } else {  // the cipher's failure is logged where it was made
        ostrel::closeQuietly(sock);
      }
    }
    if (!ec) {
      // A full batch: the backlog may hold more; let the others run first.
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (!ln->is_open()) {
      // Closed by the registry (removal or re-key): the normal end of the
      // task, said in the debug log unless the whole server stops.
      if (!server.stopping.load()) debug.printf("accept error: {}\n", ostrel::Error::closed());
      co_return;
    }
    // An empty backlog is waited for, never taken for a failure (which would
    // pause the listener for the back-off, 5 ms doubled up to 1 s).
    if (ostrel::wouldBlock(ec)) {
      auto [wec] = co_await ln->async_wait(tcp::acceptor::wait_read, ostrel::kAwaitTuple);
      if (wec && !ln->is_open()) {
        if (!server.stopping.load()) debug.printf("accept error: {}\n", ostrel::Error::closed());
        co_return;
      }
      continue;
    }
    // A failure such as running out of descriptors or memory, or a client
    // that reset before being accepted, is passing: ending the task on it
    // would leave the port open but deaf for good. Wait a little (the
    // pending clients stay queued in the kernel) and accept again.
    debug.printf("accept error: {}\n", ostrel::Error::system("accept", ec));
    pause.expires_after(backoff.next());
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void startListeners(Server& server, const std::string& port, const std::string& password,
                    const std::vector<std::shared_ptr<tcp::acceptor>>& group) {
  auto cipher = std::make_shared<PortCipher>(port, password);
  for (const auto& ln : group) {
    auto ex = ln->get_executor();
    asio::co_spawn(ex, acceptLoop(server, port, cipher, ln), asio::detached);
  }
}

asio::awaitable<void> handleConnection(Server& server, std::shared_ptr<ostrel::Conn> conn, std::string port) {
  const ostrel::DebugLog& debug = server.settings.debug;
  if (const std::int64_t reached = server.connCounter.increment())
    ostrel::log::printf("Number of client connections reaches {}\n", reached);

  std::shared_ptr<PortCounters> counters = server.metrics.port(port);
  counters->connections.fetch_add(1, std::memory_order_relaxed);
  counters->active.fetch_add(1, std::memory_order_relaxed);

  std::unique_ptr<LiveConns::Handle> liveHandle =
      server.liveConns.add(co_await asio::this_coro::executor, conn);
  const std::shared_ptr<LiveConns::Entry> live = liveHandle->entry();
  auto end = std::make_unique<ClientEnd>(server, counters, std::move(liveHandle));
  // The address texts are made only for a line that prints them (the debug
  // log, a failure): most connections print none.
  const auto clientText = [&server, &conn] { return server.sanitizeAddr(conn->remoteAddr()); };
  if (debug.on) {
    const std::string client = clientText();
    // The local address costs a system call: asked only for the line.
    debug.printf("new client {}->{}\n", client, conn->localAddr());
    end->name(client, std::string());
  }

  bool handed = false;
  // The client connection is closed at once on an early exit (a bad header,
  // a failed dial) rather than left open until its last reference goes: a
  // client that sent a bad header must not hold a descriptor any longer.
  CloseUnlessHanded closeClient{handed, *conn};

  ostrel::Result<ostrel::Target> request = co_await ostrel::getRequest(*conn, server.idleTimeout);
  // Its header named a target: now the client's vector is remembered (not
  // before, or junk sent without the key would push vectors out of the
  // filter), and of two copies of one stream that came at once the second
  // is refused here.
  if (request && !(request->isName() && request->name().find('\0') != std::string::npos) &&
      !conn->rememberVector())
    request = std::unexpected(ostrel::kErrReplayedVector);
  if (!request && request.error().code() == ostrel::Errc::ReplayedVector) {
    // Closed as a bad header is, nothing dialled.
    counters->count(HandshakeFailure::Replay);
    ostrel::log::printf("replayed initialisation vector from {} on port {}\n", clientText(), port);
    co_return;
  }
  if (!request) {
    const HandshakeFailure why = handshakeFailure(request.error());
    counters->count(why);
    // A client that went without sending a byte (a TCP probe, a port scan,
    // a balancer's check) is ordinary: the same line, at notice priority.
    if (why == HandshakeFailure::Closed && request.error().kind() != ostrel::Error::Kind::UnexpectedEof &&
        !conn->receivedAny())
      ostrel::log::noticeln("error getting request", clientText(), conn->localAddr(), request.error());
    else ostrel::log::errorln("error getting request", clientText(), conn->localAddr(), request.error());
    co_return;
  }
  const ostrel::Target& target = *request;
  // Only for the log lines: a name is the client's bytes, control bytes and all.
  const auto hostText = [&target] { return ostrel::printable(target.text()); };
  if (debug.on) end->name(clientText(), hostText());
  if (target.isName() && target.name().find('\0') != std::string::npos) {
    // Closed at once as well, for the same reason.
    counters->count(HandshakeFailure::Header);
    ostrel::log::errorln("invalid domain name.");
    co_return;
  }

  if (debug.on) debug.println("connecting", hostText());
  ostrel::Result<std::unique_ptr<ostrel::TcpStream>> dialed =
      co_await ostrel::dial(target, &server.targetGuard);
  if (!dialed && ostrel::isRefusal(dialed.error())) {
    ostrel::log::println(dialed.error().message());
    co_return;
  }
  if (!dialed) {
    // A lookup's error text holds the name as well.
    const std::string why = ostrel::printable(dialed.error().message());
    counters->count(dialed.error().isLookup() ? DialFailure::Lookup : DialFailure::Connect);
    if (dialed.error().isFdExhaustion()) ostrel::log::errorln("dial error:", why);
    else ostrel::log::errorln("error connecting to:", hostText(), why);
    co_return;
  }
  std::shared_ptr<ostrel::StreamConn> remote = std::move(*dialed);
  live->target = remote;  // on this thread, as the drain's close that reads it

  if (debug.on) debug.printf("piping {}<->{}", clientText(), hostText());

  // Both pumps run on their own from here, and this frame ends: an idle
  // relayed connection keeps no coroutine frame. The pump to the client
  // closes it and carries the client's end; the pump to the target closes
  // the target.
  ostrel::TrafficHook hook = server.passwdManager.trafficHook(port);
  const auto ex = co_await asio::this_coro::executor;
  handed = true;
  ostrel::startPipe(ex, conn, remote, server.idleTimeout, directionHook(hook, counters, Direction::Up, live),
                    debug);
  ostrel::startPipe(ex, remote, conn, server.idleTimeout,
                    directionHook(std::move(hook), counters, Direction::Down, live), debug,
                    [end = std::move(end)] {});
}
