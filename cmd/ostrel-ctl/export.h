// ostrel-ctl export: keeps every manager's reports subscribed and serves
// their totals on /metrics in the Prometheus text format.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "ostrel-ctl/manager_client.h"
#include "ostrel/http/exposer.h"
#include "ostrel/protocol/manager_protocol.h"

// The exporter's series and the rules that keep them, apart from the sockets
// (a test drives them with a clock of its own). Every series is labelled with
// `manager` (the address as given to -a): Prometheus keeps `instance` for the
// exporter itself, so a scrape with default settings keeps both apart.
//
//   ostrel_manager_up{manager}                      1 while reports arrive; 0
//                                                   before the first and after
//                                                   two report periods without one
//   ostrel_manager_port_bytes_total{manager, port}  a counter of the bytes the
//                                                   port relayed while the exporter ran
//   ostrel_manager_last_report_timestamp_seconds{manager}  Unix time of the last
//                                                   report, 0 before the first
//
// The server's figure for a port is a running total that starts again from 0
// when the port is re-keyed or opened again, or the server restarts; the
// counter adds what each report shows beyond the one before (all of it after
// such a restart), so it never goes down while the exporter runs. A port
// missing from a report, and every port of a manager that is down, lose
// their series; a port seen again goes on from where its counter stood.
// Not thread-safe: one thread feeds it (the registry's scrapes are safe).
class ExportSeries {
 public:
  using Clock = ManagerClient::Clock;

  // Closed ports whose counters are kept, per manager, at most about this
  // many beyond the open ones.
  static constexpr std::size_t kMaxRememberedPorts = 131072;

  ExportSeries(prometheus::Registry& registry, std::vector<std::string> managers,
               Clock::duration period = ostrel::manager::kReportPeriod);

  // A report from managers[i] arrived at `now` (wall: its Unix time). With
  // `startedMs` (an info answer: the server's start), a start unlike the one
  // before means the server restarted, and every total is new; a report
  // without it from a manager that tells its start is passed over (its info
  // answers carry the same totals, and say when they started afresh).
  void report(std::size_t i, const ostrel::manager::TrafficStats& totals, Clock::time_point now, double wall,
              std::optional<std::int64_t> startedMs = std::nullopt);
  // Marks down every manager that has not reported for two periods by `now`
  // and drops its port series.
  void expire(Clock::time_point now);
  // When expire next has something to do (max() when no manager is up).
  Clock::time_point nextExpiry() const;

 private:
  struct Port {
    double counted = 0;          // the counter's value, kept while its series is gone
    std::int64_t lastTotal = 0;  // the server's figure in the last report that had the port
    prometheus::Counter* series = nullptr;
  };
  struct Manager {
    std::string address;
    prometheus::Gauge* up = nullptr;
    prometheus::Gauge* lastReport = nullptr;
    std::map<std::string, Port, std::less<>> ports;
    Clock::time_point heard{};
    bool isUp = false;
    std::optional<std::int64_t> startedMs;  // from its info answers
  };
  void dropSeries(Port& p);

  const Clock::duration downAfter_;
  prometheus::Family<prometheus::Gauge>& up_;
  prometheus::Family<prometheus::Gauge>& lastReport_;
  prometheus::Family<prometheus::Counter>& bytes_;
  std::vector<Manager> managers_;
};

// What export serves: the registry's families on /metrics.
std::vector<ostrel::http::Route> exportRoutes(std::shared_ptr<prometheus::Registry> registry);

// Runs until SIGINT or SIGTERM, then unsubscribes; returns the exit status
// (1 when the listen address cannot be served).
int runExport(std::span<ManagerClient> clients, const std::string& listen, std::FILE* out, std::FILE* err);
