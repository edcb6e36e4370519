/*
 * Turns the managers' traffic reports into Prometheus series and serves them until the command is
 * stopped. runExport opens the scrape server, pings each manager, then hands callbacks to
 * followReports, which feed ExportSeries::report and ExportSeries::expire. The scrape server
 * shares only the registry with them and reads it from its own thread. The running figures live in
 * each Port and not in the registry, so a series can be removed and later rebuilt at its old
 * value.
 */
#include "ostrel-ctl/export.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel-ctl/listen.h"

#include "ostrel-ctl/report_loop.h"

namespace {

using namespace ostrel::manager;
using Clock = ManagerClient::Clock;

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Both gauges of each manager are added at once, and a new gauge reads 0, so a manager that never
// answers still shows as down. Port counters wait until a report names the port.
ExportSeries::ExportSeries(prometheus::Registry& registry, std::vector<std::string> managers,
                           Clock::duration period)
    : downAfter_(period * 2),
      up_(prometheus::BuildGauge()
              .Name("ostrel_manager_up")
              .Help("1 while the manager's traffic reports arrive, 0 after two report periods without one")
              .Register(registry)),
      lastReport_(prometheus::BuildGauge()
                      .Name("ostrel_manager_last_report_timestamp_seconds")
                      .Help("Unix time of the manager's last traffic report; 0 before the first")
                      .Register(registry)),
      bytes_(prometheus::BuildCounter()
                 .Name("ostrel_manager_port_bytes_total")
                 .Help("Bytes relayed through the port, as the manager's reports show them "
                       "while this exporter runs")
                 .Register(registry)) {
  managers_.resize(managers.size());
  for (std::size_t i = 0; i < managers.size(); ++i) {
    Manager& m = managers_[i];
    m.address = std::move(managers[i]);
    m.up = &up_.Add({{"manager", m.address}});
    m.lastReport = &lastReport_.Add({{"manager", m.address}});
  }
}

// Remove destroys the counter, so the pointer to it is cleared as well. counted and lastTotal
// stay, for report to carry on from.
void ExportSeries::dropSeries(Port& p) {
  if (!p.series) return;
  bytes_.Remove(p.series);
  p.series = nullptr;
}

void ExportSeries::report(std::size_t i, const TrafficStats& totals, Clock::time_point now, double wall,
                          std::optional<std::int64_t> startedMs) {
  Manager& m = managers_.at(i);
  // Once an info answer has told the start, only info answers get past here. A plain report does
  // not renew heard either, so it does not put off the expiry.
  if (!startedMs && m.startedMs) return;
  // After a restart a higher figure would pass for growth: with 1000 last and 1500 now, 500 would
  // be added where 1500 is due. Setting lastTotal to 0 first gives the full 1500.
  if (startedMs && m.startedMs && *startedMs != *m.startedMs)
    for (auto& entry : m.ports) entry.second.lastTotal = 0;  // restarted: all of every total is new
  if (startedMs) m.startedMs = startedMs;
  m.heard = now;
  m.isUp = true;
  m.up->Set(1);
  m.lastReport->Set(wall);
  for (auto& [port, p] : m.ports) {
    if (totals.contains(port)) continue;
    // Closed since: the server forgets its total, and counts from 0 when
    // the port opens again.
    dropSeries(p);
    p.lastTotal = 0;
  }
  for (const auto& [port, total] : totals) {
    auto it = m.ports.find(port);
    if (it == m.ports.end()) it = m.ports.emplace(port, Port{}).first;
    Port& p = it->second;
    // The clamp to 0 keeps added from being negative, as a counter may only rise. With 1000 last
    // time, a total of 1500 adds 500, a total of 200 adds 200, and -1 adds nothing.
    const std::int64_t figure = std::max<std::int64_t>(total, 0);
    // Below the last figure: the total started again (re-key, restart), and
    // all of it is new.
    const std::int64_t added = figure >= p.lastTotal ? figure - p.lastTotal : figure;
    p.lastTotal = figure;
    p.counted += static_cast<double>(added);
    // A fresh counter starts at 0, so it is given the whole of counted, which already includes
    // added: 700 from before the series went and 50 new make 750. A live counter gets only the new
    // part, or the old bytes would count twice.
    if (!p.series) {
      p.series = &bytes_.Add({{"manager", m.address}, {"port", port}});
      p.series->Increment(p.counted);
    } else if (added > 0) {
      p.series->Increment(static_cast<double>(added));
    }
  }
  // Closed ports are remembered for their counters, but a manager that names
  // new ports in every report must not grow the exporter without end.
  if (m.ports.size() > kMaxRememberedPorts)
    std::erase_if(m.ports, [](const auto& entry) { return entry.second.series == nullptr; });
}

void ExportSeries::expire(Clock::time_point now) {
  for (Manager& m : managers_) {
    // The bound agrees with nextExpiry: at exactly heard + downAfter_ the manager is marked down,
    // so a wake at that moment does its work and the same time is not offered again.
    if (!m.isUp || now < m.heard + downAfter_) continue;
    m.isUp = false;
    m.up->Set(0);
    // Unlike for a closed port, lastTotal is kept, so that after a mere silence only the bytes
    // relayed since the last report are added.
    for (auto& entry : m.ports) dropSeries(entry.second);
  }
}

ExportSeries::Clock::time_point ExportSeries::nextExpiry() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Manager& m : managers_)
    if (m.isUp) next = std::min(next, m.heard + downAfter_);
  return next;
}

