#include "udp_relay.h"

#include <algorithm>
#include <array>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel/addr.h"
#include "ostrel/bind.h"
#include "ostrel/header.h"
#include "ostrel/log.h"
#include "ostrel/printable.h"
#include "ostrel/resolver.h"
#include "controller.h"
#include "server.h"

using ostrel::udp;

namespace {

// One of the port's datagram sockets: [::]:port receiving both families
// ([0.0.0.0] on a kernel without IPv6), with SO_REUSEPORT so that the port's
// other sockets can join it. A port that a socket without the option holds
// (another program) fails here rather than being shared.
ostrel::Result<std::shared_ptr<udp::socket>> listenUdp(asio::io_context& ctx,
                                                       const std::string& port) {
  const std::string where = fmt::format("listen udp :{}", port);
  ostrel::Result<std::uint16_t> number = ostrel::parsePort(port, true);
  if (!number) return std::unexpected(number.error().prefixed(where));
  if (*number == 0) return std::unexpected(ostrel::Error(std::string(kErrPortZero)).prefixed(where));
  auto sock = std::make_shared<udp::socket>(ctx);
  const ostrel::Result<udp::endpoint> bound = ostrel::bindSocket(
      *sock, udp::endpoint(asio::ip::address_v6::any(), *number), {.reusePort = true});
  if (!bound) return std::unexpected(bound.error().prefixed(where));
  return sock;
}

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

// A reply buffer held only while replies are being relayed.
struct PooledBuffer {
  explicit PooledBuffer(ostrel::LeakyBuf& p) : pool(p), b(p.get()) {}
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { pool.put(std::move(b)); }
  ostrel::LeakyBuf& pool;
  ostrel::Buffer b;
};

// The address a name resolves to: the first IPv4 one, or the first at all
// when there is none; a name holding a colon prefers the first that is not IPv4.
const asio::ip::address& pickAddress(const std::vector<asio::ip::address>& all,
                                     const std::string& name) {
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
  const ostrel::Error refused = server.targetGuard.checkAll(addresses, port);
  if (refused) server.settings.debug.printf("[udp]{}, dropped\n", refused.message());
  return static_cast<bool>(refused);
}

// Renews an association's deadline and sends on it, on its own worker.
asio::awaitable<ostrel::IoResult> sendThere(std::shared_ptr<ostrel::Association> a,
                                            std::span<const std::uint8_t> payload, udp::endpoint to) {
  a->setDeadline(ostrel::Clock::now() + kUdpTimeout);
  co_return co_await a->sendTo(payload, to);
}

}  // namespace

std::size_t datagramLookupCap() { return ostrel::resolverThreadCap() / 2; }
std::size_t portLookupCap() { return std::max(kMinPortLookups, datagramLookupCap() / 4); }

