#include "ostrel-server/udp/udp_relay.h"

#include <array>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "ostrel-server/core/server.h"
#include "ostrel/base/log.h"
#include "ostrel/crypto/encrypt_batch.h"
#include "ostrel/net/addr.h"
#include "ostrel/protocol/header.h"

// The reply path: each association's reply task, which relays its targets'
// answers to the client through the port's socket.

using ostrel::udp;

namespace {

// A reply buffer held only while replies are being relayed.
struct PooledBuffer {
  PooledBuffer(ostrel::LeakyBuf& p, ostrel::Buffer taken) : pool(p), b(std::move(taken)) {}
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { pool.put(std::move(b)); }
  ostrel::LeakyBuf& pool;
  ostrel::Buffer b;
};

// One reply taken from the association's socket: its sealed datagram (the
// encryption still to run) or why it cannot be sealed, and its payload length.
struct Reply {
  ostrel::Result<ostrel::SealingPacket> packet;
  std::size_t n;
};

// Relays the replies waiting in readClose, a batch at most, each behind the
// header its sender was named with (or one built from its address), through
// the port's socket to the client. The replies ready at once are taken first
// and encrypted together (one stream per reply, interleaved), with the
// replies of this worker's other associations that are ready in the same turn
// (encrypt_batch.h); an association alone on its worker seals at once. Holds
// a pool buffer only while it takes them. Fails with what ends the
// association: a failed receive, the port's socket closed, or no buffer to
// be had (memory exhausted; the replies stay in the socket).
asio::awaitable<ostrel::Result<void>> relayReplies(Server& server, UdpPort& write,
                                                   const udp::endpoint& writeAddr,
                                                   ostrel::Association& readClose) {
  // Replies waiting in the socket are taken in a batch of at most this many
  // before the task waits through the scheduler again.
  constexpr int kBatch = 16;
  const ostrel::RequestHeaderList& reqList = server.udpTables.reqList;
  const ostrel::Cipher& cipher = write.conn->cipher();
  std::vector<Reply> ready;
  // A receive that failed after the replies before it were taken: those go
  // out first, then it ends the association.
  ostrel::Result<void> failed;
  {
    ostrel::Result<ostrel::Buffer> taken = server.udpTables.leakyBuf.get();
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    PooledBuffer buf(server.udpTables.leakyBuf, std::move(*taken));
    for (int i = 0; i < kBatch; ++i) {
      if (i > 0) readClose.setDeadline(ostrel::Clock::now() + kUdpTimeout);
      udp::endpoint from;
      std::error_code ec;
      const std::size_t n = readClose.receiveNow(buf.b.span(), from, ec);
      if (ostrel::wouldBlock(ec)) break;
      if (ec) {
        failed =
            std::unexpected(readClose.closed() ? ostrel::Error::closed() : ostrel::Error::system("read", ec));
        break;
      }
      if (n > buf.b.size()) {  // never relay a cut reply
        server.udpTables.droppedTooLarge.fetch_add(1, std::memory_order_relaxed);
        server.settings.debug.printf("[udp]reply of {} bytes from {} is larger than {}, dropped\n", n,
                                     ostrel::addrText(from), buf.b.size());
        continue;
      }
      std::span<const std::uint8_t> payload(buf.b.data(), n);
      // The header a client of this port named this sender with, else one
      // from its address.
      const ostrel::CachedHeader cached = reqList.get(write.port, ostrel::addrText(from));
      std::array<std::uint8_t, ostrel::kLenIPv6> built{};
      const std::span<const std::uint8_t> head =
          cached ? std::span(reinterpret_cast<const std::uint8_t*>(cached->data()), cached->size())
                 : std::span<const std::uint8_t>(built).first(ostrel::buildHeader(from, built));
      ready.push_back(Reply{ostrel::startSeal(cipher, head, payload), n});
    }
  }
  std::vector<ostrel::KeyStreamJob> jobs;
  jobs.reserve(ready.size());
  for (Reply& r : ready)
    if (r.packet) jobs.push_back(ostrel::KeyStreamJob{r.packet->stream(), r.packet->plain(), {}});
  if (!jobs.empty()) {
    if (ostrel::encrypt_batch::joins(&readClose, jobs))
      co_await ostrel::encrypt_batch::encrypt(&readClose, jobs);
    else ostrel::encrypt_batch::encryptNow(&readClose, jobs);
  }
  std::size_t job = 0;
  for (Reply& r : ready) {
    write.counters->addBytes(Proto::Udp, Direction::Down, r.n);
    ostrel::IoResult sent{};
    if (r.packet && jobs[job++].result) sent = co_await write.conn->writeSealed(r.packet->take(), writeAddr);
    write.addTraffic(static_cast<std::int64_t>(sent.n));
    // The port's socket was closed (re-key or removal): every further reply
    // would be lost. End the association, so that the client's next
    // datagram, on the port's new socket, opens a fresh one.
    if (sent.err.kind() == ostrel::Error::Kind::Closed) co_return std::unexpected(std::move(sent.err));
  }
  co_return failed;
}

// What an association's reply loop keeps between replies. An idle
// association is this record, its socket and the pending wait that owns the
// record: no coroutine frame and no buffer. Whoever ends the loop (a failed
// wait, the port's socket closed, or the context's destruction dropping the
// wait) ends the association on the way out: its socket is closed and its
// own entry removed, never a newer association's of the same client.
struct ReplyLoop {
  ReplyLoop(Server& s, std::shared_ptr<UdpPort> w, udp::endpoint addr, std::string text,
            std::shared_ptr<ostrel::Association> a)
      : server(s),
        write(std::move(w)),
        writeAddr(addr),
        writeAddrText(std::move(text)),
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
    server.udpTables.natList.delIfHolds(write->port, writeAddrText, readClose.get());
  }
};

