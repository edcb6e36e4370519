// Messages to the service manager (systemd's notification socket): readiness,
// reloads, the stop, a status line and the watchdog. Without NOTIFY_SOCKET in
// the environment every call does nothing.
//
// Safe from any thread; each message is one datagram.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ostrel {
class WorkerPool;
}

namespace service {

// Start-up is done: every port of the configuration listens (and the manager
// socket, when there is one). "READY=1" with the status line.
void ready(std::size_t openPorts);
// A hang-up reload begins: "RELOADING=1" with the monotonic time.
void reloading();
// The reload has ended, applied or refused: "READY=1" with the status line
// (saying the reload failed when it did).
void reloaded(std::size_t openPorts, bool applied);
// The server is stopping: "STOPPING=1".
void stopping();
// The status line alone, for a change of the open ports outside a reload.
void status(std::size_t openPorts);

// The status text: "N ports open" (1: "1 port open").
std::string statusText(std::size_t openPorts);

// The shortest heartbeat period: a watchdog time-out shorter than four of
// them is fed every kMinWatchdogPeriod rather than spin the workers. The
// longest: a time-out of days needs no rarer feeding, and keeps the period's
// arithmetic in range.
inline constexpr std::chrono::milliseconds kMinWatchdogPeriod{50};
inline constexpr std::chrono::minutes kMaxWatchdogPeriod{1};

// The heartbeat period for a watchdog time-out of `usec` microseconds: a
// quarter of it, within kMinWatchdogPeriod and kMaxWatchdogPeriod.
std::chrono::microseconds watchdogPeriod(std::uint64_t usec);

// Feeds the service manager's watchdog from every worker's event loop while
// it lives, when the manager asks for one (WATCHDOG_USEC for this process).
// Each worker marks a heartbeat on a timer of its own; "WATCHDOG=1" goes out
// only while every worker has marked one lately, so a worker whose loop no
// longer turns stops the feeding and the manager restarts the service.
class Watchdog {
 public:
  // Starts nothing when no watchdog is asked for.
  explicit Watchdog(ostrel::WorkerPool& workers);
  // Stops the timers and waits until no worker runs their handlers.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool enabled() const { return state_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace service
