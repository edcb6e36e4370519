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

extern ConnCounter connCounter;

// Serves one port until its listener is closed. Opens the listener on the
// context it runs on; when that fails, writes "error listening port ..." and
// ends the process with status 1. Registers the listener with passwdManager.
// The port's cipher is made from the current config's Method at the first
// accepted connection (retried at the next one when it fails).
asio::awaitable<void> run(std::string port, std::string password);

// Starts run(port, password) on the next worker; returns at once.
void startRun(std::string port, std::string password);

// Serves one client: reads its target header, connects, and relays both ways
// until either side ends, adding every read's byte count to the port's total.
// Runs on conn's executor; owns conn and the target connection; never sends
// anything to the client on failure, it only closes the connection.
asio::awaitable<void> handleConnection(std::shared_ptr<ostrel::Conn> conn, std::string port);