// The entry goes first, before the close and the line: a datagram of the
// client that any worker handles from here on opens a new association
// rather than finding this one, which can no longer send or receive.
void finishReplies(const std::shared_ptr<ReplyLoop>& loop, const ostrel::Error& err) {
  const ostrel::DebugLog& debug = loop->server.settings.debug;
  loop->server.udpTables.natList.delIfHolds(loop->write->port, loop->writeAddrText, loop->readClose.get());
  loop->readClose->close();
  if (err.isFdExhaustion()) debug.println("[udp]read error:", err);
  debug.printf("[udp]closed pipe {}<-{}\n", loop->writeAddrText, loop->readClose->localAddr());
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
                   [loop = std::move(loop)](std::exception_ptr e, ostrel::Result<void> relayed) mutable {
                     if (e && relayed) relayed = std::unexpected(ostrel::Error("reply relay failed"));
                     if (!relayed) return finishReplies(loop, relayed.error());
                     awaitReplies(std::move(loop));
                   });
  });
}

}  // namespace

void pipeLoop(Server& server, std::shared_ptr<UdpPort> write, udp::endpoint writeAddr,
              std::string writeAddrText, std::shared_ptr<ostrel::Association> readClose) {
  awaitReplies(std::make_shared<ReplyLoop>(server, std::move(write), writeAddr, std::move(writeAddrText),
                                           std::move(readClose)));
}

std::size_t closeIdleAssociations(Server& server, std::chrono::milliseconds idle) {
  // Weak references only: an association that ends meanwhile is destroyed on
  // its worker, never here.
  std::vector<std::pair<ostrel::Association::Socket::executor_type, std::weak_ptr<ostrel::Association>>> all;
  server.udpTables.natList.forEach([&all](const std::shared_ptr<ostrel::Association>& a) {
    all.emplace_back(a->socket().get_executor(), a);
  });
  for (auto& [ex, weak] : all)
    asio::post(ex, [weak = std::move(weak), idle] {
      const std::shared_ptr<ostrel::Association> a = weak.lock();
      // Every use sets the deadline to kUdpTimeout past it.
      if (a && !a->closed() && a->deadline() <= ostrel::Clock::now() - idle + kUdpTimeout) a->close();
    });
  return all.size();
}
