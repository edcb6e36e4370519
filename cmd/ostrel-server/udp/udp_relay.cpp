#include "ostrel-server/udp/udp_relay.h"

#include <algorithm>
#include <array>
#include <future>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel-server/core/port_claim.h"
#include "ostrel-server/core/server.h"
#include "ostrel/base/log.h"
#include "ostrel/config/config.h"
#include "ostrel/net/addr.h"
#include "ostrel/net/bind.h"
#include "ostrel/net/close.h"
#include "ostrel/net/resolver.h"

// The port's datagram sockets and their relay tasks; the datagram task is in
// udp_datagram.cpp, the reply path in udp_replies.cpp.

using ostrel::udp;

namespace {

// One of the port's datagram sockets: [::]:port receiving both families
// ([0.0.0.0] on a kernel without IPv6), with SO_REUSEPORT so that the port's
// other sockets can join it. The first (`probe`) is preceded by a bind
// without the option, which any socket on the port refuses: a port that
// another program holds fails here rather than being shared.
ostrel::Result<std::shared_ptr<udp::socket>> listenUdp(asio::io_context& ctx, const std::string& port,
                                                       bool probe) {
  const std::string where = fmt::format("listen udp :{}", port);
  ostrel::Result<std::uint16_t> number = ostrel::parsePort(port, ostrel::PortSyntax::ServiceUDP);
  if (!number) return std::unexpected(number.error().prefixed(where));
  if (*number == 0) return std::unexpected(kErrPortZero.prefixed(where));
  const udp::endpoint at(asio::ip::address_v6::any(), *number);
  auto sock = std::make_shared<udp::socket>(ctx);
  if (probe) {
    const ostrel::Result<udp::endpoint> alone = ostrel::bindSocket(*sock, at);
    if (!alone) return std::unexpected(alone.error().prefixed(where));
    ostrel::closeQuietly(*sock);
  }
  const ostrel::Result<udp::endpoint> bound = ostrel::bindSocket(*sock, at, {.reusePort = true});
  if (!bound) return std::unexpected(bound.error().prefixed(where));
  return sock;
}

// Binds one socket of the port on ctx, from the controller's thread. A
// context makes its reactor at its first socket, which can fail (no
// descriptor left) with an exception: that becomes the result's error.
ostrel::Result<std::shared_ptr<udp::socket>> bindOn(asio::io_context& ctx, const std::string& port,
                                                    bool probe) {
  std::promise<ostrel::Result<std::shared_ptr<udp::socket>>> bound;
  asio::post(ctx, [&] {
    try {
      bound.set_value(listenUdp(ctx, port, probe));
    } catch (const std::system_error& e) {
      bound.set_value(std::unexpected(ostrel::Error::system("socket", e.code())));
    }
  });
  return bound.get_future().get();
}

// Adopts a datagram socket handed over by the process this one replaces,
// on ctx, from the controller's thread; the descriptor is closed on failure.
ostrel::Result<std::shared_ptr<udp::socket>> adoptOn(asio::io_context& ctx, int fd) {
  std::promise<ostrel::Result<std::shared_ptr<udp::socket>>> adopted;
  asio::post(ctx, [&] {
    try {
      sockaddr_storage at{};
      socklen_t len = sizeof at;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
      auto sock = std::make_shared<udp::socket>(ctx);
      std::error_code ec;
      sock->assign(at.ss_family == AF_INET ? udp::v4() : udp::v6(), fd, ec);
      if (ec) {
        ::close(fd);
        adopted.set_value(std::unexpected(ostrel::Error::system("adopt inherited socket", ec)));
        return;
      }
      adopted.set_value(std::move(sock));
    } catch (const std::system_error& e) {
      ::close(fd);
      adopted.set_value(std::unexpected(ostrel::Error::system("socket", e.code())));
    }
  });
  return adopted.get_future().get();
}

// The port's claim (PortClaim), taken before its first socket binds; a port
// text that is not a port has none (listenUdp reports it).
ostrel::Result<PortClaim> claimUdp(const std::string& port) {
  ostrel::Result<std::uint16_t> number = ostrel::parsePort(port, ostrel::PortSyntax::ServiceUDP);
  if (!number || *number == 0) return PortClaim();
  ostrel::Result<PortClaim> claim = PortClaim::take("udp", *number);
  if (!claim) return std::unexpected(claim.error().prefixed(fmt::format("listen udp :{}", port)));
  return claim;
}

// Returns once everything posted to ex before the call has run.
void waitForPosted(const asio::any_io_executor& ex) {
  std::promise<void> done;
  asio::post(ex, [&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace

std::size_t datagramLookupCap() {
  return ostrel::resolverThreadCap() / 2;
}
std::size_t portLookupCap() {
  return std::max(kMinPortLookups, datagramLookupCap() / 4);
}

ostrel::Result<std::size_t> runUDP(Server& server, const std::string& port, const std::string& password,
                                   const std::vector<asio::io_context*>& contexts) {
  // The port key's replay filter before any socket is bound, so that its
  // memory is in place before the first datagram (the key alone is needed
  // here; a method that fails is reported below, where the cipher is made).
  std::shared_ptr<ostrel::ReplayFilter> replay;
  if (ostrel::Result<ostrel::Cipher> early = ostrel::newCipher(server.config()->method, password))
    replay = server.replayFilters.forKey(port, early->key()).value_or(nullptr);  // no memory: logged, none
  ostrel::log::printf("listening udp port {}\n", port);
  // A port handed over by the process this one replaces keeps its sockets.
  std::vector<int> inherited;
  if (ostrel::Result<std::uint16_t> number = ostrel::parsePort(port, ostrel::PortSyntax::ServiceUDP);
      number && *number != 0)
    inherited = server.inherited.take(InheritedFds::Kind::Udp, *number);
  ostrel::Result<PortClaim> claim =
      inherited.empty() ? claimUdp(port) : ostrel::Result<PortClaim>(PortClaim());
  ostrel::Result<std::shared_ptr<udp::socket>> opened = !claim ? std::unexpected(std::move(claim.error()))
                                                        : inherited.empty()
                                                            ? bindOn(*contexts.front(), port, true)
                                                            : adoptOn(*contexts.front(), inherited.front());
  // Registered before the result is looked at: a port whose socket failed
  // to open gets an entry without a socket.
  server.passwdManager.addUDP(port, password, opened ? *opened : nullptr);
  std::shared_ptr<PortCounters> counters = server.metrics.port(port);
  counters->udpOpen.store(false, std::memory_order_relaxed);
  if (!opened) {
    ostrel::log::errorf("error listening udp port {}: {}\n", port, opened.error());
    return std::unexpected(std::move(opened.error()));
  }
  std::vector<std::shared_ptr<udp::socket>> sockets{std::move(*opened)};
  // One more socket on every other context; one that cannot be bound only
  // leaves the port with fewer. The group is whole: the claim can go.
  if (inherited.empty()) {
    for (std::size_t i = 1; i < contexts.size(); ++i)
      if (auto more = bindOn(*contexts[i], port, false)) sockets.push_back(std::move(*more));
  } else {
    // The whole inherited group, spread over the contexts in turn.
    for (std::size_t i = 1; i < inherited.size(); ++i)
      if (auto more = adoptOn(*contexts[i % contexts.size()], inherited[i]))
        sockets.push_back(std::move(*more));
    ostrel::log::printf("upgrade: udp port {} takes over {} inherited socket{}\n", port, inherited.size(),
                        inherited.size() == 1 ? "" : "s");
  }
  claim->release();
  auto group = std::make_shared<UdpGroup>(server.udpTables.maxPortLookups);
  group->maxInFlight = server.udpTables.maxDatagramTasks;
  group->registered = sockets.front().get();
  group->sockets.assign(sockets.begin(), sockets.end());

  std::shared_ptr<const Config> cfg = server.config();
  ostrel::Result<ostrel::Cipher> cipher = ostrel::newCipher(cfg->method, password);
  if (!cipher) {
    ostrel::log::errorf("Error generating cipher for udp port: {} {}\n", port, cipher.error());
    for (const auto& sock : sockets) ostrel::postClose(sock);
    return std::unexpected(std::move(cipher.error()));
  }
  {
    std::lock_guard lock(server.udpTables.groupsMu);
    server.udpTables.groups[group->registered] = group;
  }
  counters->udpOpen.store(true, std::memory_order_relaxed);

  // Made after the stream side registered the port, so it adds to the port's
  // counter without the registry's lock.
  ostrel::TrafficHook hook = server.passwdManager.trafficHook(port);
  // The same filter as the port's streams: a datagram's first flight replayed
  // as a stream, or the other way round, is refused too. (The one made early,
  // unless a reload changed the method meanwhile.)
  // A filter that cannot be had was logged; the port goes on without one.
  replay = server.replayFilters.forKey(port, cipher->key()).value_or(nullptr);
  const std::size_t count = sockets.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto up = std::make_shared<UdpPort>();
    up->port = port;
    up->addTraffic = hook;
    up->counters = counters;
    up->group = group;
    up->registered = i == 0;
    std::shared_ptr<udp::socket> sock = std::move(sockets[i]);
    asio::post(sock->get_executor(), [&server, up, sock, c = cipher->copy(), replay]() mutable {
      up->conn = std::make_shared<ostrel::SecurePacketConn>(std::move(sock), std::move(c));
      up->conn->setReplayFilter(std::move(replay));
      asio::co_spawn(up->conn->socket()->get_executor(), udpRelayLoop(server, up), asio::detached);
    });
  }
  return count;
}

void closeUdpGroup(Server& server, const std::shared_ptr<udp::socket>& registered) {
  if (!registered) return;
  std::shared_ptr<UdpGroup> group;
  {
    std::lock_guard lock(server.udpTables.groupsMu);
    if (auto it = server.udpTables.groups.find(registered.get()); it != server.udpTables.groups.end())
      group = it->second.lock();
  }
  std::vector<std::shared_ptr<udp::socket>> sockets{registered};
  if (group)
    for (const auto& weak : group->sockets)
      if (auto sock = weak.lock(); sock && sock != registered) sockets.push_back(std::move(sock));
  for (const auto& sock : sockets) ostrel::postClose(sock);
  for (const auto& sock : sockets) waitForPosted(sock->get_executor());
}

asio::awaitable<void> udpRelayLoop(Server& server, std::shared_ptr<UdpPort> port) {
  const ostrel::DebugLog& debug = server.settings.debug;
  ostrel::LeakyBuf& pool = server.udpTables.leakyBuf;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    ostrel::Result<ostrel::Buffer> taken = pool.get();
    if (!taken) {
      // No memory for a buffer: the datagram waiting, if any, is read into a
      // byte of the stack and dropped rather than left to be tried again at
      // once, and the loop waits a moment before it takes a buffer again.
      udp::socket& sock = *port->conn->socket();
      if (!sock.is_open()) break;
      if (server.handedOver.load()) co_return;  // as below: the new process receives
      std::array<std::uint8_t, 1> scratch{};
      udp::endpoint from;
      std::error_code ec;
      sock.receive_from(asio::buffer(scratch), from, 0, ec);
      if (!ec)
        debug.printf("[udp]no buffer for a datagram from {} on port {} ({}), dropped\n",
                     ostrel::addrText(from), port->port, taken.error());
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(ostrel::kAwaitTuple);
      continue;
    }
    ostrel::Buffer receive = std::move(*taken);
    ostrel::PacketResult r = co_await port->conn->readFrom(receive.span());
    if (r.err && r.err.code() == ostrel::Errc::ReplayedVector) {
      // Only a debug line: a flood of them must not flood the log.
      pool.put(std::move(receive));
      server.metrics.count(DatagramDrop::Replay);
      debug.printf("[udp]replayed initialisation vector from {} on port {}, dropped\n",
                   server.sanitizeAddr(ostrel::addrText(r.addr)), port->port);
      continue;
    }
    if (r.err && server.handedOver.load()) {
      // Handed over to the process that replaces this one: it receives
      // from now on. The socket stays open for the replies of the
      // associations made here, which hold it until they idle out.
      pool.put(std::move(receive));
      co_return;
    }
    if (r.err) {
      pool.put(std::move(receive));
      if (r.err.code() == ostrel::Errc::PacketTooSmall) server.metrics.count(DatagramDrop::TooShort);
      // Only the close ends the relay: one stray datagram (shorter than the
      // vector) or a passing receive error must not switch the port's
      // datagrams off until its next re-key. A socket closed because the
      // server stops is no error to report.
      const bool closed = r.err.kind() == ostrel::Error::Kind::Closed;
      if (!closed || !server.stopping.load()) debug.printf("udp read error: {}\n", r.err);
      if (closed) break;
      if (r.err.kind() == ostrel::Error::Kind::System) {
        // A fault of the socket rather than of one datagram: do not spin on it.
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(ostrel::kAwaitTuple);
      }
      continue;
    }
    if (r.cut != 0) {
      pool.put(std::move(receive));
      server.udpTables.droppedTooLarge.fetch_add(1, std::memory_order_relaxed);
      debug.printf("[udp]datagram of {} bytes from {} is larger than {}, dropped\n", r.cut,
                   ostrel::addrText(r.addr), ostrel::kMaxPacketSize);
      continue;
    }
    if (port->group->inFlight.load(std::memory_order_relaxed) >= port->group->maxInFlight) {
      pool.put(std::move(receive));
      server.metrics.count(DatagramDrop::InFlight);
      debug.printf("[udp]too many datagrams in flight on port {}, dropped one from {}\n", port->port,
                   ostrel::addrText(r.addr));
      continue;
    }
    port->group->inFlight.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(pause.get_executor(),
                   handleUDPConnection(server, port, r.n, r.addr, std::move(receive), r.vector),
                   asio::detached);
  }
  port->conn->close();
  if (port->registered) {
    // The registry closed the port: the group's other sockets follow.
    for (const auto& weak : port->group->sockets)
      if (auto sock = weak.lock()) ostrel::postClose(sock);
    std::lock_guard lock(server.udpTables.groupsMu);
    server.udpTables.groups.erase(port->group->registered);
  }
}
