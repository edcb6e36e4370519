// Start-up of the server program: the command line, the configuration, the
// port table, the server and its ports, then the hang-up wait for the rest of the
// process's life.
//
// Everything here runs on the main thread. Until the server object is made no
// other thread of the program exists.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "config.h"
#include "flags.h"
#include "ostrel/error.h"
#include "server.h"

// The values of every option.
struct StartupOptions {
  Config cmdConfig;         // -p, -k, -m, -t; every other field stays zero
  ServerSettings settings;  // -c, -d, -A, -u, -manager-address
  bool printVer = false;    // -version
  std::int64_t core = 0;    // -core
};

// Registers the server's options, in their documented order, bound to opts,
// which gets their defaults now.
void registerServerFlags(FlagSet& flags, StartupOptions& opts);

// Blocks the hang-up signal in the calling thread; every thread started later
// inherits the mask, so only the signal wait ever receives it. Call first in
// main, before any other thread exists.
void blockHangup();

// The worker threads for option -core: a maximum number of cores, so at most
// one thread per CPU; 0 (and below) means one per CPU.
std::size_t workerCount(std::int64_t core);

// Opens every port of the server's current configuration through its
// controller, one after another. Fails at the first port that cannot be
// opened (its "error listening port" line is written).
ostrel::Result<void> openConfiguredPorts(Server& server);

// The whole start-up. Returns only on the paths that end the program before
// any other thread exists (the version line, a command-line error or help),
// with the exit status; every later failure ends the process in exitProcess.
int serverMain(int argc, char** argv);

// Ends the process with status after flushing standard output and error.
// std::_Exit runs no static destructors, so worker threads still running
// never see globals torn down under them.
[[noreturn]] void exitProcess(int status);
