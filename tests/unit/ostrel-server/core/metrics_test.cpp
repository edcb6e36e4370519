// The server's metrics: a port's counters live from its opening to its
// removal (a re-key keeps them), only open ports are served, and every
// reason of every port is served from 0.
#include "ostrel-server/core/metrics.h"

#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "ostrel-server/core/server.h"
#include "tests/unit/ostrel-server/ports/server_with_ports.h"
#include "tests/unit/ostrel-server/server_fixture.h"

namespace {

// name{label=value,...} -> value of every sample a scrape would serve.
std::map<std::string, double> scrape(const Server& server) {
  std::map<std::string, double> out;
  for (const prometheus::MetricFamily& f : server.metrics.collect(server.udpTables)) {
    for (const prometheus::ClientMetric& m : f.metric) {
      std::string key = f.name + "{";
      for (const auto& l : m.label) key += l.name + "=" + l.value + ",";
      key += "}";
      out[key] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  return out;
}

TEST(Metrics, APortsSeriesLiveFromItsOpeningToItsRemovalAcrossReKeys) {
  ServerWithPorts server{ServerSettings{}, 2, withMethod("aes-256-cfb")};
  const std::string port = openOnFreePort(
      [&](const std::string& p) { return server.controller.open(p, "one").get().has_value(); });
  ASSERT_FALSE(port.empty());
  std::shared_ptr<PortCounters> counters = server.metrics.port(port);
  counters->addBytes(Proto::Tcp, Direction::Up, 7);
  counters->count(HandshakeFailure::Timeout);

  ASSERT_TRUE(server.controller.updatePortPasswd(port, "two").get());
  EXPECT_EQ(server.metrics.port(port), counters);  // the same counters: they never go down
  auto got = scrape(server);
  EXPECT_EQ(got["ostrel_relayed_bytes_total{direction=up,port=" + port + ",proto=tcp,}"], 7);
  EXPECT_EQ(got["ostrel_handshake_failures_total{port=" + port + ",reason=timeout,}"], 1);
  // Every reason is served, 0 until it happens; no datagram series without -u.
  for (std::string_view reason : kHandshakeFailureLabels)
    EXPECT_TRUE(got.contains("ostrel_handshake_failures_total{port=" + port +
                             ",reason=" + std::string(reason) + ",}"))
        << reason;
  EXPECT_FALSE(got.contains("ostrel_relayed_bytes_total{direction=up,port=" + port + ",proto=udp,}"));
  EXPECT_EQ(got["ostrel_ports_open{proto=tcp,}"], 1);
  EXPECT_EQ(got["ostrel_ports_open{proto=udp,}"], 0);

  server.controller.remove(port).get();
  for (const auto& [key, v] : scrape(server))
    EXPECT_EQ(key.find("port=" + port + ","), std::string::npos) << key;
  EXPECT_EQ(scrape(server)["ostrel_ports_open{proto=tcp,}"], 0);
  // A connection that outlives the removal counts into counters of its own.
  EXPECT_NE(server.metrics.port(port), counters);
}

TEST(Metrics, APortThatCouldNotOpenHasNoSeries) {
  ServerWithPorts server{ServerSettings{}, 1, withMethod("aes-256-cfb")};
  ASSERT_FALSE(server.controller.open("70000", "pw").get());
  for (const auto& [key, v] : scrape(server)) EXPECT_EQ(key.find("port=70000"), std::string::npos) << key;
  EXPECT_EQ(scrape(server)["ostrel_build_info{version=" OSTREL_VERSION ",}"], 1);
}

}  // namespace
