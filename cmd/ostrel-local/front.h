// The application side of the client's stream ports: the proxy port, which
// speaks SOCKS5 or HTTP (told apart by the first byte), and the TCP tunnels.
// Each handler runs on its connection's executor, owns the connection and
// closes it on every failure.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "ostrel-local/options.h"
#include "ostrel-local/relay.h"
#include "ostrel/net/tcp_stream.h"

namespace local {

asio::awaitable<void> serveProxy(Client& client, std::shared_ptr<ostrel::TcpStream> app);

asio::awaitable<void> serveTunnel(Client& client, std::shared_ptr<ostrel::TcpStream> app,
                                  const Tunnel& tunnel);

}  // namespace local
