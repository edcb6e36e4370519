// The client's datagram relays: SOCKS5 UDP ASSOCIATE and the UDP tunnels.
// Each datagram of the application goes to the server's datagram relay as one
// encrypted datagram (a fresh vector, the target header, the payload); each
// reply comes back with the server's header in front, which the relay turns
// into what the application expects. Everything of one association or one
// tunnel runs on one executor.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "ostrel-local/options.h"
#include "ostrel-local/relay.h"
#include "ostrel/net/addr.h"
#include "ostrel/net/tcp_stream.h"

namespace local {

// How long a UDP tunnel keeps one sender's flow without a datagram either way.
inline constexpr std::chrono::seconds kUdpIdle{30};
// The most senders one UDP tunnel serves at once; datagrams of further
// senders are dropped until a flow ends.
inline constexpr std::size_t kMaxUdpFlows = 4096;

// A UDP ASSOCIATE request whose handshake is done: opens the association's
// socket on the control connection's local address, replies with its
// address, and relays until the control connection ends. Only datagrams of
// the association's client are taken: the first sender, which must come
// from the control connection's host and match the request's address and
// port where they are not zero.
asio::awaitable<void> associate(Client& client, std::shared_ptr<ostrel::TcpStream> control,
                                ostrel::Target requested);

// Serves one UDP tunnel on its bound socket until the socket is closed.
asio::awaitable<void> serveUdpTunnel(Client& client, std::shared_ptr<ostrel::udp::socket> socket,
                                     const Tunnel& tunnel);

// The server's datagram address (a name is looked up).
asio::awaitable<ostrel::Result<ostrel::udp::endpoint>> serverDatagramAddress(Client& client);

}  // namespace local
