#include "ostrel-server/ops/startup.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ostrel-server/core/cpu_limit.h"
#include "ostrel-server/core/fd_limit.h"
#include "ostrel-server/core/version.h"
#include "ostrel-server/manage/manager.h"
#include "ostrel-server/ops/handover.h"
#include "ostrel-server/ops/metrics_endpoint.h"
#include "ostrel-server/ops/server_control.h"
#include "ostrel-server/ops/service_notify.h"
#include "ostrel-server/ops/update.h"
#include "ostrel-server/ops/upgrade.h"
#include "ostrel-server/ports/controller.h"
#include "ostrel/base/log.h"
#include "ostrel/crypto/cipher.h"
#include "ostrel/net/addr.h"
#include "ostrel/net/resolver.h"
#include "ostrel/net/workers.h"

namespace {

// A method that is not in the table ends start-up before any port is
// opened: the check's text ("Unsupported encryption method: " and the name,
// exactly as configured) as a bare line on standard error, status 1.
void checkMethodOrExit(const Config& cfg) {
  if (ostrel::Result<void> ok = ostrel::checkCipherMethod(cfg.method); !ok) {
    ostrel::bare::errPrintln(ok.error().message());
    exitProcess(1);
  }
}

// With -u the manager's datagram socket and the ports' datagram sockets
// cannot share a port. The error names the socket as its bind would.
ostrel::Result<void> checkManagerPort(const Config& cfg, const ServerSettings& settings,
                                      const ostrel::udp::endpoint& at) {
  if (!settings.udp) return {};
  if (ostrel::Result<void> free = checkPortNotTaken(cfg, at.port()); !free)
    return std::unexpected(free.error().prefixed(fmt::format("listen udp {}", ostrel::addrText(at))));
  return {};
}

// No port of the table on the metrics endpoint's port: one of the two could
// not be bound. The error names the endpoint as its listen would.
ostrel::Result<void> checkMetricsPort(const Config& cfg, const std::string& address,
                                      const ostrel::tcp::endpoint& at) {
  if (ostrel::Result<void> free = checkPortNotTaken(cfg, at.port()); !free)
    return std::unexpected(free.error().prefixed(fmt::format("listen tcp {}", address)));
  return {};
}

// Step 12: the manager's socket and tasks, or the end of the program with
// status 1 when the address does not resolve or cannot be bound. Runs after
// the ports have been opened.
std::unique_ptr<Manager> startManagerOrExit(Server& server, PortController& controller) {
  const std::string& address = server.settings.managerAddr;
  ostrel::Result<ostrel::udp::endpoint> at = Manager::resolve(server.workers, address);
  if (!at) {
    ostrel::bare::errPrintln("Can't resolve address: ", at.error());
    exitProcess(1);
  }
  if (ostrel::Result<void> free = checkManagerPort(*server.config(), server.settings, *at); !free) {
    ostrel::bare::errPrintln("Error listening:", free.error());
    exitProcess(1);
  }
  // A control endpoint before it can receive anything: the relay must never
  // reach it (port 0 is known only once bound).
  if (at->port() != 0) server.targetGuard.addControlEndpoint(at->address(), at->port());
  ostrel::Result<std::unique_ptr<Manager>> manager = Manager::listen(server, controller, *at);
  if (!manager) {
    ostrel::bare::errPrintln("Error listening:", manager.error());
    exitProcess(1);
  }
  if (at->port() == 0) {
    const ostrel::udp::endpoint bound = (*manager)->localEndpoint();
    server.targetGuard.addControlEndpoint(bound.address(), bound.port());
  }
  ostrel::log::printf("manager listening udp addr {} ...\n", address);
  (*manager)->start();
  return std::move(*manager);
}

// The metrics endpoint (option -metrics-address), or the end of the program
// with status 1 when the address does not resolve or cannot be listened on.
// Runs before the ports open, so that the server's control endpoints are
// known before the first client is relayed.
std::unique_ptr<MetricsEndpoint> startMetricsOrExit(Server& server, MetricsEndpoint::Probes probes) {
  const std::string& address = server.settings.metricsAddr;
  ostrel::Result<std::unique_ptr<MetricsEndpoint>> ep =
      MetricsEndpoint::listen(server, address, std::move(probes));
  if (!ep) {
    ostrel::bare::errPrintln("Error listening metrics:", ep.error());
    exitProcess(1);
  }
  const ostrel::tcp::endpoint at = (*ep)->localEndpoint();
  if (ostrel::Result<void> free = checkMetricsPort(*server.config(), address, at); !free) {
    ostrel::bare::errPrintln("Error listening metrics:", free.error());
    exitProcess(1);
  }
  server.targetGuard.addControlEndpoint(at.address(), at.port());
  ostrel::log::printf("metrics listening tcp addr {} ...\n", ostrel::addrText(at));
  return std::move(*ep);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "a signal";
  }
}

