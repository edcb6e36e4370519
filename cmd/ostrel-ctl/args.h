// The command line of ostrel-ctl:
//   ostrel-ctl [options] add PORT PASSWORD | remove PORT | stats | watch | export | apply FILE |
//              reload PID | help
// Options may stand before or after the command, in the server's grammar:
// one dash or two, the value as the next argument or joined by "=" (-a x,
// -a=x, --a x, --a=x); "--" ends the options.
#pragma once

#include <string>
#include <vector>

#include "ostrel/base/error.h"

inline constexpr const char* kDefaultManagerAddr = "127.0.0.1:6001";

inline constexpr const char* kDefaultExportAddr = "127.0.0.1:9464";

enum class CtlCommand { Add, Remove, Stats, Watch, Export, Apply, Reload, Help, Version };

enum class CtlOutput { Text, Json };

struct CtlArgs {
  std::vector<std::string> addresses;  // every -a, in order; the default when none
  double timeoutSeconds = 2.0;         // -t: how long a reply may take
  bool timeoutGiven = false;           // -t given (reload waits longer without it)
  CtlCommand command = CtlCommand::Stats;
  CtlOutput output = CtlOutput::Text;  // -o: text or json (add, remove, stats)
  std::string port;      // add, remove: 1 to 65535, plain decimal
  std::string password;  // add: as given ("-" is read by the caller from standard input)
  std::string listen = kDefaultExportAddr;  // export --listen: where /metrics is served
  std::string table;                        // apply: the port table's file
  bool prune = false;                       // apply --prune: remove the ports the table does not name
  double watchSeconds = 0;                  // apply --watch: seconds between rounds (0: one round)
  int pid = 0;                              // reload: the server's process, above 0
};

// The parsed command line, or the one-line message saying what is wrong with
// it. -h, --help and the command help give Help; --version gives Version.
// A manager address must be host:port with a port from 1 to 65535; the
// --listen address HOST:PORT, :PORT, PORT or [V6]:PORT (see listen.h).
ostrel::Result<CtlArgs> parseCtlArgs(const std::vector<std::string>& args);

// The usage text, for standard output.
std::string ctlUsage();

// The line a usage error ends with.
inline constexpr const char* kSeeHelp = "see 'ostrel-ctl --help'";

// "ostrel-ctl version 1.2.2"
std::string ctlVersion();
