#include "ostrel-server/ops/service_notify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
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

std::string statusText(std::size_t openPorts, std::span<const std::string> failedPorts) {
  std::string text = fmt::format("{} port{} open", openPorts, openPorts == 1 ? "" : "s");
  if (failedPorts.empty()) return text;
  constexpr std::size_t kNamed = 5;
  const std::size_t named = std::min(failedPorts.size(), kNamed);
  fmt::format_to(std::back_inserter(text), ", port{} {}", failedPorts.size() == 1 ? "" : "s",
                 fmt::join(failedPorts.first(named), ", "));
  if (failedPorts.size() > named)
    fmt::format_to(std::back_inserter(text), " and {} more", failedPorts.size() - named);
  text += " not open (retrying)";
  return text;
}

namespace {

// Whether READY=1 holds (between ready and stopping), and whether a reload
// runs now or the last one was refused: a status line outside a reload says
// so as the reload's last line did. The mutex keeps a status line from
// going out between RELOADING=1 and the reload's READY=1.
std::atomic<bool> readyNow{false};
std::mutex statusMu;
bool inReload = false;
bool lastReloadFailed = false;

std::string fullStatus(std::size_t openPorts, std::span<const std::string> failedPorts) {
  return statusText(openPorts, failedPorts) + (lastReloadFailed ? ", last reload failed" : "");
}

}  // namespace

bool isReady() {
  return readyNow.load();
}

void ready(std::size_t openPorts) {
  std::lock_guard lock(statusMu);
  readyNow.store(true);
  send(fmt::format("READY=1\nSTATUS={}", statusText(openPorts)));
}

void reloading() {
  std::lock_guard lock(statusMu);
  inReload = true;
  send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", monotonicMicros()));
}

void reloaded(std::size_t openPorts, std::span<const std::string> failedPorts, bool applied) {
  std::lock_guard lock(statusMu);
  inReload = false;
  lastReloadFailed = !applied;
  send(fmt::format("READY=1\nSTATUS={}", fullStatus(openPorts, failedPorts)));
}

void stopping() {
  std::lock_guard lock(statusMu);
  readyNow.store(false);
  send("STOPPING=1\nSTATUS=stopping");
}

void status(std::size_t openPorts, std::span<const std::string> failedPorts) {
  std::lock_guard lock(statusMu);
  if (!readyNow.load() || inReload) return;
  send(fmt::format("STATUS={}", fullStatus(openPorts, failedPorts)));
}

using Clock = std::chrono::steady_clock;

// The heartbeats, apart from the timers: the health check keeps them after
// the watchdog (and the workers' contexts) are gone.
struct Beats {
  Beats(std::size_t n, Clock::duration p) : beats(n), period(p) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    for (auto& b : beats) b.store(now);
  }
  // Every worker has marked a heartbeat within two periods, as of `now`.
  bool allAlive(Clock::rep now) const {
    if (stopped.load()) return false;
    for (const auto& b : beats)
      if (now - b.load() > 2 * period.count()) return false;
    return true;
  }
  std::vector<std::atomic<Clock::rep>> beats;  // each worker's last heartbeat
  const Clock::duration period;
  std::atomic<bool> stopped{false};
};

struct Watchdog::State {
  State(std::size_t n, Clock::duration p, bool f) : beats(std::make_shared<Beats>(n, p)), feed(f) {}
  std::shared_ptr<Beats> beats;
  const bool feed;  // the service manager asked for the watchdog
  std::atomic<Clock::rep> lastSent{0};
  std::vector<std::unique_ptr<asio::steady_timer>> timers;  // one per worker, used on it only
};

namespace {

// One worker's heartbeat: every period it marks itself alive and, when
// feeding the manager, once ready (the manager hears of the watchdog after
// READY=1, as before the heartbeats ran from the start), every worker has
// marked itself within two periods and nobody fed the watchdog in the last
// period, feeds it.
asio::awaitable<void> heartbeat(std::shared_ptr<Watchdog::State> st, std::size_t i) {
  asio::steady_timer& timer = *st->timers[i];
  Beats& beats = *st->beats;
  while (!beats.stopped.load()) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    beats.beats[i].store(now);
    Clock::rep last = st->lastSent.load();
    if (st->feed && readyNow.load() && beats.allAlive(now) && now - last >= beats.period.count() &&
        st->lastSent.compare_exchange_strong(last, now))
      send("WATCHDOG=1");
    timer.expires_after(beats.period);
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
  const bool feed = sd_watchdog_enabled(0, &usec) > 0 && usec != 0;
  if (!feed) usec = static_cast<std::uint64_t>(std::chrono::microseconds(kDefaultWatchdogTimeout).count());
  const std::chrono::microseconds micros = watchdogPeriod(usec);
  if (usec / 4 < static_cast<std::uint64_t>(micros.count()))
    ostrel::log::warnf("watchdog time-out of {} us is below {} ms: fed every {} ms\n", usec,
                       4 * kMinWatchdogPeriod.count(), kMinWatchdogPeriod.count());
  start(workers, micros, feed);
}

Watchdog::Watchdog(ostrel::WorkerPool& workers, std::chrono::microseconds period) {
  start(workers, period, false);
}

void Watchdog::start(ostrel::WorkerPool& workers, std::chrono::microseconds micros, bool feed) {
  const auto period = std::chrono::duration_cast<Clock::duration>(micros);
  state_ = std::make_shared<State>(workers.size(), period, feed);
  state_->lastSent.store(Clock::now().time_since_epoch().count() - period.count());
  for (std::size_t i = 0; i < workers.size(); ++i)
    state_->timers.push_back(std::make_unique<asio::steady_timer>(workers.at(i)));
  for (std::size_t i = 0; i < workers.size(); ++i)
    asio::co_spawn(workers.at(i), heartbeat(state_, i), asio::detached);
}

bool Watchdog::enabled() const {
  return state_->feed;
}

std::function<bool()> Watchdog::healthCheck() const {
  return [beats = state_->beats] { return beats->allAlive(Clock::now().time_since_epoch().count()); };
}

Watchdog::~Watchdog() {
  state_->beats->stopped.store(true);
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
