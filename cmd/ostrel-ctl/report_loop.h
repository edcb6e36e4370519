// The subscription that watch and export keep: every manager's reports as
// they come, and a new subscription for a manager that has gone silent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "ostrel-ctl/manager_client.h"
#include "ostrel/protocol/manager_protocol.h"

// A manager silent for this long has probably restarted and forgotten its
// subscribers: watch and export subscribe it again.
inline constexpr ManagerClient::Clock::duration kSilence = ostrel::manager::kReportPeriod * 5 / 2;

// What followReports does besides receiving; every member may be empty.
struct ReportHandlers {
  using Clock = ManagerClient::Clock;
  // A report from clients[i], received at `at`.
  std::function<void(std::size_t i, const ostrel::manager::TrafficStats& totals, Clock::time_point at)>
      report;
  // clients[i] failed to receive (it is waited for on).
  std::function<void(std::size_t i, const std::string& why)> receiveError;
  // clients[i] is about to be subscribed again after `silence` without a report.
  std::function<void(std::size_t i)> resubscribe;
  // An extra time to wake at (max() for none), asked before every wait.
  std::function<Clock::time_point()> nextWake;
  // After every wake, whatever woke it.
  std::function<void(Clock::time_point now)> woke;
  // With it, every client is also asked info at the start and every report
  // period after, and each whole answer is handed here (a manager that
  // predates info does not answer).
  std::function<void(std::size_t i, const ostrel::manager::ServerInfo& info, Clock::time_point at)> info;
};

// Receives from the clients until SIGINT or SIGTERM (see blockStopSignals),
// handing every report to the handlers, put together from its datagrams
// when it came in several (report_merge.h), and skipping other datagrams (pongs).
// A client that has sent no report for `silence` since it was last heard
// from or asked (the clients are taken as asked at the call) has probably
// restarted and forgotten its subscribers: it is sent "ping" again.
void followReports(std::span<ManagerClient> clients, ManagerClient::Clock::duration silence,
                   const ReportHandlers& handlers);
