// One manager's traffic reports put together again from their datagrams.
// The server sends a report too long for one datagram as several, back to
// back, each a whole JSON object with a share of the ports in byte order
// of the port text; every part but the last is nearly full (see
// ostrel::manager::isLastReportPart). A short part ends its report at once;
// after a full one the next part is waited for a moment, and a part whose
// first port does not follow the last one seen begins the next report.
//
// One report holds at most kMaxPorts ports (a server cannot listen on more
// port numbers than that). A manager whose parts go on beyond that, or never
// send a last part, has its report cut there: the report is whole at the cap,
// the parts that still follow it are dropped, and overflowed() says so once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/protocol/manager_protocol.h"

class ReportAssembler {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the rest of a report may take after a part that may be followed
  // by more (the parts leave the server back to back).
  static constexpr Clock::duration kPartWait = std::chrono::milliseconds(300);
  // The most ports one report may hold: every port number and some.
  static constexpr std::size_t kMaxPorts = 65536;

  // Takes one report datagram, given its size and its totals; returns the
  // reports that are whole now (none, one, or two when a part began the next
  // report), oldest first.
  std::vector<ostrel::manager::TrafficStats> add(std::size_t size, ostrel::manager::TrafficStats part,
                                                 Clock::time_point now);
  // The report whose parts stopped coming by `now` (its last part was a full
  // one); nothing when none waits or its wait has not passed.
  std::optional<ostrel::manager::TrafficStats> expire(Clock::time_point now);
  // When expire has something to do; max() when nothing waits.
  Clock::time_point deadline() const;
  // True once for every report that was cut at kMaxPorts (since the last call).
  bool overflowed();

 private:
  // Whether `part` goes on where the report before it stopped.
  bool follows(const ostrel::manager::TrafficStats& part) const;

  std::optional<ostrel::manager::TrafficStats> pending_;
  Clock::time_point waitUntil_ = Clock::time_point::max();
  bool dropping_ = false;  // the report was cut: its further parts are dropped
  bool overflowed_ = false;
  std::string lastPort_;   // the last port of the report being put together or dropped
};

// The line that says a manager's report was cut at ReportAssembler::kMaxPorts.
std::string overflowLine(const std::string& manager);
