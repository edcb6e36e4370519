// The binary upgrade (SIGUSR2) and the drain of the stop and the upgrade.
//
// The old process starts the binary at the path it was started from, with
// the same arguments, handing it every listening socket (the ports' stream
// listeners and datagram sockets, the manager's socket, the metrics
// endpoint's listener) as inherited descriptors (inherited_fds.h), a pipe on
// which the new process says it is ready, a pipe for the ports' traffic
// totals, and one for the live port table and the manager's subscribers
// (handover.h), which the new process serves and reports to instead of the
// file's table. The manager takes no command from just before that state is
// taken until the new process has it: commands that come meanwhile wait on
// the socket for the new process. Once the new process is
// ready it has taken the port's sockets as its own; the old one stops
// accepting and receiving, lets its open streams and associations run to
// their end or to -drain's time, sends its totals on and exits 0. A new
// process that fails before it is ready leaves the old one serving as
// before.
//
// Traffic totals are passed along: the new process starts its ports at 0,
// the old one sends each port's total once it no longer accepts, and what
// its draining connections relay after that when it exits; the new process
// adds both, so the manager's cumulative totals neither drop nor count a
// byte twice. The replay filters start afresh in the new process: they are
// up to gigabytes of per-process tables, which would stall the hand-over,
// and a fresh filter is what a restart gives too (a stream recorded before
// the upgrade can be replayed once to the new process, as after a restart).
//
// The metrics endpoint's listener is handed over like the ports': both
// processes hold it until the new one is ready, then only the new one, so
// no scrape is refused along the way.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "ostrel-server/ops/handover.h"
#include "ostrel-server/ops/metrics_endpoint.h"

class Server;
struct ServerControl;

namespace upgrade {

// What start-up keeps for an upgrade: the path of our binary and our
// arguments, taken before anything could replace the file.
struct Self {
  std::string exe;
  std::vector<std::string> argv;
  static Self current(int argc, char** argv);
};

// The new process's side, read from the environment (and removed from it)
// on the main thread before any other thread exists. Fixes WATCHDOG_PID,
// which names the old process, to name this one. The old process's state
// (handover.h) is read then too; one that cannot be read ends the process
// with status 1 (the old one goes on serving).
struct Child {
  int readyFd = -1;
  int totalsFd = -1;
  std::optional<handover::State> state;
  static Child fromEnvironment();
  bool active() const { return readyFd >= 0; }
  // Lays the handed-over method, time-out and table over the configuration
  // start-up read (after unifyPortPassword); nothing without a hand-over.
  void applyTo(Config& config) const;
  // Gives the manager (may be null) the old process's subscribers, then
  // wipes the state.
  void restore(Manager* manager);
  // Starts reading the old process's totals into the registry; after the
  // ports are open (their totals start at 0 there).
  void startTotals(Server& server);
  // Ends that reading (whatever the old process still sends is dropped);
  // before the server goes.
  void stopTotals();
  std::thread totalsReader;
  // Takes over as the service's main process (MAINPID=) and tells the old
  // process that every port is ours.
  void ready();
};

// The old process's side of a hand-over in progress.
struct HandOver {
  pid_t child = -1;
  int totalsFd = -1;
};

// Starts the new binary and waits until it is ready. On success the old
// process's ports are handed over (no longer accepting or receiving; the
// manager, if any, is stopped) and the totals so far are sent. On failure a
// line says why, the metrics endpoint is opened again and the server goes
// on serving.
bool start(Server& server, ServerControl& control, const Self& self, HandOver& out,
           const MetricsEndpoint::Probes& probes);

// At the end of the old process: sends what its draining connections
// relayed since the hand-over, and lets the new process's reader go.
void finish(Server& server, HandOver& h);

// How a drain ends.
enum class DrainEnd { Done, Deadline, Signal };
// Waits until no stream and no association is left, until `limit` has
// passed, or until SIGTERM or SIGINT (a second one, for `stopping`). With
// `stopping` connections that relay nothing for a second are closed as they
// go idle (at once for those idle already); an upgrade lets them run unless
// SIGTERM comes, which turns it into the stop's drain. Logs how it ended,
// unless nothing was open to begin with.
DrainEnd drain(Server& server, bool stopping, std::chrono::seconds limit);

}  // namespace upgrade
