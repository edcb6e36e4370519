// Where ostrel-ctl export serves /metrics: the --listen address and the HTTP
// server (prometheus-cpp's exposer, on civetweb) bound to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/error.h"

namespace prometheus {
class Exposer;
}

struct ListenAddr {
  std::string host;  // as given, without brackets; "" for every address
  std::uint16_t port = 0;
};

// HOST:PORT, :PORT (every IPv4 address), PORT alone (127.0.0.1:PORT) or
// [V6]:PORT, the port from 1 to 65535; or what is wrong with the text.
ostrel::Result<ListenAddr> parseListenAddr(const std::string& text);

// Threads serving HTTP: more than the idle or slow connections a scrape
// should get past at once (each holds a thread until it sends its request or
// its time runs out).
inline constexpr int kExposerThreads = 64;
// How long one connection may take to send its request.
inline constexpr int kExposerRequestTimeoutMs = 500;

// civetweb's options for the address: its listening port (a numeric IPv4
// address and the port), threads and request time-out.
std::vector<std::string> exposerOptions(const std::string& ipv4, std::uint16_t port);

// The exposer listening on the --listen address, or the line that says why
// it cannot: "cannot listen on ADDR: REASON".
ostrel::Result<std::unique_ptr<prometheus::Exposer>> openExposer(const std::string& listen);
