// Helpers for tests that run a whole Server: a configuration with a method,
// and waiting for a condition that other threads bring about.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "ostrel/config/config.h"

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

// Port numbers for a test's own ports, drawn at random from below the
// kernel's ephemeral range. The kernel never hands those out on its own, so
// no client socket of another test can take one (as it could take a port
// that a test bound and closed to see it free), and the random draw makes
// two tests drawing the same number unlikely. Whether a number is free is
// left to the code under test to report: see openOnFreePort. The server
// refuses port 0, a port of the kernel's choosing that nobody would know.
inline std::uint16_t firstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768;
  range >> low;
  return static_cast<std::uint16_t>(low);
}

inline std::string randomPortText() {
  const unsigned high = firstEphemeralPort();
  const unsigned low = high > 11024 ? high - 10000 : 1024;
  static std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<unsigned> pick(low, std::max(low, high - 1));
  return std::to_string(pick(draw));
}

// Opens a port of the test's own with open(portText), which says whether the
// port opened, drawing another number while it reports the port taken.
// Returns the port's text, or "" when twenty numbers in a row were taken.
template <class Open>
std::string openOnFreePort(Open open) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string port = randomPortText();
    if (open(port)) return port;
  }
  return "";
}
