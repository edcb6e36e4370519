// Helpers for tests that run a whole Server: a configuration with a method,
// and waiting for a condition that other threads bring about.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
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

// A port number free for both a stream and a datagram socket, as a port
// text; "" when none was found. The server refuses port 0, a port of the
// kernel's choosing that nobody would know.
//
// It is drawn at random from below the kernel's ephemeral range: the kernel
// never hands those out on its own, so a port found free here and closed
// again (as a test that removes a port then checks it is free does) cannot
// be taken meanwhile by another test's client socket, only by another test
// drawing the same number, which the random draw makes unlikely.
inline std::uint16_t firstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768;
  range >> low;
  return static_cast<std::uint16_t>(low);
}

inline std::string freePortText() {
  const unsigned high = firstEphemeralPort();
  const unsigned low = high > 11024 ? high - 10000 : 1024;
  if (high <= low) return "";
  static std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<unsigned> pick(low, high - 1);
  asio::io_context ctx;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto number = static_cast<std::uint16_t>(pick(draw));
    std::error_code ec;
    asio::ip::tcp::acceptor stream(ctx);
    stream.open(asio::ip::tcp::v6(), ec);
    if (!ec) stream.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), number), ec);
    if (ec) continue;
    asio::ip::udp::socket datagram(ctx);
    datagram.open(asio::ip::udp::v6(), ec);
    if (!ec) datagram.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), number), ec);
    if (!ec) return std::to_string(number);
  }
  return "";
}
