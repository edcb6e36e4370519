// The manager: a datagram socket that takes commands to add, re-key and
// remove ports (add:, remove:) and to subscribe to traffic reports (ping,
// ping-stop), and the report task that sends every subscriber the ports'
// byte totals every 10 seconds.
//
// Both tasks run on the socket's worker. Commands are handled one at a time
// in the order they arrive; a reply goes out as soon as its request is parsed:
// port updates are handed to the server's port controller and not waited for
// (the controller may need this very worker to close a listener).
#pragma once

#include <memory>
#include <string>

#include "ostrel/addr.h"
#include "ostrel/error.h"

class Server;

class Manager {
 public:
  // The -manager-address text as a datagram address: host:port, the host a
  // name (an IPv4 address preferred), an address, or empty for all local
  // addresses of both families. Blocks the calling thread (not a worker)
  // while a name is looked up.
  static ostrel::Result<ostrel::udp::endpoint> resolve(Server& server, const std::string& address);

  // Opens the manager's socket bound to `at`, on one of the server's workers.
  // Failures read "listen udp <address>: bind: <reason>" and the like. Call
  // from a thread that is not a worker.
  static ostrel::Result<std::unique_ptr<Manager>> listen(Server& server, const ostrel::udp::endpoint& at);

  // Closes the socket, which ends both tasks, and waits until they have.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the command loop and, from it, the report task. Once only.
  void start();

  ostrel::udp::endpoint localEndpoint() const;

  struct State;  // the socket, the subscribers and the stop signal, shared by both tasks

 private:
  explicit Manager(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};
