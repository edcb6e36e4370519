// The client's side of the protocol for one application connection: the
// encrypted connection to the server, the target header with the
// application's first bytes, and the two pumps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "ostrel-local/options.h"
#include "ostrel/crypto/cipher.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/protocol/header.h"
#include "ostrel/stream/conn.h"
#include "ostrel/stream/pipe.h"

namespace local {

// How long a connection to the server may take before it counts as
// unreachable.
inline constexpr std::chrono::seconds kServerConnectTimeout{10};
// How long the header waits for the application's first bytes to travel
// with them (applications speak first right after the proxy's reply).
inline constexpr std::chrono::milliseconds kFirstBytesWait{5};

// Everything one running client shares between its tasks; fixed once the
// first task starts (idleTimeout is atomic).
struct Client {
  Client(LocalSettings s, ostrel::Cipher c) : settings(std::move(s)), cipher(std::move(c)) {}
  LocalSettings settings;
  ostrel::Cipher cipher;  // the template; every connection and datagram works on a copy
  ostrel::Target server;  // the server as a dial target
  std::string serverText;  // its address text, for the log
  ostrel::IdleTimeout idleTimeout{std::chrono::nanoseconds(0)};
};

// Why the server could not be reached, as SOCKS5 tells it apart.
enum class ServerFailure { Refused, Unreachable, Other };

// Connects to the server (bounded by kServerConnectTimeout) and wraps the
// connection as an encrypted stream with a fresh copy of the cipher. On
// failure logs "connect to SERVER failed: <why>". Runs on, and returns a
// connection bound to, the calling coroutine's executor.
asio::awaitable<std::expected<std::shared_ptr<ostrel::Conn>, ServerFailure>> openServer(Client& client);

// Sends the target's header to the server together with the application's
// first bytes (`early`: bytes already read past its handshake; else what it
// sends within kFirstBytesWait), then relays both ways until either side
// ends; returns once both pumps run on their own. app and server live on
// the calling coroutine's executor.
asio::awaitable<void> relay(Client& client, std::shared_ptr<ostrel::StreamConn> app,
                            std::shared_ptr<ostrel::Conn> server, const ostrel::Target& target,
                            std::span<const std::uint8_t> early);

// The header's bytes for a target (IP or name).
std::string targetHeader(const ostrel::Target& target);

}  // namespace local
