// A Server with the port controller that start-up builds on it, for tests
// that open ports: the controller goes before the server, as in the program.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "ostrel-server/core/server.h"
#include "ostrel-server/ports/controller.h"

struct ServerWithPorts : Server {
  ServerWithPorts(ServerSettings settings, std::size_t workerThreads, std::shared_ptr<const Config> config)
      : Server(std::move(settings), workerThreads, std::move(config)) {}
  PortController controller{*this};
};
