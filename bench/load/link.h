// One client connection of the load tool, either through the relay under test
// (ostrel: the client's vector and the target header go out in the first
// write through an ostrel::Conn) or straight to a plain relay's frontend (no
// header, no cipher).
//
// After the handshake the bulk cases move bytes on the raw socket: in the up
// direction the server decrypts whatever arrives (a stream cipher has no
// notion of invalid ciphertext), in the down direction nobody needs the
// plaintext, so the client's own cipher speed never bounds the figure.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio.hpp>

#include "ostrel/crypto/cipher.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/protocol/header.h"
#include "ostrel/stream/conn.h"

namespace bench {

struct Route {
  bool ostrel = true;            // false: plain relay, no header and no cipher
  std::string server;            // address text of the relay's port or frontend
  std::uint16_t targetPort = 0;  // ostrel: the target port named in the header
  // ostrel: the target address named in the header (another namespace's in
  // the loss case; the tool's own targets on loopback otherwise).
  asio::ip::address targetHost = asio::ip::address_v4::loopback();
  const ostrel::Cipher* cipher = nullptr;  // ostrel: the port's template (shared, read-only)
  // Not ostrel: a SOCKS5 proxy (ostrel-local, dante, microsocks), asked to
  // CONNECT to 127.0.0.1 at targetPort before anything else is sent.
  bool socks5 = false;
};

// Lets an ostrel::Conn own a stream that the tool keeps using underneath it.
class SharedStream final : public ostrel::StreamConn {
 public:
  explicit SharedStream(std::shared_ptr<ostrel::TcpStream> s) : s_(std::move(s)) {}
  asio::awaitable<ostrel::IoResult> read(std::span<std::uint8_t> b) override { return s_->read(b); }
  asio::awaitable<ostrel::IoResult> write(std::span<const std::uint8_t> b) override { return s_->write(b); }
  ostrel::Result<void> close() override { return s_->close(); }
  void setReadDeadline(ostrel::Clock::time_point t) override { s_->setReadDeadline(t); }
  std::string localAddr() const override { return s_->localAddr(); }
  std::string remoteAddr() const override { return s_->remoteAddr(); }

 private:
  std::shared_ptr<ostrel::TcpStream> s_;
};

struct Link {
  std::shared_ptr<ostrel::TcpStream> tcp;  // the socket, also for raw bulk transfer
  std::shared_ptr<ostrel::Conn> conn;      // ostrel only: the encrypted view of tcp

  ostrel::StreamConn& stream() { return conn ? static_cast<ostrel::StreamConn&>(*conn) : *tcp; }
  asio::ip::tcp::socket& socket() { return tcp->socket(); }
  void close() {
    // Either fails only when closed already (a stop closes every stream).
    if (conn) (void)conn->close();
    else (void)tcp->close();
  }
};

// Streams in use on this thread (once per user), so that a stop can close
// them all from here.
inline thread_local std::unordered_multiset<ostrel::TcpStream*> liveStreams;

struct Tracked {
  explicit Tracked(ostrel::TcpStream* s) : s(s) { liveStreams.insert(s); }
  ~Tracked() { liveStreams.erase(liveStreams.find(s)); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ostrel::TcpStream* s;
};

// Closes every tracked stream of the calling thread: pending operations on
// them end with an error.
inline void closeLiveStreams() {
  for (auto* s : liveStreams) (void)s->close();  // closing twice is harmless
}

// Address header for the target's address and port, followed by `payload`.
inline std::vector<std::uint8_t> targetRequest(const asio::ip::address& host, std::uint16_t port,
                                               std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(ostrel::kLenIPv6 + payload.size());
  const std::size_t n = ostrel::buildHeader(host, port, std::span(out).first<ostrel::kLenIPv6>());
  if (!payload.empty()) std::memcpy(out.data() + n, payload.data(), payload.size());
  out.resize(n + payload.size());
  return out;
}

// Connects; in ostrel mode sends vector, header and `first` in one write, in
// plain mode sends `first` (when not empty). Runs on the calling coroutine's
// executor; the link lives there.
inline asio::awaitable<ostrel::Result<Link>> openLink(const Route& r, std::span<const std::uint8_t> first) {
  auto dialled = co_await ostrel::dial(r.server);
  if (!dialled) co_return std::unexpected(dialled.error());
  Link link;
  link.tcp = std::shared_ptr<ostrel::TcpStream>(std::move(*dialled));
  std::error_code ignored;
  link.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  if (r.ostrel) {
    link.conn = ostrel::newConn(std::make_unique<SharedStream>(link.tcp), r.cipher->copy());
    auto out = targetRequest(r.targetHost, r.targetPort, first);
    auto w = co_await link.conn->write(out);
    if (w.err) co_return std::unexpected(w.err);
  } else {
    if (r.socks5) {
      // No authentication, then CONNECT to an IPv4 address; each reply waited for.
      const std::uint8_t greeting[] = {5, 1, 0};
      auto w = co_await link.tcp->write(greeting);
      if (w.err) co_return std::unexpected(w.err);
      std::uint8_t reply[10];
      if (auto got = co_await ostrel::readFull(*link.tcp, std::span(reply, 2)); !got)
        co_return std::unexpected(got.error());
      if (reply[0] != 5 || reply[1] != 0) co_return std::unexpected(ostrel::Error("socks5: method refused"));
      const std::uint8_t request[] = {5,
                                      1,
                                      0,
                                      1,
                                      127,
                                      0,
                                      0,
                                      1,
                                      static_cast<std::uint8_t>(r.targetPort >> 8),
                                      static_cast<std::uint8_t>(r.targetPort & 0xFF)};
      w = co_await link.tcp->write(request);
      if (w.err) co_return std::unexpected(w.err);
      if (auto got = co_await ostrel::readFull(*link.tcp, std::span(reply, 10)); !got)
        co_return std::unexpected(got.error());
      if (reply[1] != 0) co_return std::unexpected(ostrel::Error("socks5: request refused"));
    }
    if (first.empty()) co_return link;
    auto w = co_await link.tcp->write(first);
    if (w.err) co_return std::unexpected(w.err);
  }
  co_return link;
}

}  // namespace bench
