// What start-up builds on the Server to run and watch it: the port
// controller, the metrics endpoint (-metrics-address) and the manager
// (-manager-address). Each uses the server, which owns none of them: they are
// made after it and go before it, in the reverse order of their members here
// (the manager, whose commands the controller applies, first; then the
// endpoint, whose scrapes read the server; the controller, which queues work
// to the server's workers, last).
#pragma once

#include <memory>

#include "ostrel-server/manage/manager.h"
#include "ostrel-server/ops/metrics_endpoint.h"
#include "ostrel-server/ports/controller.h"

class Server;

struct ServerControl {
  explicit ServerControl(Server& server) : controller(server) {}
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  PortController controller;
  // Served from before the ports open; closed for an upgrade while the new
  // process binds it, opened again if that process fails.
  std::unique_ptr<MetricsEndpoint> metricsEndpoint;
  // Bound once every port is open; stopped by an upgrade's hand-over.
  std::unique_ptr<Manager> manager;
};