// The stop: no new client or datagram is taken, then every connection and
// task ends with the workers.
void closeEveryPort(Server& server, PortController& controller) {
  std::vector<std::future<void>> removals;
  for (const std::string& port : server.passwdManager.ports()) removals.push_back(controller.remove(port));
  for (auto& r : removals) r.wait();
}

// The file with the command line laid over it, as start-up and -check read
// it; on failure the line saying why is written. `missingIsEmpty`: a file
// that does not exist is an empty configuration (start-up) or an error
// (-check). fileTimeout: the file's "timeout" as given, when it had one.
ostrel::Result<std::shared_ptr<Config>> readMerged(const StartupOptions& opts, bool missingIsEmpty,
                                                   std::optional<std::int64_t>* fileTimeout = nullptr) {
  const std::string& configFile = opts.settings.configFile;
  std::shared_ptr<Config> cfg;
  auto fromFile = parseConfig(configFile);
  if (fromFile) {
    cfg = std::move(*fromFile);
    if (fileTimeout && cfg->timeoutGiven) *fileTimeout = cfg->timeout;
    updateConfig(*cfg, opts.cmdConfig);
  } else if (fromFile.error().code() == std::errc::no_such_file_or_directory) {
    if (!missingIsEmpty) {
      ostrel::bare::errPrintf("open {}: no such file or directory\n", configFile);
      return std::unexpected(std::move(fromFile.error()));
    }
    cfg = std::make_shared<Config>(opts.cmdConfig);
  } else {
    ostrel::bare::errPrintf("error reading {}: {}\n", configFile, fromFile.error());
    return std::unexpected(std::move(fromFile.error()));
  }
  if (cfg->method.empty()) cfg->method = ostrel::kDefaultMethod;
  return cfg;
}

}  // namespace

void registerServerFlags(FlagSet& flags, StartupOptions& opts) {
  ServerSettings& s = opts.settings;
  flags.boolFlag("version", &opts.printVer, false, "print version");
  flags.boolFlag("check", &opts.check, false,
                 "check the configuration (file and options) as start-up would, then exit");
  flags.stringFlag("c", &s.configFile, "config.json", "specify config file");
  flags.stringFlag("k", &opts.cmdConfig.password, "", "password");
  flags.intFlag("p", &opts.cmdConfig.serverPort, 0, "server port");
  // A negative time-out would end every relayed read at once.
  flags.intFlag("t", &opts.cmdConfig.timeout, 300, "timeout in seconds", 0);
  flags.stringFlag("m", &opts.cmdConfig.method, "", "encryption method, default: aes-256-cfb");
  flags.intFlag("core", &opts.core, 0, "maximum number of CPU cores to use; by default the runtime decides");
  flags.boolFlag("d", &s.debug.on, false, "print debug message");
  flags.boolFlag("A", &s.sanitizeIps, false, "anonymize client ip addresses in all output");
  flags.boolFlag("u", &s.udp, false, "UDP Relay");
  flags.stringFlag("manager-address", &s.managerAddr, "", "ostrel manager listening address");
  flags.stringFlag(
      "metrics-address", &s.metricsAddr, "",
      "Prometheus metrics on http://host:port/metrics; keep it on loopback or a private network");
  flags.intFlag("replay-window", &opts.replayWindow, static_cast<std::int64_t>(ostrel::kDefaultReplayWindow),
                "initialisation vectors remembered per port key to refuse replays; 0 switches it off", 0,
                static_cast<std::int64_t>(ostrel::kMaxReplayWindow));
  flags.stringFlag("deny", &opts.deny, "",
                   "refuse targets in these address ranges (CIDR[,CIDR...]), e.g. 127.0.0.0/8,::1/128");
  flags.intFlag(
      "drain", &opts.drain, 300,
      "seconds that open streams may run on after SIGTERM or an upgrade (SIGUSR2) before they are closed", 0,
      365LL * 24 * 3600);
}

