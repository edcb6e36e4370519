#include "ostrel-server/ops/service_notify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel/base/log.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/net/workers.h"

namespace service {
namespace {

void send(const std::string& message) {
  // unset_environment 0: a reload and the stop notify later on as well. The
  // result is of no use: without a manager listening there is nobody to tell.
  (void)sd_notify(0, message.c_str());
}

std::uint64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

std::string statusText(std::size_t openPorts) {
  return fmt::format("{} port{} open", openPorts, openPorts == 1 ? "" : "s");
}

void ready(std::size_t openPorts) {
  send(fmt::format("READY=1\nSTATUS={}", statusText(openPorts)));
}

void reloading() {
  send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", monotonicMicros()));
}

void reloaded(std::size_t openPorts, bool applied) {
  send(fmt::format("READY=1\nSTATUS={}{}", statusText(openPorts), applied ? "" : ", last reload failed"));
}

void stopping() {
  send("STOPPING=1\nSTATUS=stopping");
}

void status(std::size_t openPorts) {
  send(fmt::format("STATUS={}", statusText(openPorts)));
}

using Clock = std::chrono::steady_clock;

struct Watchdog::State {
  explicit State(std::size_t n, Clock::duration p) : beats(n), period(p) {}
  std::vector<std::atomic<Clock::rep>> beats;  // each worker's last heartbeat
  std::atomic<Clock::rep> lastSent{0};
  const Clock::duration period;
  std::atomic<bool> stopped{false};
  std::vector<std::unique_ptr<asio::steady_timer>> timers;  // one per worker, used on it only
};

namespace {

// One worker's heartbeat: every period it marks itself alive and, when every
// worker has marked itself within two periods and nobody fed the watchdog in
// the last period, feeds it.
asio::awaitable<void> heartbeat(std::shared_ptr<Watchdog::State> st, std::size_t i) {
  asio::steady_timer& timer = *st->timers[i];
  while (!st->stopped.load()) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    st->beats[i].store(now);
    bool allAlive = true;
    for (const auto& b : st->beats)
      if (now - b.load() > 2 * st->period.count()) allAlive = false;
    Clock::rep last = st->lastSent.load();
    if (allAlive && now - last >= st->period.count() && st->lastSent.compare_exchange_strong(last, now))
      send("WATCHDOG=1");
    timer.expires_after(st->period);
    auto [ec] = co_await timer.async_wait(ostrel::kAwaitTuple);
    if (ec) break;
  }
}

}  // namespace

// Fed about four times per time-out: a stuck worker stops the feeding within
// two periods, well before the manager gives up. A time-out so short that a
// quarter of it rounds to nothing (or to a few microseconds) would keep every
// worker waking for the heartbeat alone: the floor holds it at a period a
// worker's loop can keep, and the log says so once.
std::chrono::microseconds watchdogPeriod(std::uint64_t usec) {
  constexpr std::uint64_t kMin = std::chrono::microseconds(kMinWatchdogPeriod).count();
  constexpr std::uint64_t kMax = std::chrono::microseconds(kMaxWatchdogPeriod).count();
  return std::chrono::microseconds(std::clamp<std::uint64_t>(usec / 4, kMin, kMax));
}

Watchdog::Watchdog(ostrel::WorkerPool& workers) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const std::chrono::microseconds micros = watchdogPeriod(usec);
  if (usec / 4 < static_cast<std::uint64_t>(micros.count()))
    ostrel::log::warnf("watchdog time-out of {} us is below {} ms: fed every {} ms\n", usec,
                       4 * kMinWatchdogPeriod.count(), kMinWatchdogPeriod.count());
  const auto period = std::chrono::duration_cast<Clock::duration>(micros);
  state_ = std::make_shared<State>(workers.size(), period);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  for (auto& b : state_->beats) b.store(now);
  state_->lastSent.store(now - period.count());
  for (std::size_t i = 0; i < workers.size(); ++i)
    state_->timers.push_back(std::make_unique<asio::steady_timer>(workers.at(i)));
  for (std::size_t i = 0; i < workers.size(); ++i)
    asio::co_spawn(workers.at(i), heartbeat(state_, i), asio::detached);
}

Watchdog::~Watchdog() {
  if (!state_) return;
  state_->stopped.store(true);
  // Each timer is cancelled on its own worker; waiting for that also waits
  // for any heartbeat that was running there.
  std::vector<std::future<void>> done;
  for (auto& t : state_->timers) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::post(t->get_executor(), [timer = t.get(), p] {
      timer->cancel();
      p->set_value();
    });
  }
  for (auto& d : done) d.wait();
}

}  // namespace service
