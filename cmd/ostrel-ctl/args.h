// The command line of ostrel-ctl:
//   ostrel-ctl [-a host:port]... [-t seconds] add PORT PASSWORD | remove PORT | stats | watch
//              | export [--listen host:port]
#pragma once

#include <expected>
#include <string>
#include <vector>

inline constexpr const char* kDefaultManagerAddr = "127.0.0.1:6001";

inline constexpr const char* kDefaultExportAddr = "127.0.0.1:9464";

enum class CtlCommand { Add, Remove, Stats, Watch, Export };

struct CtlArgs {
  std::vector<std::string> addresses;  // every -a, in order; the default when none
  double timeoutSeconds = 2.0;         // -t: how long a reply may take
  CtlCommand command = CtlCommand::Stats;
  std::string port;      // add, remove: 1 to 65535, plain decimal
  std::string password;  // add: as given ("-" is read by the caller from standard input)
  std::string listen = kDefaultExportAddr;  // export: where /metrics is served
};

// The parsed command line, or the message saying what is wrong with it.
// "-h"/"--help" gives the error "help".
std::expected<CtlArgs, std::string> parseCtlArgs(const std::vector<std::string>& args);

// The usage text, for standard error.
std::string ctlUsage(const std::string& program);
