#include "ostrel-ctl/reload.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <system_error>

#include <pthread.h>

#include <fmt/format.h>

#include "ostrel/protocol/reload_answer.h"

namespace ra = ostrel::reload_answer;

int runReload(int pid, std::chrono::milliseconds wait, std::FILE* out, std::FILE* err) {
  // Blocked before the hang-up goes out, so that an answer that comes at
  // once waits pending instead of being ignored.
  sigset_t answer;
  sigemptyset(&answer);
  sigaddset(&answer, ra::kAnswerSignal);
  pthread_sigmask(SIG_BLOCK, &answer, nullptr);

  sigval ask{};
  ask.sival_int = ra::kAsk;
  if (::sigqueue(pid, SIGHUP, ask) != 0) {
    fmt::print(err, "ostrel-ctl: reload: cannot signal process {}: {}\n", pid,
               std::generic_category().message(errno));
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    siginfo_t info{};
    if (::sigtimedwait(&answer, &info, &ts) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // Only the server's own answer counts.
    if (info.si_code != SI_QUEUE || info.si_pid != pid) continue;
    switch (static_cast<ra::Outcome>(info.si_value.sival_int)) {
      case ra::Outcome::Applied:
        fmt::print(out, "process {} reloaded its configuration; every port is open\n", pid);
        return 0;
      case ra::Outcome::Refused:
        fmt::print(err,
                   "ostrel-ctl: reload: process {} refused its configuration file and kept the one in force "
                   "(its log says why)\n",
                   pid);
        return 1;
      case ra::Outcome::PortsNotOpen:
        fmt::print(err,
                   "ostrel-ctl: reload: process {} applied its configuration, but a port of it is not "
                   "open; it is tried again (its log and status name it)\n",
                   pid);
        return 1;
    }
    fmt::print(err, "ostrel-ctl: reload: process {} gave an unknown answer {}\n", pid,
               info.si_value.sival_int);
    return 1;
  }
  fmt::print(err, "ostrel-ctl: reload: no answer from process {} within {} s\n", pid,
             std::chrono::duration<double>(wait).count());
  return 1;
}
