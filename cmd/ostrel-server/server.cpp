#include "server.h"

ostrel::DebugLog debug;
bool sanitizeIps = false;
bool udp = false;
std::string configFile = "config.json";
std::string managerAddr;
std::atomic<std::shared_ptr<ostrel::Config>> config;

namespace {
std::unique_ptr<ostrel::WorkerPool> workerPool;
}

ostrel::WorkerPool& workers() { return *workerPool; }

void startWorkers(std::size_t n) {
  workerPool = std::make_unique<ostrel::WorkerPool>(n);
  workerPool->start();
}

std::string sanitizeAddr(const std::string& addr) {
  return sanitizeIps ? std::string("x.x.x.x:zzzz") : addr;
}
