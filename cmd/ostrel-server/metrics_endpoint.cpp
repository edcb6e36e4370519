#include "metrics_endpoint.h"

#include <exception>

#include <CivetServer.h>
#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include "manager.h"
#include "metrics.h"
#include "server.h"

namespace {

class ServerCollectable : public prometheus::Collectable {
 public:
  explicit ServerCollectable(const Server& s) : server_(s) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    return server_.metrics.collect(server_.udpTables);
  }

 private:
  const Server& server_;
};

// civetweb reports why it could not start only through its log callback,
// on the thread that starts it.
thread_local std::string startFailure;

int keepLogMessage(const mg_connection*, const char* message) {
  if (startFailure.empty() && message) startFailure = message;
  return 1;  // handled: civetweb writes nothing itself
}

}  // namespace

ostrel::Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::listen(Server& server,
                                                                         const std::string& address) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(ostrel::Error(fmt::format("listen tcp {}: {}", address, why)));
  };
  // The same forms as the manager's address; only the address and port are kept.
  ostrel::Result<ostrel::udp::endpoint> at = Manager::resolve(server.workers, address);
  if (!at) return fail(at.error().message());
  // Debian's civetweb is built without IPv6: every local address means every
  // IPv4 one, and an IPv6 address is refused with a reason.
  asio::ip::address ip = at->address();
  if (ip.is_v6() && ip.is_unspecified()) ip = asio::ip::address_v4::any();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v6()) return fail("the HTTP server has no IPv6 support; give an IPv4 address");
  const std::string ports = fmt::format("{}:{}", ip.to_string(), at->port());

  std::unique_ptr<MetricsEndpoint> ep(new MetricsEndpoint);
  ep->collectable_ = std::make_shared<ServerCollectable>(server);
  CivetCallbacks callbacks{};
  callbacks.log_message = keepLogMessage;
  startFailure.clear();
  try {
    ep->exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", ports, "num_threads", "2",
                                 // A scrape that stalls is cut off rather than holding a thread.
                                 "request_timeout_ms", "10000"},
        &callbacks);
  } catch (const std::exception& e) {
    std::string why = startFailure.empty() ? e.what() : startFailure;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return fail(why);
  }
  ep->exposer_->RegisterCollectable(ep->collectable_);
  const std::vector<int> bound = ep->exposer_->GetListeningPorts();
  ep->local_ =
      ostrel::tcp::endpoint(ip, bound.empty() ? at->port() : static_cast<std::uint16_t>(bound.front()));
  return ep;
}

MetricsEndpoint::~MetricsEndpoint() = default;
