// What ports a manager has open now, and its totals: asked with info, which
// the manager answers at once, and with ping at the same time, so that a
// manager that predates info is still answered by its next report (within
// one report period). The subscription ends before the query returns.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel-ctl/manager_client.h"
#include "ostrel/protocol/manager_protocol.h"

struct PortsAnswer {
  // The totals of every open port; nothing when no answer came.
  std::optional<ostrel::manager::TrafficStats> ports;
  // The facts, when the manager answered info (ports then came from it).
  std::optional<ostrel::manager::ServerInfo> info;
  // Why nothing came, when nothing did: a line naming the manager.
  std::string problem;
  // The answer held more ports than one answer may (cut; see report_merge.h).
  bool overflowed = false;
};

struct PortsQuery {
  std::vector<PortsAnswer> answers;  // by client; empty answers for those not asked
  bool interrupted = false;          // SIGINT or SIGTERM came (see blockStopSignals)
};

// Asks every client that `ask` marks. Datagrams already waiting on their
// sockets (late answers to an earlier question) are dropped first. The
// wait: `timeout` for the info answer or the pong; a manager that sent a
// pong but no info is given one report period and `timeout` for its report.
PortsQuery queryPorts(std::span<ManagerClient> clients, const std::vector<bool>& ask,
                      ManagerClient::Clock::duration timeout);

// "2 s", "0.3 s": a duration as the tool's messages say it.
std::string secondsText(ManagerClient::Clock::duration d);
