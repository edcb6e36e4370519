// The HTTP endpoint of option -metrics-address: GET /metrics in the
// Prometheus text format, from the server's metrics, and the probes
// /-/healthy and /-/ready (200 while their check holds, else 503), served by the shared
// scrape server (ostrel/http/exposer.h) on a thread of its own; a scrape
// takes the metrics map's lock once and reads the counters, never a relay
// task's state. There is no authentication: the address belongs on
// loopback or a private network.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ostrel/base/error.h"
#include "ostrel/http/exposer.h"
#include "ostrel/net/tcp_stream.h"

class Server;
namespace ostrel {
class WorkerPool;
}

class MetricsEndpoint {
 public:
  // The probes' checks, called on the endpoint's thread for each request;
  // one that is not given answers 503.
  struct Probes {
    std::function<bool()> healthy;  // every worker's loop turns (service::Watchdog)
    std::function<bool()> ready;    // start-up has opened every port
  };

  // Listens on `address`: host:port, the host an IP address of either
  // family or a name (its first IPv4 address, else its first IPv6 one), or
  // empty for every local address of both families; port 0 takes a free
  // one. Failures read "listen tcp <address>: <reason>". Blocks while a
  // name is looked up; call from a thread that is not a worker. The
  // listener handed over by the process this one replaces (SIGUSR2), when
  // there is one for the port, is taken instead of binding: connections
  // queued on it are served, and none is refused meanwhile.
  static ostrel::Result<std::unique_ptr<MetricsEndpoint>> listen(Server& server, const std::string& address,
                                                                 Probes probes = {});

  // The paths served, for the exposer: /metrics, /-/healthy, /-/ready.
  static std::vector<ostrel::http::Route> routes(Server& server, Probes probes = {});

  // The address listen would bind, looked up and checked as listen does it,
  // nothing opened (-check uses it as well); the same failures as listen.
  static ostrel::Result<ostrel::tcp::endpoint> resolve(ostrel::WorkerPool& workers,
                                                       const std::string& address);

  // Stops serving; a scrape in progress finishes first.
  ~MetricsEndpoint() = default;
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The address and port it listens on (the port chosen, for port 0).
  const ostrel::tcp::endpoint& localEndpoint() const { return exposer_->localEndpoint(); }
  // The listener's descriptor, handed over to the process that replaces
  // this one.
  int nativeHandle() const { return exposer_->nativeHandle(); }

 private:
  explicit MetricsEndpoint(std::unique_ptr<ostrel::http::Exposer> e) : exposer_(std::move(e)) {}
  std::unique_ptr<ostrel::http::Exposer> exposer_;
};
