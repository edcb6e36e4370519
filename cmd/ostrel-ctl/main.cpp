// ostrel-ctl: the operator's tool for the manager socket of ostrel-server.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel-ctl/args.h"
#include "ostrel-ctl/commands.h"
#include "ostrel-ctl/manager_client.h"
#include "ostrel-ctl/reload.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parseCtlArgs(args);
  if (!parsed) {
    // One line: what is wrong, and where the usage is.
    fmt::print(stderr, "ostrel-ctl: {}; {}\n", parsed.error(), kSeeHelp);
    return 2;
  }
  if (parsed->command == CtlCommand::Help) {
    fmt::print(stdout, "{}", ctlUsage());
    return 0;
  }
  if (parsed->command == CtlCommand::Version) {
    fmt::print(stdout, "{}\n", ctlVersion());
    return 0;
  }
  if (parsed->command == CtlCommand::Reload) {
    // No manager is asked: the server is signalled. Without -t the wait is
    // long enough for a large port table.
    const double seconds = parsed->timeoutGiven ? parsed->timeoutSeconds : 60.0;
    return runReload(parsed->pid, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), stdout,
                     stderr);
  }
  if (parsed->command == CtlCommand::Add && parsed->password == "-") {
    // From standard input, so that the password stays out of the process list.
    std::string line;
    if (!std::getline(std::cin, line) || (line.erase(line.find_last_not_of("\r\n") + 1), line.empty())) {
      fmt::print(stderr, "ostrel-ctl: add: no password on standard input\n");
      return 2;
    }
    parsed->password = line;
  }
  blockStopSignals();
  return runCtl(*parsed, stdout, stderr);
}
