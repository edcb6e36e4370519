#include "ostrel-local/udp_associate.h"

#include <array>
#include <map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel-local/socks5.h"
#include "ostrel/base/log.h"
#include "ostrel/datagram/packet.h"
#include "ostrel/net/bind.h"
#include "ostrel/net/close.h"
#include "ostrel/net/resolver.h"

namespace local {

using ostrel::tcp;
using ostrel::udp;

namespace {

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool sameEndpoint(const udp::endpoint& a, const udp::endpoint& b) {
  return a.port() == b.port() && plain(a.address()) == plain(b.address());
}

// An outbound socket for the server's address family, on any local port.
ostrel::Result<std::shared_ptr<udp::socket>> openOutbound(const asio::any_io_executor& ex,
                                                          const udp::endpoint& server) {
  auto s = std::make_shared<udp::socket>(ex);
  const udp::endpoint any(server.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any()),
                          0);
  if (auto bound = ostrel::bindSocket(*s, any); !bound) return std::unexpected(bound.error());
  return s;
}

// The association's state, shared by its two relay tasks.
struct Association {
  std::shared_ptr<udp::socket> local;
  std::shared_ptr<ostrel::SecurePacketConn> server;
  udp::endpoint serverAt;
  asio::ip::address controlPeer;
  ostrel::Target requested;
  std::optional<udp::endpoint> client;
};

asio::awaitable<void> clientToServer(std::shared_ptr<Association> a) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await a->local->async_receive_from(asio::buffer(buf), from, ostrel::kAwaitTuple);
    if (ec) {
      if (!a->local->is_open()) co_return;
      continue;
    }
    if (!a->client) {
      if (plain(from.address()) != plain(a->controlPeer) ||
          !socks5::matchesRequested(a->requested, from.address(), from.port()))
        continue;
      a->client = from;
    } else if (!sameEndpoint(from, *a->client)) {
      continue;
    }
    std::optional<std::size_t> at = socks5::udpHeaderOffset(std::span(buf).first(n));
    if (!at) continue;  // a fragment, or no valid address
    co_await a->server->writeTo(std::span(buf).subspan(*at, n - *at), a->serverAt);
  }
}

asio::awaitable<void> serverToClient(std::shared_ptr<Association> a) {
  std::vector<std::uint8_t> buf(3 + ostrel::kMaxPacketSize);
  for (;;) {
    ostrel::PacketResult r = co_await a->server->readFrom(std::span(buf).subspan(3));
    if (r.err) {
      if (r.err.kind() == ostrel::Error::Kind::Closed) co_return;
      continue;
    }
    if (!sameEndpoint(r.addr, a->serverAt) || !a->client) continue;
    auto h = ostrel::headerLength(std::span(buf).subspan(3, r.n));
    if (!h || *h == 0 || *h > r.n) continue;
    buf[0] = buf[1] = buf[2] = 0;
    co_await a->local->async_send_to(asio::buffer(buf.data(), 3 + r.n), *a->client, ostrel::kAwaitTuple);
  }
}

}  // namespace

asio::awaitable<ostrel::Result<udp::endpoint>> serverDatagramAddress(Client& client) {
  if (!client.server.isName()) co_return udp::endpoint(client.server.ip(), client.server.port);
  auto found = co_await ostrel::lookupHost(client.server.name());
  if (!found) co_return std::unexpected(found.error());
  if (found->empty()) co_return std::unexpected(ostrel::Error("no address"));
  co_return udp::endpoint(found->front(), client.server.port);
}

asio::awaitable<void> associate(Client& client, std::shared_ptr<ostrel::TcpStream> control,
                                ostrel::Target requested) {
  auto ex = co_await asio::this_coro::executor;
  auto send = [&](std::string bytes) -> asio::awaitable<bool> {
    ostrel::IoResult w =
        co_await control->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    co_return !w.err;
  };
  auto a = std::make_shared<Association>();
  a->requested = std::move(requested);
  std::error_code ec;
  const tcp::endpoint controlLocal = control->socket().local_endpoint(ec);
  a->controlPeer = control->socket().remote_endpoint(ec).address();
  auto at = co_await serverDatagramAddress(client);
  if (!at) {
    ostrel::log::errorf("connect to {} failed: {}\n", client.serverText, at.error());
    co_await send(socks5::reply(socks5::Reply::HostUnreachable));
    (void)control->close();  // a failed close still lets the socket go
    co_return;
  }
  a->serverAt = *at;
  a->local = std::make_shared<udp::socket>(ex);
  auto bound = ostrel::bindSocket(*a->local, udp::endpoint(controlLocal.address(), 0));
  auto out = bound ? openOutbound(ex, a->serverAt) : std::unexpected(bound.error());
  if (!out) {
    ostrel::log::errorf("UDP associate for {}: {}\n", control->remoteAddr(), out.error());
    co_await send(socks5::reply(socks5::Reply::GeneralFailure));
    ostrel::closeQuietly(*a->local);
    (void)control->close();  // a failed close still lets the socket go
    co_return;
  }
  a->server = std::make_shared<ostrel::SecurePacketConn>(std::move(*out), client.cipher.copy());
  const udp::endpoint localAt = a->local->local_endpoint(ec);
  const asio::ip::address replyAddr = plain(localAt.address());
  if (!co_await send(socks5::reply(socks5::Reply::Succeeded, &replyAddr, localAt.port()))) {
    ostrel::closeQuietly(*a->local);
    a->server->close();
    (void)control->close();  // a failed close still lets the socket go
    co_return;
  }
  client.settings.debug.printf("udp associate {} at {}\n", control->remoteAddr(), ostrel::addrText(localAt));
  asio::co_spawn(ex, clientToServer(a), asio::detached);
  asio::co_spawn(ex, serverToClient(a), asio::detached);
  // The association lasts as long as its control connection.
  std::array<std::uint8_t, 512> sink{};
  for (;;) {
    ostrel::IoResult r = co_await control->read(sink);
    if (r.err) break;
  }
  (void)control->close();  // a failed close still lets the socket go
  ostrel::closeQuietly(*a->local);
  a->server->close();
  client.settings.debug.printf("udp associate of {} ended\n", control->remoteAddr());
}

