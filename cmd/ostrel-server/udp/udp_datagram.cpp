#include "ostrel-server/udp/udp_relay.h"

#include <optional>

#include <asio/co_spawn.hpp>

#include "ostrel-server/core/server.h"
#include "ostrel/base/log.h"
#include "ostrel/base/printable.h"
#include "ostrel/net/addr.h"
#include "ostrel/net/resolver.h"
#include "ostrel/protocol/header.h"

// The datagram task: one decrypted client datagram, from its header to the
// send to its target.

using ostrel::udp;

namespace {

asio::io_context& contextOf(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

// Gives the pool buffer back and counts the task out, on every exit.
struct DatagramTaskDone {
  ostrel::LeakyBuf& pool;
  UdpPort& port;
  ostrel::Buffer& receive;
  bool counted = true;
  // A datagram waiting for its name counts against the lookup shares instead
  // of the in-flight budget of the datagrams that need no lookup.
  void leaveInFlight() {
    if (counted) port.group->inFlight.fetch_sub(1, std::memory_order_relaxed);
    counted = false;
  }
  ~DatagramTaskDone() {
    pool.put(std::move(receive));
    leaveInFlight();
  }
};

// The address a name resolves to: the first IPv4 one, or the first at all
// when there is none; a name holding a colon prefers the first that is not IPv4.
const asio::ip::address& pickAddress(const std::vector<asio::ip::address>& all, const std::string& name) {
  const bool wantV6 = name.find(':') != std::string::npos;
  for (const auto& a : all) {
    const bool v4 = a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped());
    if (v4 != wantV6) return a;
  }
  return all.front();
}

// Whether the guard refuses the target (any of a name's addresses), with
// its debug line: the server's own control endpoints, the deny list.
bool refusedTarget(const Server& server, const std::vector<asio::ip::address>& addresses,
                   std::uint16_t port) {
  const ostrel::Result<void> allowed = server.targetGuard.checkAll(addresses, port);
  if (!allowed) server.settings.debug.printf("[udp]{}, dropped\n", allowed.error().message());
  return !allowed;
}

// Renews an association's deadline and sends on it, on its own worker.
asio::awaitable<ostrel::IoResult> sendThere(std::shared_ptr<ostrel::Association> a,
                                            std::span<const std::uint8_t> payload, udp::endpoint to) {
  a->setDeadline(ostrel::Clock::now() + kUdpTimeout);
  co_return co_await a->sendTo(payload, to);
}

// The address a name resolves to, within the port's and the server's shares
// of name lookups; a name that failed a moment ago is not looked up again.
// None when the datagram is to be dropped (its line is written), also when
// the guard refuses any of the name's addresses.
asio::awaitable<std::optional<asio::ip::address>> resolveName(Server& server, UdpPort& port,
                                                              DatagramTaskDone& done, const std::string& name,
                                                              std::uint16_t targetPort,
                                                              const udp::endpoint& src) {
  const ostrel::DebugLog& debug = server.settings.debug;
  UdpTables& tables = server.udpTables;
  if (tables.failedNames.failedRecently(name)) {
    server.metrics.count(DatagramDrop::Lookup);
    debug.printf("[udp]failed to resolve domain name: {}\n", ostrel::printable(name));
    co_return std::nullopt;
  }
  ostrel::LookupShare::Ticket ofPort = port.group->lookups.tryTake();
  ostrel::LookupShare::Ticket ofAll = ofPort ? tables.nameLookups.tryTake() : ostrel::LookupShare::Ticket{};
  if (!ofAll) {
    server.metrics.count(DatagramDrop::Lookups);
    debug.printf("[udp]too many name lookups on port {}, dropped a datagram from {}\n", port.port,
                 ostrel::addrText(src));
    co_return std::nullopt;
  }
  done.leaveInFlight();
  ostrel::Result<std::vector<asio::ip::address>> found = co_await ostrel::lookupHost(name);
  if (!found || found->empty()) {
    tables.failedNames.add(name);
    server.metrics.count(DatagramDrop::Lookup);
    debug.printf("[udp]failed to resolve domain name: {}\n", ostrel::printable(name));
    co_return std::nullopt;
  }
  if (refusedTarget(server, *found, targetPort)) co_return std::nullopt;
  co_return pickAddress(*found, name);
}

// The target a datagram's header names (its IP, or the address its name
// resolves to), and the header's length. None when the datagram is to be
// dropped (its line is written).
struct DatagramTarget {
  udp::endpoint dst;
  std::size_t headerLen = 0;
};
asio::awaitable<std::optional<DatagramTarget>> readTarget(Server& server, UdpPort& port,
                                                          DatagramTaskDone& done,
                                                          std::span<const std::uint8_t> datagram,
                                                          const udp::endpoint& src) {
  const ostrel::DebugLog& debug = server.settings.debug;
  // The whole first byte is shown, not only the type it selects.
  if (!datagram.empty() && !ostrel::isAddrType(datagram[ostrel::kIdType])) {
    server.metrics.count(DatagramDrop::Header);
    debug.printf("[udp]addrType {} not supported", datagram[ostrel::kIdType]);
    co_return std::nullopt;
  }
  // Too short for its header (an empty datagram has no type byte), or a name
  // of length 0.
  ostrel::Result<ostrel::Target> target = ostrel::parseHeader(datagram);
  if (!target) {
    server.metrics.count(DatagramDrop::Header);
    debug.println("[udp]invalid received message.");
    co_return std::nullopt;
  }
  const std::size_t headerLen = *ostrel::headerLength(datagram);  // parseHeader checked it
  if (!target->isName()) {
    if (refusedTarget(server, {target->ip()}, target->port)) co_return std::nullopt;
    co_return DatagramTarget{udp::endpoint(target->ip(), target->port), headerLen};
  }
  const std::string& name = target->name();
  if (name.find('\0') != std::string::npos) {
    server.metrics.count(DatagramDrop::Header);
    ostrel::bare::outErrorln("[udp]invalid domain name.");
    co_return std::nullopt;
  }
  std::optional<asio::ip::address> ip = co_await resolveName(server, port, done, name, target->port, src);
  if (!ip) co_return std::nullopt;
  co_return DatagramTarget{udp::endpoint(*ip, target->port), headerLen};
}

// Sends payload to dst on the association, renewing its deadline, from the
// datagram task's context `here`. An association of another worker (made
// through the port's socket before a re-key) is sent on there, while this frame,
// which owns the payload's buffer, waits.
asio::awaitable<ostrel::IoResult> sendOn(std::shared_ptr<ostrel::Association> remote,
                                         std::span<const std::uint8_t> payload, udp::endpoint dst,
                                         asio::io_context& here) {
  if (&contextOf(remote->socket().get_executor()) == &here) {
    remote->setDeadline(ostrel::Clock::now() + kUdpTimeout);
    co_return co_await remote->sendTo(payload, dst);
  }
  auto [failure, there] = co_await asio::async_initiate<decltype(ostrel::kAwaitTuple),
                                                        void(std::exception_ptr, ostrel::IoResult)>(
      [](auto handler, std::shared_ptr<ostrel::Association> a, std::span<const std::uint8_t> p,
         udp::endpoint to) {
        auto where = a->socket().get_executor();
        asio::co_spawn(where, sendThere(std::move(a), p, to), std::move(handler));
      },
      ostrel::kAwaitTuple, std::move(remote), payload, dst);
  co_return failure ? ostrel::IoResult{0, ostrel::Error("send failed")} : std::move(there);
}

}  // namespace

