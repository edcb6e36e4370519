// The stream side of one port: the listener task that accepts clients and the
// handler that relays one client to its target.
//
// Threading: a port has one listener per worker while descriptors allow, else
// fewer, each on a worker of its own (SO_REUSEPORT, see the controller), so
// the kernel spreads the port's connections over those workers and no
// accepted socket changes threads: each listener task accepts onto its own
// context, and a connection's handler and both of its pumps run there.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "ostrel/crypto/cipher.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/protocol/replay.h"
#include "ostrel/stream/conn.h"

class Server;

// The cipher of one port, shared by the listeners of its group: made from the
// current configuration's method at the port's first accepted connection on
// any of them ("creating cipher for port: {}"), retried at the next one when
// it fails ("Error generating cipher for port: {} {}"), then only copied.
// Safe from every worker at once.
class PortCipher {
 public:
  PortCipher(std::string port, std::string password)
      : port_(std::move(port)), password_(std::move(password)) {}
  // A Copy for one connection. The first call makes the port's cipher (and
  // its replay filter); a failure (logged) when it cannot be made.
  ostrel::Result<ostrel::Cipher> copyForConnection(Server& server);
  // The key's filter of vectors seen, made with the cipher; after a copy.
  const std::shared_ptr<ostrel::ReplayFilter>& replay() const { return replay_; }

 private:
  const std::string port_, password_;
  std::atomic<bool> made_{false};
  std::mutex mu_;
  std::optional<ostrel::Cipher> cipher_;  // set once, under mu_, before made_
  std::shared_ptr<ostrel::ReplayFilter> replay_;  // likewise
};

// Serves one listener of a port until it is closed (the normal end: "accept
// error: ..." in the debug log). Runs on the listener's context and starts
// every connection's handler there.
asio::awaitable<void> acceptLoop(Server& server, std::string port, std::shared_ptr<PortCipher> cipher,
                                 std::shared_ptr<ostrel::tcp::acceptor> ln);

// Starts acceptLoop for every listener of the port's group, each on the
// listener's own context, sharing one PortCipher; returns at once.
void startListeners(Server& server, const std::string& port, const std::string& password,
                    const std::vector<std::shared_ptr<ostrel::tcp::acceptor>>& group);

// Serves one client: reads its target header, connects, and relays both ways
// until either side ends, adding every read's byte count to the port's total.
// Runs on conn's executor; owns conn and the target connection; never sends
// anything to the client on failure, it only closes the connection.
asio::awaitable<void> handleConnection(Server& server, std::shared_ptr<ostrel::Conn> conn, std::string port);
