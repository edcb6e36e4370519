#include "ostrel/datagram/packet.h"

#include <sys/socket.h>

#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

namespace ostrel {

Error packetError(std::string_view op, std::error_code ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Error::closed();
  return Error::system(op, ec);
}

Result<std::size_t> openPacket(const Cipher& cipher, std::span<std::uint8_t> packet) {
  const auto ivLen = cipher.info().ivBytes();
  if (packet.size() < ivLen) return std::unexpected(kErrPacketTooSmall);
  Cipher c = cipher.copy();
  if (Result<void> ok = c.initDecrypt(packet.first(ivLen)); !ok)
    return std::unexpected(std::move(ok.error()));
  // In place after the vector (the streams allow exact aliasing only), then
  // down to the buffer's start.
  std::span<std::uint8_t> body = packet.subspan(ivLen);
  if (Result<void> ok = c.decrypt(body, body); !ok) return std::unexpected(std::move(ok.error()));
  if (!body.empty()) std::memmove(packet.data(), body.data(), body.size());
  return body.size();
}

Result<SealingPacket> startSeal(const Cipher& cipher, std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> body) {
  const auto ivLen = cipher.info().ivBytes();
  Cipher c = cipher.copy();
  std::vector<std::uint8_t> out(ivLen + head.size() + body.size());
  if (Result<void> ok = c.initEncrypt(std::span(out).first(ivLen)); !ok)
    return std::unexpected(std::move(ok.error()));
  std::uint8_t* p = out.data() + ivLen;
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + head.size(), body.data(), body.size());
  return SealingPacket(std::move(out), std::move(c));
}

Result<std::vector<std::uint8_t>> sealPacket(const Cipher& cipher, std::span<const std::uint8_t> head,
                                             std::span<const std::uint8_t> body) {
  Result<SealingPacket> s = startSeal(cipher, head, body);
  if (!s) return std::unexpected(std::move(s.error()));
  const std::span<std::uint8_t> plain = s->plain();
  if (Result<void> ok = s->stream()->xorKeyStream(plain, plain); !ok)
    return std::unexpected(std::move(ok.error()));
  return s->take();
}

SecurePacketConn::SecurePacketConn(std::shared_ptr<udp::socket> c, Cipher cipher)
    : socket_(std::move(c)), cipher_(std::move(cipher)) {
  std::error_code ec;
  socket_->non_blocking(true, ec);
  local_ = socket_->local_endpoint(ec);
}

asio::awaitable<PacketResult> SecurePacketConn::readFrom(std::span<std::uint8_t> b) {
  PacketResult r;
  const std::size_t room = std::min(b.size(), kMaxPacketSize);
  for (;;) {
    std::error_code ec;
    // MSG_TRUNC: the datagram's whole length, even when it did not fit.
    const std::size_t got = socket_->receive_from(asio::buffer(b.data(), room), r.addr, MSG_TRUNC, ec);
    if (wouldBlock(ec)) {
      auto [wec] = co_await socket_->async_wait(udp::socket::wait_read, kAwaitTuple);
      if (wec) {
        r.err = packetError("read", wec);
        co_return r;
      }
      continue;
    }
    if (ec) {
      r.n = got;
      r.err = packetError("read", ec);
      co_return r;
    }
    if (got > room) {
      r.cut = got;
      co_return r;
    }
    if (got < cipher_.info().ivBytes()) {
      r.addr = udp::endpoint();
      r.err = kErrPacketTooSmall;
      co_return r;
    }
    if (replay_) {
      r.vector = replay_->entryOf(b.first(cipher_.info().ivBytes()));
      if (replay_->seen(r.vector)) {
        r.err = kErrReplayedVector;
        r.vector = 0;
        co_return r;
      }
    }
    Result<std::size_t> plain = openPacket(cipher_, b.first(got));
    if (!plain) {
      r.n = got;
      r.err = std::move(plain.error());
      co_return r;
    }
    r.n = *plain;
    co_return r;
  }
}

asio::awaitable<IoResult> SecurePacketConn::writeTo(std::span<const std::uint8_t> b, udp::endpoint dst) {
  Result<std::vector<std::uint8_t>> sealed = sealPacket(cipher_, b);
  if (!sealed) co_return IoResult{0, std::move(sealed.error())};
  co_return co_await writeSealed(std::move(*sealed), dst);
}

asio::awaitable<IoResult> SecurePacketConn::writeSealed(std::vector<std::uint8_t> packet, udp::endpoint dst) {
  if (replay_ && packet.size() >= cipher_.info().ivBytes())
    replay_->seenOrAdd(std::span(packet).first(cipher_.info().ivBytes()));
  auto here = co_await asio::this_coro::executor;
  // One thread runs each worker's context: the same context is this thread.
  if (&asio::query(here, asio::execution::context) ==
      &asio::query(socket_->get_executor(), asio::execution::context)) {
    // On the socket's own thread: send at once, wait only when it would block.
    std::error_code ec;
    const std::size_t n = socket_->send_to(asio::buffer(packet), dst, 0, ec);
    if (!ec) co_return IoResult{n, {}};
    if (!wouldBlock(ec)) co_return IoResult{0, packetError("write", ec)};
  }
  // From another worker (or a full send buffer): the send runs on the
  // socket's executor and its completion comes back to this coroutine's.
  // The posted function owns the bytes until the send has completed.
  auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(packet));
  auto [ec, n] = co_await asio::async_initiate<decltype(kAwaitTuple), void(std::error_code, std::size_t)>(
      [](auto handler, std::shared_ptr<udp::socket> sock, std::shared_ptr<std::vector<std::uint8_t>> bytes,
         udp::endpoint to) {
        auto back = asio::get_associated_executor(handler);
        asio::post(sock->get_executor(), [sock, bytes, to, back, h = std::move(handler)]() mutable {
          sock->async_send_to(
              asio::buffer(*bytes), to,
              asio::bind_executor(back, [bytes, h = std::move(h)](std::error_code e, std::size_t k) mutable {
                std::move(h)(e, k);
              }));
        });
      },
      kAwaitTuple, socket_, data, dst);
  if (ec) co_return IoResult{0, packetError("write", ec)};
  co_return IoResult{n, {}};
}

void SecurePacketConn::close() {
  postClose(socket_);
}

std::string SecurePacketConn::localAddr() const {
  return addrText(local_);
}

}  // namespace ostrel
