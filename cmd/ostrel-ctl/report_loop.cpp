#include "ostrel-ctl/report_loop.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "ostrel-ctl/report_merge.h"

void followReports(std::span<ManagerClient> clients, ManagerClient::Clock::duration silence,
                   const ReportHandlers& handlers) {
  using Clock = ManagerClient::Clock;
  // When each manager was last heard from or asked again.
  std::vector<Clock::time_point> heard(clients.size(), Clock::now());
  // A report too long for one datagram comes in several.
  std::vector<ReportAssembler> parts(clients.size());
  auto whole = [&](std::size_t i, const ostrel::manager::TrafficStats& totals) {
    if (handlers.report) handlers.report(i, totals, heard[i]);
  };
  // The info answers, put together likewise, and when to ask next.
  std::vector<ReportAssembler> infoParts(clients.size());
  std::vector<std::optional<ostrel::manager::ServerInfo>> facts(clients.size());
  Clock::time_point nextInfo = handlers.info ? Clock::now() : Clock::time_point::max();
  auto wholeInfo = [&](std::size_t i, ostrel::manager::TrafficStats ports, Clock::time_point at) {
    if (!facts[i]) return;
    facts[i]->ports = std::move(ports);
    handlers.info(i, *facts[i], at);
  };
  while (!stopRequested()) {
    if (Clock::now() >= nextInfo) {
      for (ManagerClient& c : clients) (void)c.send(ostrel::manager::kCommandInfo);
      nextInfo = Clock::now() + ostrel::manager::kReportPeriod;
    }
    Clock::time_point deadline = handlers.nextWake ? handlers.nextWake() : Clock::time_point::max();
    deadline = std::min(deadline, nextInfo);
    for (const ReportAssembler& a : infoParts) deadline = std::min(deadline, a.deadline());
    for (Clock::time_point h : heard) deadline = std::min(deadline, h + silence);
    for (const ReportAssembler& a : parts) deadline = std::min(deadline, a.deadline());
    auto ready = waitReadable(clients, deadline);
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (std::optional<ostrel::manager::TrafficStats> totals = parts[i].expire(Clock::now()))
        whole(i, *totals);
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (std::optional<ostrel::manager::TrafficStats> ports = infoParts[i].expire(Clock::now()))
        wholeInfo(i, std::move(*ports), Clock::now());
    if (!ready) {
      if (ready.error() == WaitEnd::Interrupted) break;
      const Clock::time_point now = Clock::now();
      if (handlers.woke) handlers.woke(now);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (now < heard[i] + silence) continue;
        if (handlers.resubscribe) handlers.resubscribe(i);
        (void)clients[i].send(ostrel::manager::kCommandPing);  // a refused send shows on the next receive
        heard[i] = Clock::now();
      }
      continue;
    }
    for (std::size_t i : *ready) {
      auto onDatagram = [&](std::string& d) {
        if (ostrel::Result<ostrel::manager::ServerInfo> answer = ostrel::manager::parseInfo(d)) {
          if (!handlers.info) return Take::More;
          if (!facts[i] || facts[i]->startedMs != answer->startedMs)
            facts[i] = ostrel::manager::ServerInfo{answer->version, answer->startedMs, answer->workers, {}};
          const Clock::time_point at = Clock::now();
          for (ostrel::manager::TrafficStats& ports :
               infoParts[i].add(d.size(), std::move(answer->ports), at))
            wholeInfo(i, std::move(ports), at);
          if (infoParts[i].overflowed() && handlers.receiveError)
            handlers.receiveError(i, overflowLine(clients[i].address()));
          return Take::More;
        }
        ostrel::Result<ostrel::manager::TrafficStats> part = ostrel::manager::parseReport(d);
        if (!part) return Take::More;  // a pong
        heard[i] = Clock::now();
        for (const ostrel::manager::TrafficStats& totals : parts[i].add(d.size(), std::move(*part), heard[i]))
          whole(i, totals);
        if (parts[i].overflowed() && handlers.receiveError)
          handlers.receiveError(i, overflowLine(clients[i].address()));
        return Take::More;
      };
      takeDatagrams(clients[i], onDatagram, [&](const ostrel::Error& e) {
        if (handlers.receiveError) handlers.receiveError(i, e.message());
      });
    }
    if (handlers.woke) handlers.woke(Clock::now());
  }
}
