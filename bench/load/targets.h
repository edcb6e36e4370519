// The load tool's own targets on 127.0.0.1 (or --host), one listener per kind:
//   sink    reads and discards until the peer ends;
//   source  writes an endless pattern until a write fails;
//   duplex  both at once on one connection;
//   echo    writes back whatever it reads;
//   idle    sends one greeting byte, then only waits for the peer to end.
// Each accepted connection runs on the next context of the pool.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "bench/load/pool.h"

namespace bench {

using asio::ip::tcp;
inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kBulkChunk = 256 * 1024;

enum class TargetKind { Sink, Source, Duplex, Echo, Idle };

// One shared read-only pattern for every writer of bulk data.
inline const std::vector<std::uint8_t>& bulkPattern() {
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> p(kBulkChunk);
    std::uint32_t x = 0x9e3779b9u;
    for (auto& b : p) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    return p;
  }();
  return pattern;
}

inline asio::awaitable<void> sinkLoop(std::shared_ptr<tcp::socket> s) {
  std::vector<std::uint8_t> buf(kBulkChunk);
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) break;
  }
  std::error_code ignored;
  s->close(ignored);
}

inline asio::awaitable<void> sourceLoop(std::shared_ptr<tcp::socket> s) {
  const auto& pattern = bulkPattern();
  for (;;) {
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(pattern), kUseTuple);
    if (ec) break;
  }
  std::error_code ignored;
  s->close(ignored);
}

inline asio::awaitable<void> echoLoop(std::shared_ptr<tcp::socket> s) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), kUseTuple);
    if (wec) break;
  }
  std::error_code ignored;
  s->close(ignored);
}

inline asio::awaitable<void> idleLoop(std::shared_ptr<tcp::socket> s) {
  static const std::uint8_t greeting = '!';
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(&greeting, 1), kUseTuple);
  std::array<std::uint8_t, 64> buf;
  while (!wec) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) break;
  }
  std::error_code ignored;
  s->close(ignored);
}

inline asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, ContextPool* pool,
                                        TargetKind kind) {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(pool->next(), kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // e.g. out of descriptors for a moment: keep serving the others
    }
    std::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto exec = sock.get_executor();
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    switch (kind) {
      case TargetKind::Sink: asio::co_spawn(exec, sinkLoop(s), asio::detached); break;
      case TargetKind::Source: asio::co_spawn(exec, sourceLoop(s), asio::detached); break;
      case TargetKind::Duplex:
        asio::co_spawn(exec, sourceLoop(s), asio::detached);
        asio::co_spawn(exec, sinkLoop(s), asio::detached);
        break;
      case TargetKind::Echo: asio::co_spawn(exec, echoLoop(s), asio::detached); break;
      case TargetKind::Idle: asio::co_spawn(exec, idleLoop(s), asio::detached); break;
    }
  }
}

// Opens a listener of the given kind on `host` (127.0.0.1 unless the caller
// says otherwise, e.g. an address in a network namespace of the bench's) at
// an ephemeral port, served by `pool`; returns the port.
inline std::uint16_t startTarget(ContextPool& pool, TargetKind kind, const std::string& host = "127.0.0.1") {
  auto& ctx = pool.next();
  auto acceptor = std::make_shared<tcp::acceptor>(ctx);
  tcp::endpoint ep(asio::ip::make_address(host), 0);
  acceptor->open(ep.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen(asio::socket_base::max_listen_connections);
  auto port = acceptor->local_endpoint().port();
  asio::co_spawn(ctx, acceptLoop(acceptor, &pool, kind), asio::detached);
  return port;
}

}  // namespace bench
