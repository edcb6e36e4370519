#include "server.h"

Server::Server(ServerSettings s, std::size_t workerThreads, std::shared_ptr<const Config> config)
    : config_(std::move(config)),
      settings(std::move(s)),
      workers(workerThreads),
      passwdManager(settings.udp),
      controller(*this) {
  workers.start();
}

std::string Server::sanitizeAddr(const std::string& addr) const {
  return settings.sanitizeIps ? std::string("x.x.x.x:zzzz") : addr;
}