asio::awaitable<void> handleUDPConnection(Server& server, std::shared_ptr<UdpPort> port, std::size_t n,
                                          udp::endpoint src, ostrel::Buffer receive,
                                          ostrel::ReplayFilter::Entry vector) {
  DatagramTaskDone done{server.udpTables.leakyBuf, *port, receive};
  const ostrel::DebugLog& debug = server.settings.debug;
  UdpTables& tables = server.udpTables;
  const std::span<const std::uint8_t> datagram(receive.data(), n);
  const std::optional<DatagramTarget> target = co_await readTarget(server, *port, done, datagram, src);
  if (!target) co_return;
  // Its header named a target the relay serves: now its vector is
  // remembered, and of two copies that came at once the second is dropped here.
  if (!port->conn->remember(vector)) {
    server.metrics.count(DatagramDrop::Replay);
    debug.printf("[udp]replayed initialisation vector from {} on port {}, dropped\n",
                 server.sanitizeAddr(ostrel::addrText(src)), port->port);
    co_return;
  }
  const std::string dstText = ostrel::addrText(target->dst);

  const std::string srcText = ostrel::addrText(src);
  asio::io_context& here = contextOf(co_await asio::this_coro::executor);
  ostrel::Result<ostrel::NatTable::Found> assoc = tables.natList.get(port->port, srcText, here);
  if (!assoc) {
    const bool full = assoc.error().code() == ostrel::Errc::TooManyAssociations;
    // Otherwise the outbound socket could not be opened: the send failed.
    server.metrics.count(full ? DatagramDrop::Associations : DatagramDrop::Send);
    if (full) debug.printf("[udp]too many associations, dropped a datagram from {}\n", srcText);
    co_return;
  }
  std::shared_ptr<ostrel::Association> remote = assoc->conn;
  if (!assoc->existed) {
    debug.printf("[udp]new client {}->{} via {}\n", srcText, dstText, remote->localAddr());
    pipeLoop(server, port, src, srcText, remote);
  } else {
    debug.printf("[udp]using cached client {}->{} via {}\n", srcText, dstText, remote->localAddr());
  }

  const std::span<const std::uint8_t> head = datagram.first(target->headerLen);
  const ostrel::IoResult sent = co_await sendOn(remote, datagram.subspan(head.size()), target->dst, here);
  port->addTraffic(static_cast<std::int64_t>(sent.n));
  // The first header that named this target on this port stays until the
  // next clearing (or until the bounded cache drops it); only a datagram
  // that went out adds one, so a send that failed leaves nothing behind.
  if (!sent.err && !tables.reqList.get(port->port, dstText))
    tables.reqList.put(port->port, dstText,
                       std::string(reinterpret_cast<const char*>(head.data()), head.size()));
  port->counters->addBytes(Proto::Udp, Direction::Up, sent.n);
  if (sent.err) {
    server.metrics.count(DatagramDrop::Send);
    if (sent.err.isFdExhaustion()) debug.println("[udp]write error:", sent.err);
    else debug.println("[udp]error connecting to:", dstText, sent.err);
    // Ends this association (its reply task sees the close); a newer one of
    // the same client, should there be one by now, is left alone. It may
    // belong to another worker (see sendOn): it is closed there.
    tables.natList.delIfHolds(port->port, srcText, remote.get());
    ostrel::Association::closeOnItsContext(std::move(remote));
  }
}
