// The one server object: everything the program's tasks share. Start-up makes
// it from the options and the configuration, then builds on it what uses it
// (the port controller, the manager, the metrics endpoint) and hands it to
// every task; it owns none of them, and they go before it. A test makes its
// own. The settings are fixed before the first task starts; of the
// rest only the current configuration and the idle time-out change while it
// runs (one atomic store each per reload).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel-server/core/conn_counter.h"
#include "ostrel-server/core/inherited_fds.h"
#include "ostrel-server/core/live_conns.h"
#include "ostrel-server/core/metrics.h"
#include "ostrel-server/core/registry.h"
#include "ostrel-server/core/udp_tables.h"
#include "ostrel/base/log.h"
#include "ostrel/config/config.h"
#include "ostrel/net/target_guard.h"
#include "ostrel/net/workers.h"
#include "ostrel/protocol/replay.h"
#include "ostrel/stream/pipe.h"

// The options that decide how the server runs, fixed at start-up.
struct ServerSettings {
  ostrel::DebugLog debug;                  // -d
  bool sanitizeIps = false;                // -A
  bool udp = false;                        // -u
  std::string configFile = "config.json";  // -c
  std::string managerAddr;                 // -manager-address
  std::string metricsAddr;                 // -metrics-address
  std::size_t replayWindow = ostrel::kDefaultReplayWindow;  // -replay-window (0: off)
  std::vector<ostrel::AddressRange> deny;  // -deny
  // How long the stop (SIGTERM) and an upgrade (SIGUSR2) let open streams
  // and associations run before they are closed (-drain, seconds).
  std::chrono::seconds drain{300};
};

class Server {
 public:
  // Starts a pool of workerThreads threads (0: one per CPU). `config`
  // becomes the current configuration.
  Server(ServerSettings settings, std::size_t workerThreads, std::shared_ptr<const Config> config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The current configuration, read and replaced as one value.
  std::shared_ptr<const Config> config() const { return config_.load(); }
  void setConfig(std::shared_ptr<const Config> c) { config_.store(std::move(c)); }

  // Anonymises a client's address for a log line: "x.x.x.x:zzzz" with -A, else the
  // address text as it is.
  std::string sanitizeAddr(const std::string& addr) const;

 private:
  std::atomic<std::shared_ptr<const Config>> config_;

 public:
  // Members in the order of their use, for a server that is destroyed
  // (after the port controller, which queues work to the pool): first the
  // pool's threads stop, so no task runs while what it uses goes;
  // then the registry and the counters, whose listeners and sockets are
  // bound to the pool's contexts; the contexts go last.
  const ServerSettings settings;
  // Bounds every read and write of a relayed stream and the wait for a
  // client's header ("timeout", -t; 0: none).
  ostrel::IdleTimeout idleTimeout{std::chrono::nanoseconds{0}};
  // Counted into by every task; served by the metrics endpoint.
  Metrics metrics{settings.udp};
  // The filter of vectors seen of each port key.
  ostrel::ReplayFilters replayFilters{settings.replayWindow};
  // The targets the relay refuses: the deny list and the server's own
  // control endpoints. Whatever opens a control socket (the manager, the
  // metrics listener) adds its bound address before the ports open or
  // before it first receives.
  ostrel::TargetGuard targetGuard{settings.deny};
  // Before the pool: an association's reply task, destroyed with its
  // context, takes its own entry out of the table on the way.
  UdpTables udpTables;         // associations and header cache of the datagram relay
  // The client connections served, for the drain; before the pool, whose
  // connections drop their entries as they go.
  LiveConns liveConns;
  // The sockets handed over by the process this one replaces (SIGUSR2),
  // which the ports adopt instead of binding; empty otherwise. Filled by
  // start-up before the first port opens.
  InheritedFds inherited;
  ostrel::WorkerPool workers;  // every listener, connection and datagram task
  PasswdManager passwdManager;
  ConnCounter connCounter;

 private:
  // Stops the pool's threads. A name lookup still in flight will post to its
  // caller's context: its context is then kept rather than destroyed.
  struct StopWorkers {
    ostrel::WorkerPool& pool;
    ~StopWorkers();
  } stopWorkers_{workers};

 public:
  // Set once the process stops (SIGTERM, SIGINT), before the ports close: a
  // listener or socket closed then ends its task without an error line.
  std::atomic<bool> stopping{false};
  // Set once the sockets are handed over to a new process (SIGUSR2): the
  // datagram relays then stop receiving without closing their sockets,
  // whose replies the associations still send.
  std::atomic<bool> handedOver{false};
};
