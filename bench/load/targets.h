// The load tool's own targets on 127.0.0.1 (or --host), one listener per kind:
//   sink    reads and discards until the peer ends;
//   source  writes an endless pattern until a write fails;
//   duplex  both at once on one connection;
//   echo    writes back whatever it reads;
//   idle    sends one greeting byte, then only waits for the peer to end;
//   check   reads a length (8 bytes, big-endian) and that many bytes, which
//           must be the bulk pattern from its start, and answers one byte:
//           kCheckGood when every byte was right, kCheckBad at the first one
//           that was not; then reads until the peer ends.
// Each accepted connection runs on the next context of the pool.
#pragma once

#include <algorithm>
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

enum class TargetKind { Sink, Source, Duplex, Echo, Idle, Check };
inline constexpr std::uint8_t kCheckGood = 'K';
inline constexpr std::uint8_t kCheckBad = 'X';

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

inline asio::awaitable<void> checkLoop(std::shared_ptr<tcp::socket> s) {
  const auto& pattern = bulkPattern();
  std::vector<std::uint8_t> buf(kBulkChunk);
  std::array<std::uint8_t, 8> head;
  auto [hec, hn] = co_await asio::async_read(*s, asio::buffer(head), kUseTuple);
  std::uint64_t left = 0;
  for (auto b : head) left = left << 8 | b;
  std::uint64_t at = 0;
  bool good = !hec;
  while (good && left > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf.data(), want), kUseTuple);
    if (ec) {
      good = false;
      break;
    }
    for (std::size_t i = 0; i < n && good; ++i) good = buf[i] == pattern[(at + i) % pattern.size()];
    at += n;
    left -= n;
  }
  if (!hec) {
    const std::uint8_t verdict = good ? kCheckGood : kCheckBad;
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(&verdict, 1), kUseTuple);
    while (!wec) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
    }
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
      case TargetKind::Check: asio::co_spawn(exec, checkLoop(s), asio::detached); break;
    }
  }
}

// Opens a listener of the given kind on `host` (127.0.0.1 unless the bench
// runs its targets in a namespace of their own) at an ephemeral port, served
// by `pool`; returns the port.
inline std::uint16_t startTarget(ContextPool& pool, TargetKind kind,
                                 const asio::ip::address& host = asio::ip::address_v4::loopback()) {
  auto& ctx = pool.next();
  auto acceptor = std::make_shared<tcp::acceptor>(ctx);
  tcp::endpoint ep(host, 0);
  acceptor->open(ep.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen(asio::socket_base::max_listen_connections);
  auto port = acceptor->local_endpoint().port();
  asio::co_spawn(ctx, acceptLoop(acceptor, &pool, kind), asio::detached);
  return port;
}

}  // namespace bench
