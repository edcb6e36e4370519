// The stream side of one port: the listener task that accepts clients and the
// handler that relays one client to its target.
//
// Threading: a listener task runs on one worker context and accepts every
// connection straight onto the next worker's context; a connection's handler
// and both of its pumps then run on that one context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <asio.hpp>

#include "ostrel/conn.h"
#include "ostrel/net.h"

class Server;

// Live client handlers over all ports, and the next count worth a log line.
// The increment, the comparison and the raise of the threshold are one step.
class ConnCounter {
 public:
  static constexpr std::int64_t kLogCntDelta = 100;

  // Counts one more handler. Returns the threshold just reached (to be logged)
  // or 0. The threshold only rises: falling back and reaching it again gives 0.
  std::int64_t increment();
  void decrement();
  std::int64_t count() const;

 private:
  mutable std::mutex mu_;
  std::int64_t connCnt_ = 0;
  std::int64_t nextLogConnCnt_ = kLogCntDelta;
};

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
asio::awaitable<void> handleConnection(Server& server, std::shared_ptr<ostrel::Conn> conn,
                                       std::string port);
