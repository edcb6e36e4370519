// Messages to the service manager (systemd's notification socket): readiness,
// reloads, the stop, a status line and the watchdog. Without NOTIFY_SOCKET in
// the environment every call does nothing.
//
// Safe from any thread; each message is one datagram.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ostrel {
class WorkerPool;
}

namespace service {

// Start-up is done: every port of the configuration listens (and the manager
// socket, when there is one). "READY=1" with the status line; isReady is
// true from now until stopping.
void ready(std::size_t openPorts);
// Between ready and stopping: what GET /-/ready of the metrics endpoint tells.
bool isReady();
// A hang-up reload begins: "RELOADING=1" with the monotonic time. Status
// lines wait for its end.
void reloading();
// The reload has ended, applied or refused: "READY=1" with the status line
// (saying the reload failed when it did, until the next one is applied).
void reloaded(std::size_t openPorts, std::span<const std::string> failedPorts, bool applied);
// The server is stopping: "STOPPING=1"; isReady is false from now on.
void stopping();
// The status line alone, for a change of the ports outside a reload (the
// manager's, a port tried again that opened); nothing before ready, after
// stopping or during a reload.
void status(std::size_t openPorts, std::span<const std::string> failedPorts);

// The status text: "N ports open" (1: "1 port open"), then the ports tried
// again, the first five named: ", port 8390 not open (retrying)", ", ports
// 8390, 8391 not open (retrying)", ", ports A, B, C, D, E and 2 more not
// open (retrying)".
std::string statusText(std::size_t openPorts, std::span<const std::string> failedPorts = {});

// The shortest heartbeat period: a watchdog time-out shorter than four of
// them is fed every kMinWatchdogPeriod rather than spin the workers. The
// longest: a time-out of days needs no rarer feeding, and keeps the period's
// arithmetic in range.
inline constexpr std::chrono::milliseconds kMinWatchdogPeriod{50};
inline constexpr std::chrono::minutes kMaxWatchdogPeriod{1};

// The heartbeat period for a watchdog time-out of `usec` microseconds: a
// quarter of it, within kMinWatchdogPeriod and kMaxWatchdogPeriod.
std::chrono::microseconds watchdogPeriod(std::uint64_t usec);

// The watchdog time-out assumed when the service manager asks for none
// (no WATCHDOG_USEC): the heartbeats still run, for the health check, every
// 2.5 s, and a worker whose loop has not turned for 5 s is unhealthy.
inline constexpr std::chrono::seconds kDefaultWatchdogTimeout{10};

// A heartbeat on every worker's event loop while it lives: each worker marks
// one on a timer of its own, every watchdogPeriod of the time-out. When the
// service manager asks for a watchdog (WATCHDOG_USEC for this process), from
// ready on
// "WATCHDOG=1" goes out only while every worker has marked one within two
// periods, so a worker whose loop no longer turns stops the feeding and the
// manager restarts the service; healthCheck tells the same (half the
// time-out, kDefaultWatchdogTimeout without one) to the metrics endpoint.
class Watchdog {
 public:
  // The service manager's time-out, or kDefaultWatchdogTimeout.
  explicit Watchdog(ostrel::WorkerPool& workers);
  // A heartbeat of the given period that feeds nobody (for tests).
  Watchdog(ostrel::WorkerPool& workers, std::chrono::microseconds period);
  // Stops the timers and waits until no worker runs their handlers.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Whether it feeds the service manager's watchdog.
  bool enabled() const;
  // True while every worker has marked a heartbeat within two periods;
  // safe from any thread, and after the watchdog is gone (false then).
  std::function<bool()> healthCheck() const;

  struct State;

 private:
  void start(ostrel::WorkerPool& workers, std::chrono::microseconds period, bool feed);
  std::shared_ptr<State> state_;
};

}  // namespace service
