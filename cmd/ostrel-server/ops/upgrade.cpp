#include "ostrel-server/ops/upgrade.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "ostrel-server/core/server.h"
#include "ostrel-server/manage/manager.h"
#include "ostrel-server/ops/metrics_endpoint.h"
#include "ostrel-server/ops/server_control.h"
#include "ostrel-server/ports/controller.h"
#include "ostrel-server/udp/udp_relay.h"
#include "ostrel/base/log.h"

extern char** environ;

namespace upgrade {
namespace {

constexpr const char* kReadyEnv = "OSTREL_UPGRADE_READY_FD";
constexpr const char* kTotalsEnv = "OSTREL_UPGRADE_TOTALS_FD";
// The descriptor the port table and the subscribers come on (handover.h);
// only its number is in the environment, never what it carries.
constexpr const char* kStateEnv = "OSTREL_UPGRADE_STATE_FD";
// The pid of the process being replaced: started through a parent that
// exits at once, the new process cannot learn it from getppid().
constexpr const char* kFromEnv = "OSTREL_UPGRADE_FROM";
// How long the new process may take to open its ports.
constexpr std::chrono::seconds kReadyWait{90};
// A stopping server's connection that relayed nothing for this long is idle.
constexpr std::chrono::milliseconds kIdleAfter{1000};
constexpr std::chrono::milliseconds kDrainTick{100};

int envFd(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return -1;
  char* end = nullptr;
  const long fd = std::strtol(v, &end, 10);
  ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): start-up, before any other thread
  if (end == v || *end != '\0' || fd < 3 || fd > 1 << 30 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
    return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader has gone: nothing more to tell it
    done += static_cast<std::size_t>(n);
  }
}

void sendTotals(int fd, const TrafficStats& totals, const TrafficStats& before) {
  std::string text;
  for (const auto& [port, total] : totals) {
    auto it = before.find(port);
    const std::int64_t n = total - (it == before.end() ? 0 : it->second);
    if (n != 0) text += fmt::format("{} {}\n", port, n);
  }
  writeAll(fd, text);
}

// The totals sent at the hand-over, for the difference at the end.
TrafficStats sentTotals;

void reopenMetrics(Server& server, std::unique_ptr<MetricsEndpoint>& endpoint,
                   const MetricsEndpoint::Probes& probes) {
  if (server.settings.metricsAddr.empty() || endpoint) return;
  ostrel::Result<std::unique_ptr<MetricsEndpoint>> ep =
      MetricsEndpoint::listen(server, server.settings.metricsAddr, probes);
  if (!ep) {
    ostrel::log::errorf("upgrade: metrics endpoint {} could not be opened again: {}\n",
                        server.settings.metricsAddr, ep.error());
    return;
  }
  endpoint = std::move(*ep);
}

}  // namespace

Self Self::current(int argc, char** argv) {
  Self s;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) s.exe.assign(buf, static_cast<std::size_t>(n));
  else if (argc > 0) s.exe = argv[0];
  for (int i = 0; i < argc; ++i) s.argv.emplace_back(argv[i]);
  return s;
}

Child Child::fromEnvironment() {
  Child c;
  c.readyFd = envFd(kReadyEnv);
  c.totalsFd = envFd(kTotalsEnv);
  const int stateFd = envFd(kStateEnv);
  std::string from;
  if (const char* f = std::getenv(kFromEnv); f != nullptr) from = f;
  ::unsetenv(kFromEnv);  // NOLINT(concurrency-mt-unsafe): start-up, one thread
  if (stateFd >= 0) {
    // The old process writes it as soon as we run; it waits for our
    // readiness no longer than this either.
    ostrel::Result<std::string> text =
        handover::readAll(stateFd, std::chrono::steady_clock::now() + kReadyWait);
    ::close(stateFd);
    ostrel::Result<handover::State> state =
        text ? handover::decode(*text) : ostrel::Result<handover::State>(std::unexpected(text.error()));
    if (text) handover::wipe(*text);
    if (!state) {
      ostrel::log::errorf("upgrade: the port table handed over could not be read: {}; exiting\n",
                          state.error());
      std::fflush(stdout);
      std::_Exit(1);
    }
    c.state = std::move(*state);
  }
  if (c.readyFd < 0) return c;
  // systemd names the main process that may feed the watchdog; the one we
  // replace did, and we are about to take its place (start-up, one thread).
  if (const char* wd = std::getenv("WATCHDOG_PID"); wd != nullptr && !from.empty() && from == wd)
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  return c;
}

