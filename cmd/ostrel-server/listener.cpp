#include "listener.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <asio/experimental/as_tuple.hpp>

#include "ostrel/encrypt.h"
#include "ostrel/header_reader.h"
#include "ostrel/log.h"
#include "ostrel/net.h"
#include "ostrel/pipe.h"
#include "ostrel/printable.h"
#include "registry.h"
#include "server.h"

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

// Closes a socket on its own context (it was accepted onto another worker's).
void closeOnOwner(tcp::socket sock) {
  auto ex = sock.get_executor();
  asio::post(ex, [s = std::move(sock)]() mutable {
    std::error_code ignored;
    s.close(ignored);
  });
}

// Wraps an accepted socket and starts its handler, both on the context the
// socket was accepted onto. A posted function rather than a coroutine: it
// keeps no frame alive for the connection's life.
void startHandler(Server& server, tcp::socket sock, ostrel::Cipher cipher, std::string port,
                  std::shared_ptr<ostrel::ReplayFilter> replay) {
  auto ex = sock.get_executor();
  asio::post(ex, [&server, ex, sock = std::move(sock), cipher = std::move(cipher), port = std::move(port),
                  replay = std::move(replay)]() mutable {
    auto conn = ostrel::newConn(std::make_unique<ostrel::TcpStream>(std::move(sock)), std::move(cipher));
    conn->setReplayFilter(std::move(replay));
    asio::co_spawn(ex, handleConnection(server, std::move(conn), std::move(port)), asio::detached);
  });
}

// The end of a client's handling: "closed pipe" in the debug log, one client
// handler less, one active connection of the port less. Made when the client
// is taken on; it goes with the handler's frame on an early exit, or with the
// pump that relays to the client once both pumps run (when that pump ends,
// or is destroyed at shutdown). The addresses are kept only where the debug
// log is on.
class ClientEnd {
 public:
  ClientEnd(Server& server, std::shared_ptr<PortCounters> counters)
      : server_(server), counters_(std::move(counters)) {}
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
  std::unique_ptr<Names> pipe_;
};

// Closes a connection on an early exit of the handler, unless handed on.
struct CloseUnlessHanded {
  const bool& handed;
  ostrel::StreamConn& conn;
  ~CloseUnlessHanded() {
    if (!handed) conn.close();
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
// report) and the direction's byte counter, both without a lock.
ostrel::TrafficHook directionHook(ostrel::TrafficHook total, std::shared_ptr<PortCounters> counters,
                                  Direction d) {
  return [total = std::move(total), counters = std::move(counters), d](std::int64_t n) {
    if (total) total(n);
    counters->addBytes(Proto::Tcp, d, static_cast<std::uint64_t>(n));
  };
}

}  // namespace

asio::awaitable<void> acceptLoop(Server& server, std::string port, std::string password,
                                 std::shared_ptr<tcp::acceptor> ln) {
  auto ex = co_await asio::this_coro::executor;
  const ostrel::DebugLog& debug = server.settings.debug;
  std::optional<ostrel::Cipher> cipher;  // made at the first connection, then only copied
  std::shared_ptr<ostrel::ReplayFilter> replay;  // the key's filter, with the cipher
  AcceptBackoff backoff;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, sock] =
        co_await ln->async_accept(server.workers.next(), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!ln->is_open()) {
        // Closed by the registry (removal or re-key): the normal end of the task.
        debug.printf("accept error: {}\n", ostrel::Error::closed());
        co_return;
      }
      // A failure such as running out of descriptors or memory, or a client
      // that reset before being accepted, is passing: ending the task on it
      // would leave the port open but deaf for good. Wait a little (the
      // pending clients stay queued in the kernel) and accept again.
      debug.printf("accept error: {}\n", ostrel::Error::system("accept", ec));
      pause.expires_after(backoff.next());
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.reset();

    if (!cipher) {
      ostrel::log::println("creating cipher for port:", port);
      std::shared_ptr<const Config> cfg = server.config();
      ostrel::Result<ostrel::Cipher> made = ostrel::newCipher(cfg->method, password);
      if (!made) {
        ostrel::log::errorf("Error generating cipher for port: {} {}\n", port, made.error());
        closeOnOwner(std::move(sock));
        continue;
      }
      cipher.emplace(std::move(*made));
      replay = server.replayFilters.forKey(port, cipher->key());
    }

