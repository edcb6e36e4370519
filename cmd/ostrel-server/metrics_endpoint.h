// The HTTP endpoint of option -metrics-address: prometheus-cpp's pull
// exposer serving GET /metrics (the Prometheus text format) from the server's
// metrics. Its own threads (two) answer scrapes; a scrape takes the metrics
// map's lock once and reads the counters, never a relay task's state. There
// is no authentication: the address belongs on loopback or a private network.
#pragma once

#include <memory>
#include <string>

#include "ostrel/error.h"
#include "ostrel/net.h"

namespace prometheus {
class Exposer;
class Collectable;
}  // namespace prometheus

class Server;

class MetricsEndpoint {
 public:
  // Listens on `address`: host:port, the host an IPv4 address or a name (its
  // IPv4 address), or empty for every local IPv4 address; port 0 takes a
  // free one. The HTTP library has no IPv6 support: an IPv6 address fails.
  // Failures read "listen tcp <address>: <reason>". Blocks while a name is
  // looked up; call from a thread that is not a worker.
  static ostrel::Result<std::unique_ptr<MetricsEndpoint>> listen(Server& server, const std::string& address);

  // Stops the exposer's threads; a scrape in progress finishes first.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The address and port it listens on (the port chosen, for port 0).
  const ostrel::tcp::endpoint& localEndpoint() const { return local_; }

 private:
  MetricsEndpoint() = default;
  std::shared_ptr<prometheus::Collectable> collectable_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  ostrel::tcp::endpoint local_;
};