ostrel::Result<void> openConfiguredPorts(Server& server, PortController& controller) {
  std::shared_ptr<const Config> cfg = server.config();
  controller.expectPorts(cfg->portPassword.size());
  for (const auto& [port, password] : cfg->portPassword)
    if (ostrel::Result<void> opened = controller.open(port, password).get(); !opened) return opened;
  return {};
}

int checkConfiguration(const StartupOptions& opts) {
  std::optional<std::int64_t> fileTimeout;
  auto read = readMerged(opts, false, &fileTimeout);
  if (!read) return 1;
  Config& cfg = **read;
  if (ostrel::Result<void> ok = ostrel::checkCipherMethod(cfg.method); !ok) {
    ostrel::bare::errPrintln(ok.error().message());
    return 1;
  }
  if (fileTimeout && *fileTimeout < 0) {
    ostrel::bare::errPrintf("error parsing config file {}: {}\n", opts.settings.configFile,
                            kErrNegativeTimeout);
    return 1;
  }
  if (!unifyPortPassword(cfg)) return 1;
  // What opening the ports would find wrong, short of binding them: the
  // checks start-up makes before its first port opens.
  if (ostrel::Result<void> table = checkPortTable(cfg); !table) {
    ostrel::bare::errPrintln(table.error().message());
    return 1;
  }
  // The addresses of the manager and of the metrics, looked up but not bound.
  const ServerSettings& settings = opts.settings;
  if (!settings.managerAddr.empty() || !settings.metricsAddr.empty()) {
    ostrel::WorkerPool lookups(1);
    lookups.start();
    ostrel::Result<ostrel::udp::endpoint> manager;
    ostrel::Result<ostrel::tcp::endpoint> metrics;
    if (!settings.managerAddr.empty()) manager = Manager::resolve(lookups, settings.managerAddr);
    if (!settings.metricsAddr.empty()) metrics = MetricsEndpoint::resolve(lookups, settings.metricsAddr);
    lookups.stop();
    if (!ostrel::waitForLookups(std::chrono::seconds(2))) lookups.keepContexts();
    // In start-up's order: the metrics endpoint listens before the ports
    // open, the manager's socket is bound after them.
    if (metrics && !settings.metricsAddr.empty())
      if (ostrel::Result<void> free = checkMetricsPort(cfg, settings.metricsAddr, *metrics); !free)
        metrics = std::unexpected(std::move(free.error()));
    if (!metrics) {
      ostrel::bare::errPrintln("Error listening metrics:", metrics.error());
      return 1;
    }
    if (!manager) {
      ostrel::bare::errPrintln("Can't resolve address: ", manager.error());
      return 1;
    }
    if (!settings.managerAddr.empty())
      if (ostrel::Result<void> free = checkManagerPort(cfg, settings, *manager); !free) {
        ostrel::bare::errPrintln("Error listening:", free.error());
        return 1;
      }
  }
  ostrel::bare::outPrintf("configuration {} is valid: {} ports, method {}\n", settings.configFile,
                          cfg.portPassword.size(), cfg.method);
  return 0;
}

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int serverMain(int argc, char** argv) {
  // Under systemd the log goes to the journal, which wants each line's
  // priority and stamps the time itself. Before the first line.
  ostrel::setJournalStream(std::getenv("JOURNAL_STREAM"));

  // 1. Every standard log line goes to standard output.
  ostrel::setStdLogOutput(STDOUT_FILENO);

  // Our binary's path and arguments, for an upgrade (before anything could
  // replace the file), and, when we replace a server, what it hands over:
  // read from the environment while no other thread exists.
  const upgrade::Self self = upgrade::Self::current(argc, argv);
  upgrade::Child child = upgrade::Child::fromEnvironment();
  InheritedFds inherited = InheritedFds::fromEnvironment();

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

  // The option values that need more than the parser checks.
  if (ostrel::Result<std::vector<ostrel::AddressRange>> deny = ostrel::parseAddressRanges(opts.deny)) {
    opts.settings.deny = std::move(*deny);
  } else {
    ostrel::bare::errPrintf("invalid value {} for flag -deny: {}\n{}", quote(opts.deny), deny.error(),
                            flags.usage());
    return 2;
  }
  opts.settings.replayWindow = static_cast<std::size_t>(opts.replayWindow);
  opts.settings.drain = std::chrono::seconds(opts.drain);

  // 4. The version line, and nothing else.
  if (opts.printVer) {
    printVersion();
    return 0;
  }
  if (opts.check) return checkConfiguration(opts);

  // 5-6. The file, with the command line laid over it. A file that does not
  // exist is an empty configuration: the options alone make it.
  // 7-8. The method.
  auto read = readMerged(opts, true);
  if (!read) exitProcess(1);
  std::shared_ptr<Config> cfg = std::move(*read);
  checkMethodOrExit(*cfg);

  // 9. The port table; the failure's line is already written.
  if (!unifyPortPassword(*cfg)) exitProcess(1);
  // Replacing a server: its table, method and time-out, as they are now.
  child.applyTo(*cfg);
  // Before any port opens: a port table of which some port could not be
  // opened, or whose clients would all fail, is refused whole, in the words
  // of the listener that would have failed.
  if (ostrel::Result<void> table = checkPortTable(*cfg); !table) {
    ostrel::log::errorf("{}\n", table.error().message());
    exitProcess(1);
  }

  // 10-11. The descriptor limit, the server (its worker pool: one thread per
  // CPU the process may use, at most -core), and the ports.
  raiseOpenFileLimit();
  const WorkerSizing sizing = sizeWorkers(opts.core);
  ostrel::log::printf("ostrel-server {} starting, open file limit {}, {}\n", kVersion, openFileLimitText(),
                      workersText(sizing));
  const std::chrono::nanoseconds timeout = timeoutDuration(cfg->timeout);
  auto server = std::make_unique<Server>(std::move(opts.settings), sizing.workers, std::move(cfg));
  server->idleTimeout.store(timeout);
  server->inherited = std::move(inherited);
  // What runs and watches the server, built on it and gone before it.
  auto control = std::make_unique<ServerControl>(*server);
  PortController& controller = control->controller;
  // Every change of the ports goes to the service manager's status line.
  controller.onChange([&s = *server, &controller] { reportPorts(s, controller); });
  // The heartbeats from the start: /-/healthy tells them, and a start-up
  // that hangs stops the feeding.
  auto watchdog = std::make_unique<service::Watchdog>(server->workers);
  const MetricsEndpoint::Probes probes{watchdog->healthCheck(), service::isReady};
  if (!server->settings.metricsAddr.empty()) control->metricsEndpoint = startMetricsOrExit(*server, probes);
  // Replacing a server: the ports it serves, else the configuration's.
  if (!(child.state ? handover::openPorts(controller, *child.state)
                    : openConfiguredPorts(*server, controller)))
    exitProcess(1);

  // 12. The manager, which lives as long as the server.
  if (!server->settings.managerAddr.empty()) control->manager = startManagerOrExit(*server, controller);
  child.restore(control->manager.get());

  // 13. Ready: every port listens. Sockets handed over for ports no longer
  // configured are closed; the old process's totals are taken in.
  server->inherited.closeUntaken();
  child.startTotals(*server);
  service::ready(server->passwdManager.ports().size());
  child.ready();
  // Hang-ups reload until SIGTERM or SIGINT, or until an upgrade (SIGUSR2)
  // has handed the ports over; one that fails leaves this process serving.
  int sig = 0;
  upgrade::HandOver handOver;
  for (;;) {
    sig = waitSignal(*server, controller);
    if (sig != SIGUSR2) break;
    if (upgrade::start(*server, *control, self, handOver, probes)) break;
  }

  if (sig == SIGUSR2) {
    // The new process serves every port; ours run out, then status 0.
    watchdog.reset();
    const upgrade::DrainEnd end = upgrade::drain(*server, false, server->settings.drain);
    upgrade::finish(*server, handOver);
    child.stopTotals();
    ostrel::log::printf(
        "upgrade: handed over to process {}; {}, exiting\n", handOver.child,
        end == upgrade::DrainEnd::Done ? "every connection ended" : "remaining connections closed");
    control.reset();
    server.reset();
    return 0;
  }

  // 14. The stop: listeners and sockets closed, idle connections closed at
  // once, the rest after the drain's time; then workers joined, status 0.
  ostrel::log::printf("received {}, closing every port and stopping\n", signalName(sig));
  service::stopping();
  server->stopping.store(true);
  watchdog.reset();
  control->manager.reset();
  closeEveryPort(*server, controller);
  (void)upgrade::drain(*server, true, server->settings.drain);
  child.stopTotals();
  control.reset();
  server.reset();
  return 0;
}
