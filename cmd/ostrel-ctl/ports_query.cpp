#include "ostrel-ctl/ports_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "ostrel-ctl/report_merge.h"

using namespace ostrel::manager;
using Clock = ManagerClient::Clock;

std::string secondsText(Clock::duration d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

namespace {

struct Pending {
  bool waiting = false;
  bool pong = false;
  ReportAssembler infoParts, reportParts;
  std::optional<ServerInfo> facts;        // of the info answer's first part
  std::optional<TrafficStats> report;     // a whole report, kept until info's wait is over
};

}  // namespace

PortsQuery queryPorts(std::span<ManagerClient> clients, const std::vector<bool>& ask,
                      Clock::duration timeout) {
  PortsQuery q;
  q.answers.resize(clients.size());
  std::vector<Pending> st(clients.size());
  std::vector<bool> pinged(clients.size(), false);
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point infoDeadline = t0 + timeout, reportDeadline = t0 + kReportPeriod + timeout;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!ask[i]) continue;
    for (std::size_t n = 0; n < kStaleDatagrams; ++n) {  // what an earlier question left behind
      auto got = clients[i].receiveNow();
      if (!got || !*got) break;
    }
    auto sent = clients[i].send(kCommandInfo);
    if (sent) sent = clients[i].send(kCommandPing);
    if (!sent) {
      q.answers[i].problem = sent.error().message();
      continue;
    }
    pinged[i] = true;
    st[i].waiting = true;
  }
  auto finish = [&](std::size_t i, TrafficStats ports, std::optional<ServerInfo> info) {
    PortsAnswer& a = q.answers[i];
    if (info) info->ports = ports;
    a.ports = std::move(ports);
    a.info = std::move(info);
    st[i].waiting = false;
  };
  auto fail = [&](std::size_t i, std::string why) {
    q.answers[i].problem = std::move(why);
    st[i].waiting = false;
  };
  // What the clock says of each manager still waited for.
  auto judge = [&](Clock::time_point now) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Pending& p = st[i];
      if (!p.waiting) continue;
      if (std::optional<TrafficStats> whole = p.infoParts.expire(now)) {
        finish(i, std::move(*whole), p.facts);
        continue;
      }
      if (std::optional<TrafficStats> whole = p.reportParts.expire(now)) p.report = std::move(*whole);
      if (now < infoDeadline || p.infoParts.deadline() != Clock::time_point::max()) continue;
      // No info: the manager predates it, or is silent.
      if (p.report) {
        finish(i, std::move(*p.report), std::nullopt);
      } else if (!p.pong) {
        const std::string& address = clients[i].address();
        fail(i, fmt::format("no pong from the manager at {} within {}", address, secondsText(timeout)));
      } else if (now >= reportDeadline && p.reportParts.deadline() == Clock::time_point::max()) {
        const std::string& address = clients[i].address();
        fail(i, fmt::format("no report from the manager at {} within {}", address,
                            secondsText(kReportPeriod + timeout)));
      }
    }
  };
  for (;;) {
    std::vector<bool> from(clients.size());
    Clock::time_point until = Clock::time_point::max();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      from[i] = st[i].waiting;
      if (!from[i]) continue;
      const Clock::time_point next = Clock::now() < infoDeadline ? infoDeadline : reportDeadline;
      until = std::min({until, st[i].infoParts.deadline(), st[i].reportParts.deadline(), next});
    }
    if (std::find(from.begin(), from.end(), true) == from.end()) break;
    auto ready = waitReadable(clients, until, &from);
    if (!ready && ready.error() == WaitEnd::Interrupted) {
      q.interrupted = true;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (ready) {
      for (std::size_t i : *ready) {
        Pending& p = st[i];
        if (!p.waiting) continue;
        auto onDatagram = [&](const std::string& d) {
          if (d == kReplyPong) {
            p.pong = true;
          } else if (ostrel::Result<ServerInfo> part = parseInfo(d)) {
            if (p.facts && p.facts->startedMs != part->startedMs) p.facts.reset();  // another answer
            if (!p.facts) p.facts = ServerInfo{part->version, part->startedMs, part->workers, {}};
            std::vector<TrafficStats> whole = p.infoParts.add(d.size(), std::move(part->ports), now);
            q.answers[i].overflowed = q.answers[i].overflowed || p.infoParts.overflowed();
            if (!whole.empty()) finish(i, std::move(whole.back()), p.facts);
          } else if (ostrel::Result<TrafficStats> part = parseReport(d)) {
            std::vector<TrafficStats> whole = p.reportParts.add(d.size(), std::move(*part), now);
            q.answers[i].overflowed = q.answers[i].overflowed || p.reportParts.overflowed();
            if (!whole.empty()) p.report = std::move(whole.back());
          }
          return p.waiting ? Take::More : Take::Enough;
        };
        takeDatagrams(clients[i], onDatagram, [&](const ostrel::Error& e) { fail(i, e.message()); });
      }
    }
    judge(now);
  }
  // Ends the subscriptions without waiting for the pongs.
  for (std::size_t i = 0; i < clients.size(); ++i)
    if (pinged[i]) (void)clients[i].send(kCommandPingStop);
  return q;
}
