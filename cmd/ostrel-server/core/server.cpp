#include "ostrel-server/core/server.h"

#include <algorithm>
#include <thread>

#include "ostrel-server/core/fd_limit.h"
#include "ostrel/crypto/encrypt_ahead.h"
#include "ostrel/crypto/encrypt_batch.h"
#include "ostrel/net/resolver.h"

Server::Server(ServerSettings s, std::size_t workerThreads, std::shared_ptr<const Config> config)
    : config_(std::move(config)),
      settings(std::move(s)),
      udpTables(associationLimit(workerThreads > 0 ? workerThreads
                                                   : std::max(1u, std::thread::hardware_concurrency()))),
      // Each worker alone runs its context: its pieces may batch and its lone
      // pumps encrypt ahead.
      workers(workerThreads,
              [] {
                ostrel::encrypt_batch::enableOnThisThread();
                ostrel::encrypt_ahead::enableOnThisThread();
              }),
      passwdManager(settings.udp) {
  workers.start();
  // The header cache is cleared every 300 s, with -u or without.
  udpTables.reqList.startClearing(workers.next());
}

Server::~Server() = default;

std::string Server::sanitizeAddr(const std::string& addr) const {
  return settings.sanitizeIps ? std::string("x.x.x.x:zzzz") : addr;
}

Server::StopWorkers::~StopWorkers() {
  pool.stop();
  // getaddrinfo cannot be interrupted; its own time-outs end it within seconds.
  if (!ostrel::waitForLookups(std::chrono::seconds(2))) pool.keepContexts();
}
