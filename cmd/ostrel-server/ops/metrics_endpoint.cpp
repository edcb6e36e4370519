#include "ostrel-server/ops/metrics_endpoint.h"

#include <unistd.h>

#include <fmt/format.h>

#include "ostrel-server/core/metrics.h"
#include "ostrel-server/core/server.h"
#include "ostrel-server/manage/manager.h"
#include "ostrel/base/log.h"

namespace {

// 200 "OK" while `check` holds, else 503: what a probe looks at is the status.
ostrel::http::Handler probe(std::function<bool()> check) {
  return [check = std::move(check)] {
    if (check && check()) return ostrel::http::Response{200, "text/plain; charset=utf-8", "OK\n"};
    return ostrel::http::Response{503, "text/plain; charset=utf-8", "Service Unavailable\n"};
  };
}

}  // namespace

std::vector<ostrel::http::Route> MetricsEndpoint::routes(Server& server, Probes probes) {
  return {{"/metrics",
           ostrel::http::metricsHandler([&server] { return server.metrics.collect(server.udpTables); })},
          {"/-/healthy", probe(std::move(probes.healthy))},
          {"/-/ready", probe(std::move(probes.ready))}};
}

ostrel::Result<ostrel::tcp::endpoint> MetricsEndpoint::resolve(ostrel::WorkerPool& workers,
                                                               const std::string& address) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(ostrel::Error(fmt::format("listen tcp {}: {}", address, why)));
  };
  // The same forms as the manager's address; only the address and port are kept.
  ostrel::Result<ostrel::udp::endpoint> at = Manager::resolve(workers, address);
  if (!at) return fail(at.error().message());
  asio::ip::address ip = at->address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ostrel::tcp::endpoint(ip, at->port());
}

ostrel::Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::listen(Server& server,
                                                                         const std::string& address,
                                                                         Probes probes) {
  ostrel::Result<ostrel::tcp::endpoint> at = resolve(server.workers, address);
  if (!at) return std::unexpected(std::move(at.error()));
  std::vector<int> inherited;
  if (at->port() != 0) inherited = server.inherited.take(InheritedFds::Kind::Metrics, at->port());
  for (std::size_t i = 1; i < inherited.size(); ++i) ::close(inherited[i]);
  auto exposer = inherited.empty()
                     ? ostrel::http::Exposer::open(*at, routes(server, std::move(probes)))
                     : ostrel::http::Exposer::adopt(inherited.front(), routes(server, std::move(probes)));
  if (!exposer)
    return std::unexpected(
        ostrel::Error(fmt::format("listen tcp {}: {}", address, exposer.error().message())));
  if (!inherited.empty())
    ostrel::log::printf("upgrade: metrics endpoint takes over its inherited listener\n");
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(*exposer)));
}
