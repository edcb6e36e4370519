// The stream side of one port: the listener task that accepts clients and the
// handler that relays one client to its target.
//
// Threading: a listener task runs on one worker context and accepts every
// connection straight onto the next worker's context; a connection's handler
// and both of its pumps then run on that one context.
#pragma once

#include <memory>
#include <string>

#include <asio.hpp>

#include "ostrel/conn.h"
#include "ostrel/net.h"

class Server;

// Serves one port until its listener is closed (the normal end: "accept
// error: ..." in the debug log). Runs on the listener's context; the port's
// cipher is made from the current configuration's method at the first
// accepted connection (retried at the next one when it fails).
asio::awaitable<void> acceptLoop(Server& server, std::string port, std::string password,
                                 std::shared_ptr<ostrel::tcp::acceptor> ln);

// Starts acceptLoop on the listener's own context; returns at once.
void startListener(Server& server, std::string port, std::string password,
                   std::shared_ptr<ostrel::tcp::acceptor> ln);

// Serves one client: reads its target header, connects, and relays both ways
// until either side ends, adding every read's byte count to the port's total.
// Runs on conn's executor; owns conn and the target connection; never sends
// anything to the client on failure, it only closes the connection.
asio::awaitable<void> handleConnection(Server& server, std::shared_ptr<ostrel::Conn> conn, std::string port);
