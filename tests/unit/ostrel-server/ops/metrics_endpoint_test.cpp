// The metrics endpoint: GET /metrics serves the server's metrics in the
// Prometheus text format, and the probes follow their checks.
#include "ostrel-server/ops/metrics_endpoint.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "tests/unit/http_get.h"
#include "tests/unit/ostrel-server/ports/server_with_ports.h"
#include "tests/unit/ostrel-server/server_fixture.h"

namespace {

// GET /metrics on an IPv6 address: the text as prometheus-cpp's own exposer
// served it (taken from a scrape of it), without that exposer's exposer_*
// series, and the process metrics after it.
TEST(MetricsEndpoint, TheEndpointServesTheSameTextOnIPv6) {
  ServerWithPorts server{ServerSettings{}, 2, withMethod("aes-256-cfb")};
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

// The probes answer 200 while their check holds and 503 otherwise; one not
// given is never OK.
}  // namespace

TEST(MetricsEndpoint, TheProbesFollowTheirChecks) {
  ServerWithPorts server{ServerSettings{}, 1, withMethod("aes-256-cfb")};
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
