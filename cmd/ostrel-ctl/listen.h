// Where ostrel-ctl export serves /metrics: the --listen address and the
// scrape server (ostrel/http/exposer.h) bound to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/base/error.h"
#include "ostrel/http/exposer.h"

struct ListenAddr {
  std::string host;  // as given, without brackets; "" for every address
  std::uint16_t port = 0;
};

// HOST:PORT, :PORT (every address of both families), PORT alone (127.0.0.1:PORT) or
// [V6]:PORT, the port from 1 to 65535; or what is wrong with the text.
ostrel::Result<ListenAddr> parseListenAddr(const std::string& text);

// The scrape server listening on the --listen address with `routes`, or the
// line that says why it cannot: "cannot listen on ADDR: REASON". A name
// listens on its first IPv4 address, else its first IPv6 one.
ostrel::Result<std::unique_ptr<ostrel::http::Exposer>> openExposer(const std::string& listen,
                                                                   std::vector<ostrel::http::Route> routes);