    startHandler(server, std::move(sock), cipher->copy(), port, replay);
  }
}

void startListener(Server& server, std::string port, std::string password,
                   std::shared_ptr<tcp::acceptor> ln) {
  auto ex = ln->get_executor();
  asio::co_spawn(ex, acceptLoop(server, std::move(port), std::move(password), std::move(ln)), asio::detached);
}

asio::awaitable<void> handleConnection(Server& server, std::shared_ptr<ostrel::Conn> conn, std::string port) {
  const ostrel::DebugLog& debug = server.settings.debug;
  if (const std::int64_t reached = server.connCounter.increment())
    ostrel::log::printf("Number of client connections reaches {}\n", reached);

  std::shared_ptr<PortCounters> counters = server.metrics.port(port);
  counters->connections.fetch_add(1, std::memory_order_relaxed);
  counters->active.fetch_add(1, std::memory_order_relaxed);

  auto end = std::make_unique<ClientEnd>(server, counters);
  const std::string client = server.sanitizeAddr(conn->remoteAddr());
  debug.printf("new client {}->{}\n", client, conn->localAddr());
  end->name(client, std::string());

  bool handed = false;
  // The client connection is closed at once on an early exit (a bad header,
  // a failed dial) rather than left open until its last reference goes: a
  // client that sent a bad header must not hold a descriptor any longer.
  CloseUnlessHanded closeClient{handed, *conn};

  ostrel::Result<ostrel::Target> request = co_await ostrel::getRequest(*conn, server.readTimeout);
  if (!request && request.error().code() == ostrel::Errc::ReplayedVector) {
    // Closed as a bad header is, nothing dialled.
    counters->count(HandshakeFailure::Replay);
    ostrel::log::printf("replayed initialisation vector from {} on port {}\n", client, port);
    co_return;
  }
  if (!request) {
    counters->count(handshakeFailure(request.error()));
    ostrel::log::errorln("error getting request", client, conn->localAddr(), request.error());
    co_return;
  }
  const ostrel::Target& target = *request;
  // Only for the log lines: a name is the client's bytes, control bytes and all.
  const std::string host = ostrel::printable(target.text());
  end->name(client, host);
  if (target.isName() && target.name().find('\0') != std::string::npos) {
    // Closed at once as well, for the same reason.
    counters->count(HandshakeFailure::Header);
    ostrel::log::errorln("invalid domain name.");
    co_return;
  }

  debug.println("connecting", host);
  ostrel::Result<std::unique_ptr<ostrel::TcpStream>> dialed =
      co_await ostrel::dial(target, &server.targetGuard);
  if (!dialed && ostrel::isRefusal(dialed.error())) {
    ostrel::log::println(dialed.error().message());
    co_return;
  }
  if (!dialed) {
    // A lookup's error text holds the name as well.
    const std::string why = ostrel::printable(dialed.error().message());
    counters->count(dialed.error().message().starts_with("dial tcp: lookup ") ? DialFailure::Lookup
                                                                              : DialFailure::Connect);
    if (dialed.error().isFdExhaustion()) ostrel::log::errorln("dial error:", why);
    else ostrel::log::errorln("error connecting to:", host, why);
    co_return;
  }
  std::shared_ptr<ostrel::StreamConn> remote = std::move(*dialed);

  debug.printf("piping {}<->{}", client, host);

  // Both pumps run on their own from here, and this frame ends: an idle
  // relayed connection keeps no coroutine frame. The pump to the client
  // closes it and carries the client's end; the pump to the target closes
  // the target.
  ostrel::TrafficHook hook = server.passwdManager.trafficHook(port);
  const auto ex = co_await asio::this_coro::executor;
  handed = true;
  ostrel::startPipe(ex, conn, remote, server.readTimeout, directionHook(hook, counters, Direction::Up),
                    debug);
  ostrel::startPipe(ex, remote, conn, server.readTimeout,
                    directionHook(std::move(hook), counters, Direction::Down), debug,
                    [end = std::move(end)] {});
}
