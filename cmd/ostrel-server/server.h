// Globals of the server program. Start-up fills them before the first task
// starts; afterwards only the current configuration changes (one atomic swap
// per reload) and everything else is read-only.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/net.h"

extern ostrel::DebugLog debug;  // option -d
extern bool sanitizeIps;        // option -A
extern bool udp;                // option -u
extern std::string configFile;  // option -c
extern std::string managerAddr; // option -manager-address

// The current configuration. Its port table is read and changed by the main
// thread alone; other tasks read only the rest of the record.
extern std::atomic<std::shared_ptr<ostrel::Config>> config;

// The workers that run every listener, connection and datagram task.
ostrel::WorkerPool& workers();
// Makes the pool with n threads (0: one per CPU) and starts it; called once by start-up.
void startWorkers(std::size_t n);

// The text to print for a client's address: "x.x.x.x:zzzz" with -A, else the address text.
std::string sanitizeAddr(const std::string& addr);
