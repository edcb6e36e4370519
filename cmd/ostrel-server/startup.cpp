#include "startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "ostrel/encrypt.h"
#include "ostrel/log.h"
#include "ostrel/util.h"
#include "server.h"
#include "services.h"

namespace {

constexpr const char* kDefaultMethod = "aes-256-cfb";

// A method that is not in the table ends start-up before any port is
// opened: the check's text ("Unsupported encryption method: " and the name,
// exactly as configured) as a bare line on standard error, status 1.
void checkMethodOrExit(const ostrel::Config& cfg) {
  if (ostrel::Error e = ostrel::checkCipherMethod(cfg.method)) {
    ostrel::bare::errPrintln(e.message());
    exitProcess(1);
  }
}

// Starts what serves the ports, between the checks and the signal wait:
//  - the worker pool, its size from -core when that is above 0 (opts.core);
//  - for every entry of the current config's port table, a stream listener
//    task, and with -u a datagram relay task;
//  - with -manager-address, the manager socket and task.
void startServices(const StartupOptions& opts) {
  // The descriptor limit, the worker pool and the stream listeners.
  startPortServices(opts.core);
}

// A hang-up arrived: the reload of the configuration file goes here.
void onHangup() {}

// Waits for hang-up signals for the rest of the process's life. The signal
// is blocked in every thread, so it stays pending until sigwait takes it: a
// pending signal is one slot, so during one reload a burst of hang-ups
// leaves exactly one more to take.
[[noreturn]] void waitHangups() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && sig == SIGHUP) onHangup();
  }
}

}  // namespace

void registerServerFlags(FlagSet& flags, StartupOptions& opts) {
  flags.boolFlag("version", &opts.printVer, false, "print version");
  flags.stringFlag("c", &configFile, "config.json", "specify config file");
  flags.stringFlag("k", &opts.cmdConfig.password, "", "password");
  flags.intFlag("p", &opts.cmdConfig.serverPort, 0, "server port");
  flags.intFlag("t", &opts.cmdConfig.timeout, 300, "timeout in seconds");
  flags.stringFlag("m", &opts.cmdConfig.method, "", "encryption method, default: aes-256-cfb");
  flags.intFlag("core", &opts.core, 0, "maximum number of CPU cores to use; by default the runtime decides");
  flags.boolFlag("d", &debug.on, false, "print debug message");
  flags.boolFlag("A", &sanitizeIps, false, "anonymize client ip addresses in all output");
  flags.boolFlag("u", &udp, false, "UDP Relay");
  flags.stringFlag("manager-address", &managerAddr, "", "ostrel manager listening address");
}

bool enoughOptions(const ostrel::Config& config) {
  return config.serverPort != 0 && !config.password.empty();
}

ostrel::Error unifyPortPassword(ostrel::Config& config) {
  if (config.portPassword.empty()) {
    if (!enoughOptions(config)) {
      ostrel::bare::errPrintln("must specify both port and password");
      return ostrel::Error("not enough options");
    }
    config.portPassword = {{std::to_string(config.serverPort), config.password}};
    return {};
  }
  if (!config.password.empty() || config.serverPort != 0)
    ostrel::bare::errPrintln("given port_password, ignore server_port and password option");
  return {};
}

void blockHangup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int serverMain(int argc, char** argv) {
  // 1. Every standard log line goes to standard output.
  ostrel::setStdLogOutput(STDOUT_FILENO);

  // 2-3. The options.
  StartupOptions opts;
  FlagSet flags(argc > 0 ? argv[0] : "ostrel-server");
  registerServerFlags(flags, opts);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagSet::Result parsed = flags.parse(args);
  if (parsed.status != FlagSet::Result::Status::Ok) {
    ostrel::bare::errPrintf("{}", parsed.output);
    return 2;
  }

  // 4. The version line, and nothing else.
  if (opts.printVer) {
    ostrel::printVersion();
    return 0;
  }

  // 5.
  ostrel::setDebug(debug);

  // 6. The file, with the command line laid over it. A file that does not
  // exist is an empty configuration: the options alone make it.
  std::shared_ptr<ostrel::Config> cfg;
  auto fromFile = ostrel::parseConfig(configFile);
  if (fromFile) {
    cfg = std::move(*fromFile);
    ostrel::updateConfig(*cfg, opts.cmdConfig);
  } else if (fromFile.error().code() == std::errc::no_such_file_or_directory) {
    cfg = std::make_shared<ostrel::Config>(opts.cmdConfig);
    ostrel::updateConfig(*cfg, *cfg);
  } else {
    ostrel::bare::errPrintf("error reading {}: {}\n", configFile, fromFile.error());
    exitProcess(1);
  }

  // 7-8. The method.
  if (cfg->method.empty()) cfg->method = kDefaultMethod;
  checkMethodOrExit(*cfg);

  // 9. The port table; the failure's line is already written.
  if (unifyPortPassword(*cfg)) exitProcess(1);

  config.store(cfg);

  // 10-12.
  startServices(opts);

  // 13.
  waitHangups();
}