void Child::startTotals(Server& server) {
  if (totalsFd < 0) return;
  // Reads until the old process ends (end of file) or stopTotals.
  totalsReader = std::thread([fd = totalsFd, &registry = server.passwdManager] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        const std::size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        char* end = nullptr;
        const long long v = std::strtoll(line.c_str() + sp + 1, &end, 10);
        if (end != line.c_str() + line.size()) continue;
        registry.addTraffic(line.substr(0, sp), v);
      }
    }
  });
}

void Child::stopTotals() {
  if (!totalsReader.joinable()) return;
  ::shutdown(totalsFd, SHUT_RDWR);
  totalsReader.join();
  ::close(totalsFd);
  totalsFd = -1;
}

void Child::applyTo(Config& config) const {
  if (state) handover::applyToConfig(*state, config);
}

void Child::restore(Manager* manager) {
  if (!state) return;
  if (manager && !state->subscribers.empty()) {
    const std::size_t n = manager->restoreSubscribers(state->subscribers);
    ostrel::log::printf("upgrade: the manager takes over {} subscriber{}\n", n, n == 1 ? "" : "s");
  }
  state->wipe();
  state.reset();
}

void Child::ready() {
  if (readyFd < 0) return;
  (void)sd_notifyf(0, "MAINPID=%d", static_cast<int>(::getpid()));
  ostrel::log::printf("upgrade: process {} has taken over every port\n", ::getpid());
  writeAll(readyFd, "R");
  ::close(readyFd);
  readyFd = -1;
}

