// The manager: a datagram socket that takes commands to add, re-key and
// remove ports (add:, remove:) and to subscribe to traffic reports (ping,
// ping-stop), and the report task that sends every subscriber the ports'
// byte totals every 10 seconds.
//
// Both tasks run on the socket's worker. Commands are handled one at a time
// in the order they arrive. The reply to add: and remove: waits until the
// server's port controller has done the update (ok) or found that it cannot
// (err), at most kReplyWait; the command loop does not wait meanwhile (the
// controller may need this very worker to close a listener). A subscriber
// whose reports bounce (an ICMP error on the socket's error queue) is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/base/error.h"
#include "ostrel/net/addr.h"
#include "ostrel/protocol/manager_protocol.h"

class PortController;
class Server;
namespace ostrel {
class WorkerPool;
}

class Manager {
 public:
  using Clock = std::chrono::steady_clock;

  // The -manager-address text as a datagram address: host:port, the host a
  // name (an IPv4 address preferred), an address, or empty for all local
  // addresses of both families. Blocks the calling thread (not a worker of
  // `workers`, which runs the lookup) while a name is looked up.
  static ostrel::Result<ostrel::udp::endpoint> resolve(ostrel::WorkerPool& workers,
                                                       const std::string& address);

  // Opens the manager's socket bound to `at`, on one of the server's workers;
  // add: and remove: go to `controller`, which must outlive the manager.
  // Failures read "listen udp <address>: bind: <reason>" and the like. Call
  // from a thread that is not a worker.
  // Reports go out every reportPeriod (a test's manager may take a shorter one).
  static ostrel::Result<std::unique_ptr<Manager>> listen(
      Server& server, PortController& controller, const ostrel::udp::endpoint& at,
      Clock::duration reportPeriod = ostrel::manager::kReportPeriod);

  // Closes the socket, which ends both tasks, and waits until they have.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the command loop and, from it, the report task. Once only.
  void start();

  ostrel::udp::endpoint localEndpoint() const;
  // The socket's descriptor, to hand over to the process that replaces
  // this one (SIGUSR2). Set once listen returned; read from any thread.
  int nativeHandle() const;
  // How many addresses are subscribed now.
  std::size_t subscriberCount() const;
  // The subscribers now, the latest ping first.
  std::vector<ostrel::udp::endpoint> subscribers() const;
  // Takes in the subscribers handed over by the process this one replaces
  // (SubscriberSet::restore); they get reports as if they had pinged here.
  std::size_t restoreSubscribers(const std::vector<ostrel::udp::endpoint>& latestFirst);

  // For the hand-over to the process that replaces this one: stops taking
  // commands and sending reports, and returns once no command is being
  // handled. Datagrams that come meanwhile stay queued on the socket, for
  // the new process (or for this one after resume). Call from a thread that
  // is not the manager's worker; resume undoes it (a failed hand-over).
  void pause();
  void resume();

  struct State;  // the socket, the subscribers and the stop signal, shared by both tasks

 private:
  explicit Manager(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};
