#include "ostrel-server/ops/update.h"

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

#include "ostrel-server/core/server.h"
#include "ostrel-server/ops/service_notify.h"
#include "ostrel-server/ports/controller.h"
#include "ostrel/base/log.h"
#include "ostrel/config/config.h"
#include "ostrel/crypto/cipher.h"
#include "ostrel/protocol/reload_answer.h"

namespace {

// The reload; allOpen is cleared when a port of the table is not open.
ostrel::Result<void> applyReload(Server& server, PortController& controller, bool& allOpen) {
  ostrel::log::println("updating password");
  const std::string& configFile = server.settings.configFile;

  auto parsed = parseConfig(configFile);
  if (!parsed) {
    ostrel::log::errorf("error parsing config file {} to update password: {}\n", configFile, parsed.error());
    return std::unexpected(std::move(parsed.error()));
  }
  std::shared_ptr<Config> newConfig = std::move(*parsed);
  // A negative time-out would end every relayed read at once, on every port.
  if (newConfig->timeout < 0) {
    ostrel::log::errorf("error parsing config file {} to update password: {}\n", configFile,
                        kErrNegativeTimeout);
    return std::unexpected(kErrNegativeTimeout);
  }
  // As at start-up: without a method every new and re-keyed port would fail
  // each of its connections.
  if (newConfig->method.empty()) newConfig->method = ostrel::kDefaultMethod;
  if (ostrel::Result<void> ok = ostrel::checkCipherMethod(newConfig->method); !ok) {
    ostrel::log::errorf("error parsing config file {} to update password: {}\n", configFile, ok.error());
    return std::unexpected(std::move(ok.error()));
  }
  // A file without "timeout" keeps the one in force: switching it off would
  // let idle connections hold their descriptors for ever.
  std::shared_ptr<const Config> current = server.config();
  if (!newConfig->timeoutGiven) newConfig->timeout = current->timeout;

  std::map<std::string, std::string> oldPorts = current->portPassword;
  // Only now: a file refused above leaves the time-out in force unchanged.
  server.idleTimeout.store(timeoutDuration(newConfig->timeout));
  ostrel::Result<void> unified = unifyPortPassword(*newConfig);
  server.setConfig(newConfig);
  // Without ports (the line saying so is written) nothing changes; the next
  // reload compares with this record's empty table.
  if (!unified) return unified;

  // Queued all at once; the controller applies them one after another. A port
  // that cannot be opened is logged there, and the others go on; one that
  // cannot be bound is tried again until it opens.
  std::vector<std::pair<std::string, std::future<ostrel::Result<void>>>> updates;
  for (const auto& [port, password] : newConfig->portPassword) {
    updates.emplace_back(port, controller.updatePortPasswdOrRetry(port, password));
    oldPorts.erase(port);
  }
  for (auto& [port, u] : updates) {
    if (u.get()) continue;
    allOpen = false;
    ostrel::log::warnf("reload failed for port {}: not open, tried again every {} s\n", port,
                       std::chrono::duration_cast<std::chrono::seconds>(controller.retryInterval()).count());
  }

  std::vector<std::future<void>> removals;
  for (const auto& [port, password] : oldPorts) {
    ostrel::log::printf("closing port {} as it's deleted\n", port);
    removals.push_back(controller.remove(port));
  }
  for (auto& r : removals) r.wait();

  ostrel::log::println("password updated");
  return {};
}

}  // namespace

ostrel::Result<void> updatePasswd(Server& server, PortController& controller, bool* allOpen) {
  bool open = true;
  ostrel::Result<void> applied = applyReload(server, controller, open);
  if (!applied || !open) server.metrics.countReloadFailure();
  if (allOpen != nullptr) *allOpen = open;
  return applied;
}

void reportPorts(Server& server, const PortController& controller) {
  service::status(server.passwdManager.ports().size(), controller.failedPorts());
}

namespace {

// What the server takes as signals: reload, the upgrade, and the two that
// stop it.
sigset_t serverSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockServerSignals() {
  const sigset_t set = serverSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// Answers a hang-up that asked for the reload's outcome; a failed answer
// (the asker has gone, or may not be signalled) changes nothing here.
void answerReload(const siginfo_t& info, bool applied, bool allOpen) {
  namespace ra = ostrel::reload_answer;
  if (info.si_code != SI_QUEUE || info.si_value.sival_int != ra::kAsk || info.si_pid <= 0) return;
  const ra::Outcome outcome = !applied  ? ra::Outcome::Refused
                              : allOpen ? ra::Outcome::Applied
                                        : ra::Outcome::PortsNotOpen;
  sigval value{};
  value.sival_int = static_cast<int>(outcome);
  (void)::sigqueue(info.si_pid, ra::kAnswerSignal, value);
}

}  // namespace

int waitSignal(Server& server, PortController& controller) {
  const sigset_t set = serverSignals();
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    if (sig == SIGTERM || sig == SIGINT || sig == SIGUSR2) return sig;
    if (sig != SIGHUP) continue;
    service::reloading();
    bool allOpen = true;
    const bool applied = updatePasswd(server, controller, &allOpen).has_value();
    // The status lines the reload's changes queued are held back by
    // reloading(); this line tells them all.
    controller.flush();
    service::reloaded(server.passwdManager.ports().size(), controller.failedPorts(), applied);
    answerReload(info, applied, allOpen);
  }
}