bool start(Server& server, ServerControl& control, const Self& self, HandOver& out,
           const MetricsEndpoint::Probes& probes) {
  std::unique_ptr<Manager>& manager = control.manager;
  ostrel::log::printf("upgrade: received SIGUSR2, starting {}\n", self.exe);
  // The manager holds still from here until the new process has the state
  // taken now, and every update it asked for before is done.
  if (manager) manager->pause();
  control.controller.flush();
  const auto resumeManager = [&manager] {
    if (manager) manager->resume();
  };
  std::string state = handover::encode(handover::snapshot(server, control.controller, manager.get()));
  struct WipeState {
    std::string& text;
    ~WipeState() { handover::wipe(text); }
  } wipeState{state};
  // Every listening socket, by kind and port.
  std::vector<std::pair<int, std::pair<InheritedFds::Kind, std::uint16_t>>> fds;
  for (const std::string& port : server.passwdManager.ports()) {
    const auto number = static_cast<std::uint16_t>(std::stoi(port));
    if (std::optional<PortListener> pl = server.passwdManager.get(port)) {
      fds.push_back({pl->listener->native_handle(), {InheritedFds::Kind::Tcp, number}});
      for (const auto& ln : pl->others)
        fds.push_back({ln->native_handle(), {InheritedFds::Kind::Tcp, number}});
    }
    std::optional<UDPListener> ul = server.passwdManager.getUDP(port);
    if (!ul || !ul->listener) continue;
    std::lock_guard lock(server.udpTables.groupsMu);
    if (auto it = server.udpTables.groups.find(ul->listener.get()); it != server.udpTables.groups.end())
      if (std::shared_ptr<UdpGroup> group = it->second.lock())
        for (const auto& weak : group->sockets)
          if (auto sock = weak.lock())
            fds.push_back({sock->native_handle(), {InheritedFds::Kind::Udp, number}});
  }
  if (manager) {
    fds.push_back({manager->nativeHandle(), {InheritedFds::Kind::Manager, manager->localEndpoint().port()}});
  }
  if (control.metricsEndpoint) {
    fds.push_back({control.metricsEndpoint->nativeHandle(),
                   {InheritedFds::Kind::Metrics, control.metricsEndpoint->localEndpoint().port()}});
  }

  // Socket pairs rather than pipes: the units' system call filter refuses
  // pipe2 (@ipc), and a Unix socket pair reads the same (end of file once
  // the other side is closed). Index 0 is the old process's end.
  int ready[2], totals[2], handed[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0) {
    ostrel::log::errorf("upgrade: failed: socketpair: {}; this process goes on serving\n",
                        std::generic_category().message(errno));
    resumeManager();
    return false;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, totals) != 0) {
    ostrel::log::errorf("upgrade: failed: socketpair: {}; this process goes on serving\n",
                        std::generic_category().message(errno));
    ::close(ready[0]);
    ::close(ready[1]);
    resumeManager();
    return false;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handed) != 0) {
    ostrel::log::errorf("upgrade: failed: socketpair: {}; this process goes on serving\n",
                        std::generic_category().message(errno));
    for (int fd : {ready[0], ready[1], totals[0], totals[1]}) ::close(fd);
    resumeManager();
    return false;
  }

  // Everything the child needs, made before fork: after it, in a process
  // of many threads, only async-signal-safe calls are allowed.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    if (kv.starts_with(std::string(InheritedFds::kEnvName) + "=") ||
        kv.starts_with(std::string(kReadyEnv) + "=") || kv.starts_with(std::string(kTotalsEnv) + "=") ||
        kv.starts_with(std::string(kFromEnv) + "=") || kv.starts_with(std::string(kStateEnv) + "="))
      continue;
    env.emplace_back(kv);
  }
  env.push_back(fmt::format("{}={}", InheritedFds::kEnvName, InheritedFds::format(fds)));
  env.push_back(fmt::format("{}={}", kReadyEnv, ready[1]));
  env.push_back(fmt::format("{}={}", kTotalsEnv, totals[0]));
  env.push_back(fmt::format("{}={}", kFromEnv, ::getpid()));
  env.push_back(fmt::format("{}={}", kStateEnv, handed[0]));
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = self.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<int> inherit;
  for (const auto& f : fds) inherit.push_back(f.first);
  inherit.push_back(ready[1]);
  inherit.push_back(totals[0]);
  inherit.push_back(handed[0]);

  // Two forks: the new process's parent ends at once, so that it is
  // reparented to the service manager (init, or a subreaper), which can
  // then supervise it as its own child once it is the main process (a main
  // process that is not systemd's child is not waited for at the stop).
  // The one between writes the new process's pid on the ready socket.
  const pid_t mid = ::fork();
  if (mid == 0) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int fd : inherit) ::fcntl(fd, F_SETFD, 0);
      sigset_t none;
      sigemptyset(&none);
      // The forked child has one thread.
      ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
      ::execve(self.exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // "P<pid>\n", made without the allocator (async-signal-safe only).
    char buf[24];
    char* end = buf + sizeof buf;
    char* at = end;
    *--at = '\n';
    for (long v = pid > 0 ? pid : 0; at == end - 1 || v > 0; v /= 10) *--at = static_cast<char>('0' + v % 10);
    *--at = 'P';
    (void)!::write(ready[1], at, static_cast<std::size_t>(end - at));
    ::_exit(pid > 0 ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(totals[0]);
  ::close(handed[0]);
  int midStatus = 0;
  if (mid > 0) ::waitpid(mid, &midStatus, 0);
  if (mid < 0 || !WIFEXITED(midStatus) || WEXITSTATUS(midStatus) != 0) {
    ostrel::log::errorf(
        "upgrade: failed: fork: {}; this process goes on serving\n",
        mid < 0 ? std::generic_category().message(errno) : "the new process could not be started");
    ::close(ready[0]);
    ::close(totals[1]);
    ::close(handed[1]);
    reopenMetrics(server, control.metricsEndpoint, probes);
    resumeManager();
    return false;
  }

  // The state goes out while we wait, read by the new process as it
  // starts (a binary that does not read it is not held up by it). One that
  // does not come whole makes the new process end, which the wait sees.
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  std::string_view unsent = state;
  const auto stateSent = [&] {
    if (handed[1] >= 0) ::close(handed[1]);
    handed[1] = -1;
    unsent = {};
  };

  // First the pid, then "R" once ready; end of file: it ended before.
  pollfd p[2] = {{ready[0], POLLIN, 0}, {handed[1], POLLOUT, 0}};
  std::string said;
  bool timedOut = false;
  pid_t pid = -1;
  bool logged = false;
  for (;;) {
    if (const std::size_t nl = said.find('\n'); nl != std::string::npos && pid < 0) {
      pid = static_cast<pid_t>(std::strtol(said.c_str() + 1, nullptr, 10));
      said.erase(0, nl + 1);
    }
    if (pid > 0 && !logged) {
      ostrel::log::printf(
          "upgrade: new process {} started with {} inherited sockets; waiting for it to be ready\n", pid,
          fds.size());
      logged = true;
    }
    if (pid > 0 && !said.empty()) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int r = ::poll(p, unsent.empty() ? 1 : 2, static_cast<int>(left.count()));
    if (r <= 0) continue;
    if (!unsent.empty() && p[1].revents != 0) {
      ostrel::Result<std::size_t> n = handover::sendSome(handed[1], unsent);
      if (n) unsent.remove_prefix(*n);
      if (!n || unsent.empty()) stateSent();  // done, or the reader is gone
    }
    if (p[0].revents == 0) continue;
    char buf[64];
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  stateSent();
  handover::wipe(state);
  const bool isReady = pid > 0 && said == "R";
  if (!isReady) {
    if (timedOut && pid > 0) {
      ::kill(pid, SIGKILL);
      ostrel::log::errorf(
          "upgrade: failed: new process {} was not ready within {} s and was killed; this process goes on "
          "serving\n",
          pid, kReadyWait.count());
    } else {
      ostrel::log::errorf(
          "upgrade: failed: new process {} ended before it was ready; this process goes on serving\n", pid);
    }
    ::close(totals[1]);
    reopenMetrics(server, control.metricsEndpoint, probes);
    resumeManager();
    return false;
  }

  // The new process holds every socket now: stop taking clients and
  // datagrams here, with nothing lost (the sockets stay open there).
  server.handedOver.store(true);
  server.stopping.store(true);
  manager.reset();
  // Scrapes go to the new process alone from now on.
  control.metricsEndpoint.reset();
  control.controller.handOver().wait();
  sentTotals = server.passwdManager.getTrafficStats();
  sendTotals(totals[1], sentTotals, {});
  out.child = pid;
  out.totalsFd = totals[1];
  ostrel::log::printf("upgrade: new process {} is ready; no longer accepting, draining\n", pid);
  return true;
}

void finish(Server& server, HandOver& h) {
  if (h.totalsFd < 0) return;
  sendTotals(h.totalsFd, server.passwdManager.getTrafficStats(), sentTotals);
  ::close(h.totalsFd);
  h.totalsFd = -1;
}

DrainEnd drain(Server& server, bool stopping, std::chrono::seconds limit) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR2}) sigaddset(&set, s);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limit;
  const auto left = [&server] {
    return std::pair{server.connCounter.count(), server.udpTables.natList.size()};
  };
  const auto elapsed = [&started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  {
    // Nothing open: nothing to say either (the stop of an idle server
    // writes its one line, as it always did).
    const auto [streams, assocs] = left();
    if (streams <= 0 && assocs == 0) return DrainEnd::Done;
    ostrel::log::printf("drain: {} streams and {} associations open; waiting up to {} s\n", streams, assocs,
                        limit.count());
  }
  for (;;) {
    // A stop closes what is idle; an upgrade lets it run on (its clients'
    // next bytes go to the new process, its targets' replies still come here).
    if (stopping) {
      server.liveConns.closeIdle(kIdleAfter);
      closeIdleAssociations(server, kIdleAfter);
    }
    const auto [streams, assocs] = left();
    if (streams <= 0 && assocs == 0) {
      ostrel::log::printf("drain: every stream and association ended after {:.2f} s\n", elapsed());
      return DrainEnd::Done;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ostrel::log::printf("drain: {} streams and {} associations still open after {} s, closing them\n",
                          streams, assocs, limit.count());
      return DrainEnd::Deadline;
    }
    const auto wait = std::min<std::chrono::nanoseconds>(kDrainTick, deadline - now);
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    const int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT) {
      if (stopping) {
        ostrel::log::printf(
            "drain: received {} again, stopping at once with {} streams and {} associations open\n",
            sig == SIGTERM ? "SIGTERM" : "SIGINT", streams, assocs);
        return DrainEnd::Signal;
      }
      ostrel::log::printf("drain: received {}, closing idle connections\n",
                          sig == SIGTERM ? "SIGTERM" : "SIGINT");
      stopping = true;
    } else if (sig == SIGHUP || sig == SIGUSR2) {
      ostrel::log::printf("drain: ignoring {} while draining\n", sig == SIGHUP ? "SIGHUP" : "SIGUSR2");
    }
  }
}

}  // namespace upgrade
