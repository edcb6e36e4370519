// Helpers for tests that run a whole Server: a configuration with a method,
// and waiting for a condition that other threads bring about.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "config.h"

inline std::shared_ptr<const Config> withMethod(std::string method) {
  auto cfg = std::make_shared<Config>();
  cfg->method = std::move(method);
  return cfg;
}

// Polls pred until it holds (true) or five seconds have passed (false).
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A port number free for both a stream and a datagram socket (as far as one
// can tell: another process could take it before it is used), as a port
// text; "" when none was found. The server refuses port 0, a port of the
// kernel's choosing that nobody would know.
inline std::string freePortText() {
  asio::io_context ctx;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::uint16_t number;
    {
      asio::ip::tcp::acceptor probe(ctx, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0));
      number = probe.local_endpoint().port();
    }
    asio::ip::udp::socket probe(ctx, asio::ip::udp::v6());
    std::error_code ec;
    probe.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), number), ec);
    if (!ec) return std::to_string(number);
  }
  return "";
}