std::vector<ostrel::http::Route> exportRoutes(std::shared_ptr<prometheus::Registry> registry) {
  // The lambda's own shared_ptr keeps the registry alive for as long as the handler exists.
  return {{"/metrics", ostrel::http::metricsHandler([registry] { return registry->Collect(); })}};
}

int runExport(std::span<ManagerClient> clients, const std::string& listen, std::FILE* out, std::FILE* err) {
  auto registry = std::make_shared<prometheus::Registry>();
  std::vector<std::string> addresses;
  for (const ManagerClient& c : clients) addresses.push_back(c.address());
  ExportSeries series(*registry, std::move(addresses));

  // The scrape server's thread starts here, every signal blocked.
  auto opened = openExposer(listen, exportRoutes(registry));
  // The pings come later, so a failure here leaves no manager subscribed.
  if (!opened) {
    fmt::print(err, "ostrel-ctl: export: {}\n", opened.error());
    return 1;
  }
  std::unique_ptr<ostrel::http::Exposer> exposer = std::move(*opened);

  // A failed ping is only printed; the manager keeps its place and shows as down until a report
  // comes.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (auto sent = clients[i].send(kCommandPing); !sent)
      fmt::print(err, "ostrel-ctl: {}: {}\n", clients[i].address(), sent.error());
  }
  fmt::print(out, "serving /metrics on {}\n", listen);
  // Without the flush the line would sit in the buffer while the loop below runs, if out is a pipe
  // or a file.
  std::fflush(out);

  ReportHandlers handlers;
  handlers.report = [&](std::size_t i, const TrafficStats& totals, Clock::time_point at) {
    series.report(i, totals, at, unixNow());
  };
  // An error changes no series: the manager goes down through expire if its reports stay away.
  handlers.receiveError = [&](std::size_t i, const std::string& why) {
    fmt::print(err, "ostrel-ctl: {}: {}\n", clients[i].address(), why);
    std::fflush(err);
  };
  handlers.info = [&](std::size_t i, const ServerInfo& info, Clock::time_point at) {
    series.report(i, info.ports, at, unixNow(), info.startedMs);
  };
  handlers.nextWake = [&] { return series.nextExpiry(); };
  // Also after reports: a busy manager must not keep a silent one from being marked down.
  handlers.woke = [&](Clock::time_point now) { series.expire(now); };
  followReports(clients, kSilence, handlers);
  for (ManagerClient& c : clients) (void)c.send(kCommandPingStop);
  return 0;
}
