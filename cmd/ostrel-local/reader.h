// The bytes of an application's handshake (SOCKS5 or HTTP), read from its
// plain connection into a buffer of our own so that what follows the
// handshake in the same read (the first request bytes) is kept for the
// server. Used on the connection's executor only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "ostrel/base/error.h"
#include "ostrel/net/tcp_stream.h"

namespace local {

class HandshakeReader {
 public:
  // limit: the most bytes ever held (a longer handshake fails).
  explicit HandshakeReader(std::size_t limit) : limit_(limit) {}

  // Reads until at least n bytes are held: EOF, the stream's own errors, or
  // "handshake too long" past the limit.
  asio::awaitable<ostrel::Result<void>> fill(ostrel::StreamConn& c, std::size_t n);
  // Reads once more (at least one byte) and appends.
  asio::awaitable<ostrel::Result<void>> more(ostrel::StreamConn& c);

  std::span<const std::uint8_t> held() const { return std::span(buf_).subspan(start_); }
  void consume(std::size_t n) { start_ += n; }
  std::size_t size() const { return buf_.size() - start_; }

 private:
  std::size_t limit_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
};

}  // namespace local