namespace {

struct Flow {
  udp::endpoint sender;
  std::shared_ptr<ostrel::SecurePacketConn> server;
  ostrel::Clock::time_point last;
};

struct TunnelState {
  std::shared_ptr<udp::socket> socket;
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows;
  std::string header;
  udp::endpoint serverAt;
};

asio::awaitable<void> flowReplies(std::shared_ptr<TunnelState> t, std::shared_ptr<Flow> f) {
  std::vector<std::uint8_t> buf(ostrel::kMaxPacketSize);
  for (;;) {
    ostrel::PacketResult r = co_await f->server->readFrom(buf);
    if (r.err) {
      if (r.err.kind() == ostrel::Error::Kind::Closed) co_return;
      continue;
    }
    if (!sameEndpoint(r.addr, t->serverAt)) continue;
    auto h = ostrel::headerLength(std::span(buf).first(r.n));
    if (!h || *h == 0 || *h > r.n) continue;
    f->last = ostrel::Clock::now();
    co_await t->socket->async_send_to(asio::buffer(buf.data() + *h, r.n - *h), f->sender,
                                      ostrel::kAwaitTuple);
  }
}

asio::awaitable<void> sweepFlows(std::shared_ptr<TunnelState> t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (t->socket->is_open()) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(ostrel::kAwaitTuple);
    const auto now = ostrel::Clock::now();
    for (auto it = t->flows.begin(); it != t->flows.end();) {
      if (now - it->second->last >= kUdpIdle || !t->socket->is_open()) {
        it->second->server->close();
        it = t->flows.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

asio::awaitable<void> serveUdpTunnel(Client& client, std::shared_ptr<udp::socket> socket,
                                     const Tunnel& tunnel) {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<TunnelState>();
  t->socket = socket;
  t->header = targetHeader(tunnel.target);
  bool haveServer = false;
  asio::co_spawn(ex, sweepFlows(t), asio::detached);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, ostrel::kAwaitTuple);
    if (ec) {
      if (!socket->is_open()) break;
      continue;
    }
    if (!haveServer) {
      auto at = co_await serverDatagramAddress(client);
      if (!at) {
        ostrel::log::errorf("connect to {} failed: {}\n", client.serverText, at.error());
        continue;
      }
      t->serverAt = *at;
      haveServer = true;
    }
    std::shared_ptr<Flow>& f = t->flows[from];
    if (!f) {
      auto out = t->flows.size() > kMaxUdpFlows ? std::unexpected(ostrel::Error("too many flows"))
                                                : openOutbound(ex, t->serverAt);
      if (!out) {
        t->flows.erase(from);
        continue;
      }
      f = std::make_shared<Flow>(
          Flow{from, std::make_shared<ostrel::SecurePacketConn>(std::move(*out), client.cipher.copy()),
               ostrel::Clock::now()});
      client.settings.debug.printf("udp tunnel {}: new flow from {}\n", tunnel.text, ostrel::addrText(from));
      asio::co_spawn(ex, flowReplies(t, f), asio::detached);
    }
    f->last = ostrel::Clock::now();
    auto sealed = ostrel::sealPacket(
        client.cipher, std::span(reinterpret_cast<const std::uint8_t*>(t->header.data()), t->header.size()),
        std::span(buf).first(n));
    if (!sealed) continue;
    std::shared_ptr<Flow> keep = f;  // the map may change while the send waits
    co_await keep->server->writeSealed(std::move(*sealed), t->serverAt);
  }
  for (auto& [from, f] : t->flows) f->server->close();
  t->flows.clear();
}

}  // namespace local