namespace {

// Binds one socket of the port on ctx, from the controller's thread.
ostrel::Result<std::shared_ptr<udp::socket>> bindOn(asio::io_context& ctx, const std::string& port) {
  std::promise<ostrel::Result<std::shared_ptr<udp::socket>>> bound;
  asio::post(ctx, [&] { bound.set_value(listenUdp(ctx, port)); });
  return bound.get_future().get();
}

// Returns once everything posted to ex before the call has run.
void waitForPosted(const asio::any_io_executor& ex) {
  std::promise<void> done;
  asio::post(ex, [&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace

ostrel::Result<void> runUDP(Server& server, const std::string& port, const std::string& password) {
  // The port key's replay filter before any socket is bound, so that its
  // memory is in place before the first datagram (the key alone is needed
  // here; a method that fails is reported below, where the cipher is made).
  std::shared_ptr<ostrel::ReplayFilter> replay;
  if (ostrel::Result<ostrel::Cipher> early = ostrel::newCipher(server.config()->method, password))
    replay = server.replayFilters.forKey(port, early->key());
  ostrel::log::printf("listening udp port {}\n", port);
  asio::io_context& first = server.workers.next();
  ostrel::Result<std::shared_ptr<udp::socket>> opened = bindOn(first, port);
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
  // One more socket on every other worker; one that cannot be bound only
  // leaves the port with fewer.
  for (std::size_t i = 0; i < server.workers.size(); ++i) {
    asio::io_context& ctx = server.workers.at(i);
    if (&ctx == &first) continue;
    if (auto more = bindOn(ctx, port)) sockets.push_back(std::move(*more));
  }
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
  replay = server.replayFilters.forKey(port, cipher->key());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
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
  return {};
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
    ostrel::Buffer receive = pool.get();
    ostrel::PacketResult r = co_await port->conn->readFrom(receive.span());
    if (r.err && r.err.code() == ostrel::Errc::ReplayedVector) {
      // Only a debug line: a flood of them must not flood the log.
      pool.put(std::move(receive));
      server.metrics.count(DatagramDrop::Replay);
      debug.printf("[udp]replayed initialisation vector from {} on port {}, dropped\n",
                   server.sanitizeAddr(ostrel::addrText(r.addr)), port->port);
      continue;
    }
    if (r.err) {
      pool.put(std::move(receive));
      debug.printf("udp read error: {}\n", r.err);
      // Only the close ends the relay: one stray datagram (shorter than the
      // vector) or a passing receive error must not switch the port's
      // datagrams off until its next re-key.
      if (r.err.kind() == ostrel::Error::Kind::Closed) break;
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
      debug.printf("[udp]too many datagrams in flight on port {}, dropped one from {}\n",
                   port->port, ostrel::addrText(r.addr));
      continue;
    }
    port->group->inFlight.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(pause.get_executor(),
                   handleUDPConnection(server, port, r.n, r.addr, std::move(receive)),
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

asio::awaitable<void> handleUDPConnection(Server& server, std::shared_ptr<UdpPort> port,
                                          std::size_t n, udp::endpoint src,
                                          ostrel::Buffer receive) {
  DatagramTaskDone done{server.udpTables.leakyBuf, *port, receive};
  const ostrel::DebugLog& debug = server.settings.debug;
  UdpTables& tables = server.udpTables;
  const std::uint8_t* b = receive.data();
  const std::span<const std::uint8_t> datagram(b, n);

  // The whole first byte is shown, not only the type it selects.
  if (n > 0 && !ostrel::isAddrType(b[ostrel::kIdType])) {
    server.metrics.count(DatagramDrop::Header);
    debug.printf("[udp]addrType {} not supported", b[ostrel::kIdType]);
    co_return;
  }
  // Too short for its header (an empty datagram has no type byte), or a name
  // of length 0.
  ostrel::Result<ostrel::Target> target = ostrel::parseHeader(datagram);
  if (!target) {
    server.metrics.count(DatagramDrop::Header);
    debug.println("[udp]invalid received message.");
    co_return;
  }
  const std::size_t reqLen = *ostrel::headerLength(datagram);  // parseHeader checked it

  udp::endpoint dst;
  if (target->isName()) {
    const std::string& name = target->name();
    if (name.find('\0') != std::string::npos) {
      server.metrics.count(DatagramDrop::Header);
      ostrel::bare::outErrorln("[udp]invalid domain name.");
      co_return;
    }
    if (tables.failedNames.failedRecently(name)) {
      server.metrics.count(DatagramDrop::Lookup);
      debug.printf("[udp]failed to resolve domain name: {}\n", ostrel::printable(name));
      co_return;
    }
    ostrel::LookupShare::Ticket ofPort = port->group->lookups.tryTake();
    ostrel::LookupShare::Ticket ofAll = ofPort ? tables.nameLookups.tryTake() : ostrel::LookupShare::Ticket{};
    if (!ofAll) {
      server.metrics.count(DatagramDrop::Lookups);
      debug.printf("[udp]too many name lookups on port {}, dropped a datagram from {}\n", port->port,
                   ostrel::addrText(src));
      co_return;
    }
    done.leaveInFlight();
    ostrel::Result<std::vector<asio::ip::address>> found = co_await ostrel::lookupHost(name);
    if (!found || found->empty()) {
      tables.failedNames.add(name);
      server.metrics.count(DatagramDrop::Lookup);
      debug.printf("[udp]failed to resolve domain name: {}\n", ostrel::printable(name));
      co_return;
    }
    if (refusedTarget(server, *found, target->port)) co_return;
    dst = udp::endpoint(pickAddress(*found, name), target->port);
  } else {
    if (refusedTarget(server, {target->ip()}, target->port)) co_return;
    dst = udp::endpoint(target->ip(), target->port);
  }
  const std::string dstText = ostrel::addrText(dst);

  const std::string srcText = ostrel::addrText(src);
  auto ex = co_await asio::this_coro::executor;
  ostrel::Result<ostrel::NatTable::Found> assoc = tables.natlist.get(srcText, contextOf(ex));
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
    pipeloop(server, port, src, srcText, remote);
  } else {
    debug.printf("[udp]using cached client {}->{} via {}\n", srcText, dstText, remote->localAddr());
  }

  const std::span<const std::uint8_t> payload(b + reqLen, n - reqLen);
  ostrel::IoResult sent;
  if (&contextOf(remote->socket().get_executor()) == &contextOf(ex)) {
    remote->setDeadline(ostrel::Clock::now() + kUdpTimeout);
    sent = co_await remote->sendTo(payload, dst);
  } else {
    // The client's association lives on another worker (it came in through
    // another port): send there. `receive` outlives the send (this frame waits).
    auto [failure, there] = co_await asio::async_initiate<decltype(ostrel::kAwaitTuple),
                                                          void(std::exception_ptr, ostrel::IoResult)>(
        [](auto handler, std::shared_ptr<ostrel::Association> a, std::span<const std::uint8_t> p,
           udp::endpoint to) {
          auto where = a->socket().get_executor();
          asio::co_spawn(where, sendThere(std::move(a), p, to), std::move(handler));
        },
        ostrel::kAwaitTuple, remote, payload, dst);
    sent = failure ? ostrel::IoResult{0, ostrel::Error("send failed")} : std::move(there);
  }
  port->addTraffic(static_cast<std::int64_t>(sent.n));
  // The first header that named this target stays until the next clearing
  // (or until the bounded cache drops it); only a datagram that went out
  // adds one, so a send that failed leaves nothing behind.
  if (!sent.err && !tables.reqList.get(dstText))
    tables.reqList.put(dstText, std::string(reinterpret_cast<const char*>(b), reqLen));
  port->counters->addBytes(Proto::Udp, Direction::Up, sent.n);
  if (sent.err) {
    server.metrics.count(DatagramDrop::Send);
    if (sent.err.isFdExhaustion())
      debug.println("[udp]write error:", sent.err);
    else
      debug.println("[udp]error connecting to:", dstText, sent.err);
    // Ends this association (its reply task sees the close); a newer one of
    // the same client, should there be one by now, is left alone.
    tables.natlist.delIfHolds(srcText, remote.get());
    remote->close();
  }
}

namespace {

// Relays the replies waiting in readClose, a batch at most, each behind the
// header its sender was named with (or one built from its address), through
// the port's socket to the client. Holds a pool buffer only meanwhile. Returns
// the failure that ends the association, or none.
asio::awaitable<ostrel::Error> relayReplies(Server& server, UdpPort& write,
                                            const udp::endpoint& writeAddr,
                                            ostrel::Association& readClose) {
  // Replies waiting in the socket are taken in a batch of at most this many
  // before the task waits through the scheduler again.
  constexpr int kBatch = 16;
  const ostrel::RequestHeaderList& reqList = server.udpTables.reqList;
  PooledBuffer buf(server.udpTables.leakyBuf);
  for (int i = 0; i < kBatch; ++i) {
    if (i > 0) readClose.setDeadline(ostrel::Clock::now() + kUdpTimeout);
    udp::endpoint from;
    std::error_code ec;
    const std::size_t n = readClose.receiveNow(buf.b.span(), from, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) co_return readClose.closed() ? ostrel::Error::closed() : ostrel::Error::system("read", ec);
    if (n > buf.b.size()) {  // never relay a cut reply
      server.udpTables.droppedTooLarge.fetch_add(1, std::memory_order_relaxed);
      server.settings.debug.printf("[udp]reply of {} bytes from {} is larger than {}, dropped\n", n,
                                   ostrel::addrText(from), buf.b.size());
      continue;
    }
    write.counters->addBytes(Proto::Udp, Direction::Down, n);
    std::span<const std::uint8_t> payload(buf.b.data(), n);
    // The header the client named this sender with, else one from its address.
    const ostrel::CachedHeader cached = reqList.get(ostrel::addrText(from));
    std::array<std::uint8_t, ostrel::kLenIPv6> built{};
    const std::span<const std::uint8_t> head =
        cached ? std::span(reinterpret_cast<const std::uint8_t*>(cached->data()), cached->size())
               : std::span<const std::uint8_t>(built).first(ostrel::buildHeader(from, built));
    ostrel::Result<std::vector<std::uint8_t>> reply = ostrel::sealPacket(write.conn->cipher(), head, payload);
    ostrel::IoResult sent{};
    if (reply) sent = co_await write.conn->writeSealed(std::move(*reply), writeAddr);
    write.addTraffic(static_cast<std::int64_t>(sent.n));
    // The port's socket was closed (re-key or removal): every further reply
    // would be lost. End the association, so that the client's next
    // datagram, on the port's new socket, opens a fresh one.
    if (sent.err.kind() == ostrel::Error::Kind::Closed) co_return sent.err;
  }
  co_return ostrel::Error{};
}

}  // namespace

namespace {

// What an association's reply loop keeps between replies. An idle
// association is this record, its socket and the pending wait that owns the
// record: no coroutine frame and no buffer. Whoever ends the loop (a failed
// wait, the port's socket closed, or the context's destruction dropping the
// wait) ends the association on the way out: its socket is closed and its
// own entry removed, never a newer association's of the same client.
struct ReplyLoop {
  ReplyLoop(Server& s, std::shared_ptr<UdpPort> w, udp::endpoint addr, std::string text,
            std::shared_ptr<ostrel::Association> a)
      : server(s), write(std::move(w)), writeAddr(addr), writeAddrText(std::move(text)),
        readClose(std::move(a)) {}
  ReplyLoop(const ReplyLoop&) = delete;
  ReplyLoop& operator=(const ReplyLoop&) = delete;

  Server& server;
  std::shared_ptr<UdpPort> write;
  udp::endpoint writeAddr;
  std::string writeAddrText;
  std::shared_ptr<ostrel::Association> readClose;

  ~ReplyLoop() {
    readClose->close();
    server.udpTables.natlist.delIfHolds(writeAddrText, readClose.get());
  }
};

void finishReplies(const std::shared_ptr<ReplyLoop>& loop, const ostrel::Error& err) {
  const ostrel::DebugLog& debug = loop->server.settings.debug;
  if (err.isFdExhaustion()) debug.println("[udp]read error:", err);
  debug.printf("[udp]closed pipe {}<-{}\n", loop->writeAddrText, loop->readClose->localAddr());
  loop->readClose->close();
}

// Renews the deadline and waits for the next reply; relays what arrived in a
// coroutine that lives only while replies move, then waits again.
void awaitReplies(std::shared_ptr<ReplyLoop> loop) {
  ostrel::Association& a = *loop->readClose;
  a.setDeadline(ostrel::Clock::now() + kUdpTimeout);
  if (ostrel::Result<void> early = a.waitPrecheck(); !early) return finishReplies(loop, early.error());
  a.asyncWaitReadable([loop = std::move(loop)](std::error_code ec) mutable {
    if (ostrel::Result<void> waited = loop->readClose->waitResult(ec); !waited)
      return finishReplies(loop, waited.error());
    auto ex = loop->readClose->socket().get_executor();
    ReplyLoop& l = *loop;
    asio::co_spawn(ex, relayReplies(l.server, *l.write, l.writeAddr, *l.readClose),
                   [loop = std::move(loop)](std::exception_ptr e, ostrel::Error err) mutable {
                     if (e && !err) err = ostrel::Error("reply relay failed");
                     if (err) return finishReplies(loop, err);
                     awaitReplies(std::move(loop));
                   });
  });
}

}  // namespace

void pipeloop(Server& server, std::shared_ptr<UdpPort> write, udp::endpoint writeAddr,
              std::string writeAddrText, std::shared_ptr<ostrel::Association> readClose) {
  awaitReplies(std::make_shared<ReplyLoop>(server, std::move(write), writeAddr,
                                           std::move(writeAddrText), std::move(readClose)));
}
