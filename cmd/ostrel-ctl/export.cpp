/*
 * Pings each manager to start its reports and republishes their totals as Prometheus gauges over
 * HTTP. One loop waits on the sockets, drains the ready ones and overwrites gauge values, while
 * the exposer's threads read the same registry whenever they are scraped. The wait lasts until the
 * moment the longest-quiet manager counts as silent, and a manager that reaches it is pinged
 * again. blockStopSignals must have run before runExport, because the loop ends through the stop
 * flag or an interrupted wait.
 */
#include "export.h"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "manager_protocol.h"

namespace {

using Clock = ManagerClient::Clock;

// A manager silent for this long has probably restarted and forgotten its
// subscribers: subscribe again (as watch does).
constexpr Clock::duration kSilence = kReportPeriod * 5 / 2;

// The series of one manager. The report's totals are running sums the
// server keeps, so they are set as gauges rather than counted again here.
struct Instance {
  prometheus::Gauge* lastReport = nullptr;
  // Non-owning: the gauges belong to the registry's families, so an entry must go together with
  // its gauge.
  std::map<std::string, prometheus::Gauge*, std::less<>> ports;
  // The last report, or the last ping sent because of silence, so it also paces the retries.
  Clock::time_point heard;
};

// Uses the system clock because the steady Clock has no fixed relation to the Unix epoch.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int runExport(std::span<ManagerClient> clients, const std::string& listen, std::FILE* out, std::FILE* err) {
  auto registry = std::make_shared<prometheus::Registry>();
  auto& bytes = prometheus::BuildGauge()
                    .Name("ostrel_port_bytes")
                    .Help("Bytes relayed through the port since it was opened, as last reported")
                    .Register(*registry);
  auto& lastReport = prometheus::BuildGauge()
                         .Name("ostrel_last_report_timestamp_seconds")
                         .Help("Unix time of the instance's last report; 0 before the first")
                         .Register(*registry);

  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    // civetweb's threads start here and inherit the blocked stop signals.
    exposer = std::make_unique<prometheus::Exposer>(listen, 2);
    exposer->RegisterCollectable(registry);
  } catch (const std::exception& e) {
    fmt::print(err, "ostrel-ctl: export: cannot serve on {}: {}\n", listen, e.what());
    return 1;
  }

  std::vector<Instance> instances(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    instances[i].lastReport = &lastReport.Add({{"instance", clients[i].address()}});
    instances[i].heard = Clock::now();
    if (auto sent = clients[i].send("ping"); !sent)
      fmt::print(err, "ostrel-ctl: {}: {}\n", clients[i].address(), sent.error());
  }
  fmt::print(out, "serving /metrics on {}\n", listen);
  std::fflush(out);

  while (!stopRequested()) {
    Clock::time_point deadline = Clock::time_point::max();
    for (const Instance& in : instances) deadline = std::min(deadline, in.heard + kSilence);
    auto ready = waitReadable(clients, deadline);
    if (!ready) {
      if (ready.error() == WaitEnd::Interrupted) break;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (Clock::now() < instances[i].heard + kSilence) continue;
        (void)clients[i].send("ping");  // a refused send shows on the next receive
        // Restarted even when the send failed; otherwise the deadline would stay in the past and
        // the loop would spin without waiting.
        instances[i].heard = Clock::now();
      }
      continue;
    }
    for (std::size_t i : *ready) {
      // Empties the socket's queue, so the gauges end on the last report received before the next
      // wait.
      for (;;) {
        auto got = clients[i].receiveNow();
        if (!got) {
          fmt::print(err, "ostrel-ctl: {}: {}\n", clients[i].address(), got.error());
          std::fflush(err);
          break;
        }
        if (!*got) break;
        const std::optional<PortTotals> totals = parseReport(**got);
        // heard stays untouched here, so a manager that answers pings but sends no reports still
        // counts as silent.
        if (!totals) continue;  // a pong
        Instance& in = instances[i];
        in.heard = Clock::now();
        // Ports closed since the last report lose their series.
        for (auto it = in.ports.begin(); it != in.ports.end();) {
          if (totals->contains(it->first)) {
            ++it;
            continue;
          }
          // Remove destroys the gauge, so the map entry holding its pointer is erased right after.
          bytes.Remove(it->second);
          it = in.ports.erase(it);
        }
        for (const auto& [port, total] : *totals) {
          auto it = in.ports.find(port);
          if (it == in.ports.end())
            it = in.ports.emplace(port, &bytes.Add({{"instance", clients[i].address()}, {"port", port}})).first;
          // A double is exact for integers up to 2^53; larger totals are rounded.
          it->second->Set(static_cast<double>(total));
        }
        in.lastReport->Set(unixNow());
      }
    }
  }
  for (ManagerClient& c : clients) (void)c.send("ping-stop");
  return 0;
}
