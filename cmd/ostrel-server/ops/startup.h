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

#include "ostrel-server/core/server.h"
#include "ostrel/base/error.h"
#include "ostrel/config/config.h"
#include "ostrel/config/flags.h"

class PortController;

// The values of every option.
struct StartupOptions {
  Config cmdConfig;         // -p, -k, -m, -t; every other field stays zero
  ServerSettings settings;  // -c, -d, -A, -u, -manager-address
  bool printVer = false;    // -version
  bool check = false;       // -check
  std::int64_t core = 0;    // -core
  std::int64_t replayWindow = 0;  // -replay-window, into settings.replayWindow
  std::string deny;               // -deny, parsed into settings.deny
  std::int64_t drain = 300;       // -drain, into settings.drain
};

// Registers the server's options, in their documented order, bound to opts,
// which gets their defaults now.
void registerServerFlags(FlagSet& flags, StartupOptions& opts);

// Opens every port of the server's current configuration through the
// controller, one after another. Fails at the first port that cannot be
// opened (its "error listening port" line is written).
ostrel::Result<void> openConfiguredPorts(Server& server, PortController& controller);

// -check: reads the file and lays the command line over it as start-up does,
// then makes start-up's own checks (the method, the port table and
// checkPortTable, the metrics and manager addresses as looked up, and that
// no port of the table is theirs), and also refuses a negative "timeout" of
// the file, which a reload refuses; it opens no socket. Returns 0 after the line
// "configuration FILE is valid: N ports, method M" on standard output, or 1
// after start-up's own message for the first problem on standard error. A
// missing file is a problem here: "open FILE: no such file or directory".
int checkConfiguration(const StartupOptions& opts);

// The whole start-up, then the signal wait. Returns the exit status: on the
// paths that end the program before any other thread exists (the version
// line, -check, a command-line error or help), and 0 after SIGTERM or SIGINT
// once every port is closed, the drain is over and the workers are joined,
// or after SIGUSR2 once a new process has taken the ports over and this
// one's connections have drained (upgrade.h). Every start-up
// failure after the workers exist ends the process in exitProcess.
int serverMain(int argc, char** argv);

// Ends the process with status after flushing standard output and error.
// std::_Exit runs no static destructors, so worker threads still running
// never see globals torn down under them.
[[noreturn]] void exitProcess(int status);
