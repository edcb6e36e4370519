// The server's metrics: a port's counters live from its opening to its
// removal (a re-key keeps them), only open ports are served, and every
// reason of every port is served from 0.
#include "ostrel-server/core/metrics.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "ostrel-server/core/server.h"
#include "ostrel-server/ops/metrics_endpoint.h"
#include "ostrel-server/ports/controller.h"
#include "tests/unit/http_get.h"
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
  Server server{ServerSettings{}, 2, withMethod("aes-256-cfb")};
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
  Server server{ServerSettings{}, 1, withMethod("aes-256-cfb")};
  ASSERT_FALSE(server.controller.open("70000", "pw").get());
  for (const auto& [key, v] : scrape(server)) EXPECT_EQ(key.find("port=70000"), std::string::npos) << key;
  EXPECT_EQ(scrape(server)["ostrel_build_info{version=" OSTREL_VERSION ",}"], 1);
}

// GET /metrics on an IPv6 address: the text as prometheus-cpp's own exposer
// served it (taken from a scrape of it), without that exposer's exposer_*
// series, and the process metrics after it.
TEST(Metrics, TheEndpointServesTheSameTextOnIPv6) {
  Server server{ServerSettings{}, 2, withMethod("aes-256-cfb")};
  const std::string port = openOnFreePort(
      [&](const std::string& p) { return server.controller.open(p, "one").get().has_value(); });
  ASSERT_FALSE(port.empty());
  auto ep = MetricsEndpoint::listen(server, "[::1]:0");
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ((*ep)->localEndpoint().address(), asio::ip::make_address("::1"));
  auto reply = testing_http::get((*ep)->localEndpoint());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n")) << *reply;
  std::string expected =
      "# HELP ostrel_build_info The server's version; always 1\n"
      "# TYPE ostrel_build_info gauge\n"
      "ostrel_build_info{version=\"" OSTREL_VERSION
      "\"} 1\n"
      "# HELP ostrel_relayed_bytes_total Payload bytes relayed through the port: up is client to target, "
      "down is target to client\n"
      "# TYPE ostrel_relayed_bytes_total counter\n"
      "ostrel_relayed_bytes_total{direction=\"up\",port=\"PORT\",proto=\"tcp\"} 0\n"
      "ostrel_relayed_bytes_total{direction=\"down\",port=\"PORT\",proto=\"tcp\"} 0\n"
      "# HELP ostrel_connections_total Client connections accepted on the port\n"
      "# TYPE ostrel_connections_total counter\n"
      "ostrel_connections_total{port=\"PORT\"} 0\n"
      "# HELP ostrel_connections_active Client connections of the port open now\n"
      "# TYPE ostrel_connections_active gauge\n"
      "ostrel_connections_active{port=\"PORT\"} 0\n"
      "# HELP ostrel_handshake_failures_total Client connections whose target header could not be had: "
      "header (invalid: a wrong key or garbage), timeout, closed (the client went)\n"
      "# TYPE ostrel_handshake_failures_total counter\n"
      "ostrel_handshake_failures_total{port=\"PORT\",reason=\"header\"} 0\n"
      "ostrel_handshake_failures_total{port=\"PORT\",reason=\"timeout\"} 0\n"
      "ostrel_handshake_failures_total{port=\"PORT\",reason=\"closed\"} 0\n"
      "ostrel_handshake_failures_total{port=\"PORT\",reason=\"replay\"} 0\n"
      "# HELP ostrel_dial_failures_total Targets that could not be reached: lookup (the name did not "
      "resolve), connect\n"
      "# TYPE ostrel_dial_failures_total counter\n"
      "ostrel_dial_failures_total{port=\"PORT\",reason=\"lookup\"} 0\n"
      "ostrel_dial_failures_total{port=\"PORT\",reason=\"connect\"} 0\n"
      "# HELP ostrel_ports_open Ports open, by protocol\n"
      "# TYPE ostrel_ports_open gauge\n"
      "ostrel_ports_open{proto=\"tcp\"} 1\n"
      "ostrel_ports_open{proto=\"udp\"} 0\n"
      "# HELP ostrel_reload_failures_total Hang-up reloads refused (the file) or that left a port of the "
      "file closed\n"
      "# TYPE ostrel_reload_failures_total counter\n"
      "ostrel_reload_failures_total 0\n"
      "# HELP ostrel_udp_associations Datagram client associations open now\n"
      "# TYPE ostrel_udp_associations gauge\n"
      "ostrel_udp_associations 0\n"
      "# HELP ostrel_udp_dropped_datagrams_total Client datagrams not sent on to their target, by reason\n"
      "# TYPE ostrel_udp_dropped_datagrams_total counter\n"
      "ostrel_udp_dropped_datagrams_total{reason=\"header\"} 0\n"
      "ostrel_udp_dropped_datagrams_total{reason=\"lookup\"} 0\n"
      "ostrel_udp_dropped_datagrams_total{reason=\"associations\"} 0\n"
      "ostrel_udp_dropped_datagrams_total{reason=\"in_flight\"} 0\n"
      "ostrel_udp_dropped_datagrams_total{reason=\"lookups\"} 0\n"
      "ostrel_udp_dropped_datagrams_total{reason=\"send\"} 0\n"
      "ostrel_udp_dropped_datagrams_total{reason=\"too_large\"} 0\n"
      "ostrel_udp_dropped_datagrams_total{reason=\"replay\"} 0\n"
      "ostrel_udp_dropped_datagrams_total{reason=\"too_short\"} 0\n";
  for (std::size_t at = expected.find("PORT"); at != std::string::npos; at = expected.find("PORT", at))
    expected.replace(at, 4, port);
  const std::string body = testing_http::bodyOf(*reply);
  EXPECT_EQ(body.substr(0, expected.size()), expected);
  EXPECT_TRUE(std::string_view(body).substr(expected.size()).starts_with("# HELP process_cpu_seconds_total "))
      << body;
  EXPECT_EQ(body.find("exposer_"), std::string::npos);
}

}  // namespace

// The probes answer 200 while their check holds and 503 otherwise; one not
// given is never OK.
TEST(Metrics, TheProbesFollowTheirChecks) {
  Server server{ServerSettings{}, 1, withMethod("aes-256-cfb")};
  std::atomic<bool> healthy{true}, ready{false};
  auto ep = MetricsEndpoint::listen(server, "127.0.0.1:0",
                                    {[&] { return healthy.load(); }, [&] { return ready.load(); }});
  ASSERT_TRUE(ep) << ep.error().message();
  auto bare = MetricsEndpoint::listen(server, "127.0.0.1:0");
  ASSERT_TRUE(bare) << bare.error().message();
  auto status = [](const MetricsEndpoint& at, std::string_view path) {
    std::optional<std::string> reply = testing_http::get(at.localEndpoint(), path);
    return reply ? reply->substr(0, reply->find("\r\n")) : std::string("no reply");
  };
  EXPECT_EQ(status(**ep, "/-/healthy"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status(**ep, "/-/ready"), "HTTP/1.1 503 Service Unavailable");
  healthy = false;
  ready = true;
  EXPECT_EQ(status(**ep, "/-/healthy"), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(status(**ep, "/-/ready"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status(**bare, "/-/healthy"), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(status(**bare, "/-/ready"), "HTTP/1.1 503 Service Unavailable");
}
