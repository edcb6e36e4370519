// The deadline watchdog of a socket: deadlines are stored time points, and
// one timer sleeps until the earliest of them. When it wakes and finds a
// deadline passed, it emits a terminal cancellation on that deadline's
// signal, so that only the operation bound to that signal fails; a deadline
// that moved on meanwhile is slept for again. Renewing a deadline that lies
// no earlier than the timer's wake is one store: no timer is re-armed per
// read. Streams (net.h) watch a read and a write deadline, associations
// (associations.h) one.
//
// Threading: touched only on its io_context (checked in debug builds,
// affinity.h). Ownership: held by shared_ptr,
// shared with the timer's pending wait, so a wake after the owner is gone
// finds the watchdog alive; the owner calls stop() when it closes or dies,
// after which the signals are never touched again.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include <asio/basic_waitable_timer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/io_context.hpp>

#include "ostrel/base/affinity.h"

namespace ostrel {

using Clock = std::chrono::steady_clock;

// Now plus d, or Clock::time_point::max() (no deadline in any practical
// sense) when that does not fit; d is not negative.
inline Clock::time_point nowPlus(std::chrono::nanoseconds d) {
  const Clock::time_point now = Clock::now();
  return d > Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

template <std::size_t N>
class Watchdog {
 public:
  // A timer bound to the io_context itself rather than a polymorphic
  // executor: smaller, and so is each of its waits.
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;
  using Signals = std::array<asio::cancellation_signal*, N>;

  // signals[i] is emitted when deadline i passes; each must stay valid until stop().
  Watchdog(const asio::io_context::executor_type& ex, Signals signals) : timer_(ex), signals_(signals) {}

  // Sets deadline i (Clock::time_point::max(): none). After stop(), only stores.
  static void set(const std::shared_ptr<Watchdog>& self, std::size_t i, Clock::time_point t) {
    OSTREL_ASSERT_ON_CONTEXT(self->timer_.get_executor(), "Watchdog");
    self->at_[i] = t;
    if (self->stopped_ || t == Clock::time_point::max()) return;
    // The common case: the sleeping timer will find the moved deadline.
    if (self->waiting_ && t >= self->armedAt_) return;
    arm(self, t);
  }

  Clock::time_point deadline(std::size_t i) const { return at_[i]; }
  // Whether the watchdog has cancelled lane i's operation since clearFired(i):
  // an operation_aborted then means a passed deadline, not a close.
  bool fired(std::size_t i) const { return fired_[i]; }
  void clearFired(std::size_t i) { fired_[i] = false; }

  // Cancels the pending wait; nothing is emitted any more. Also where its
  // context is stopped, by the thread that tears it down.
  void stop() {
    OSTREL_ASSERT_ON_CONTEXT_OR_STOPPED(timer_.get_executor(), "Watchdog");
    stopped_ = true;
    waiting_ = false;
    ++generation_;
    timer_.cancel();
  }

 private:
  static void arm(const std::shared_ptr<Watchdog>& self, Clock::time_point t) {
    self->armedAt_ = t;
    self->waiting_ = true;
    const std::uint32_t gen = ++self->generation_;
    self->timer_.expires_at(t);  // cancels an older wait, which is then stale
    self->timer_.async_wait([self, gen](std::error_code ec) { wake(self, gen, ec); });
  }

  // Every wait carries the generation it was started with; a wake of an older
  // one (superseded by an earlier deadline, or by stop) does nothing.
  static void wake(const std::shared_ptr<Watchdog>& self, std::uint32_t gen, std::error_code ec) {
    if (gen != self->generation_) return;
    self->waiting_ = false;
    if (ec || self->stopped_) return;
    // A passed deadline fails its pending operation, if any: a later one sees
    // the passed deadline itself. Cleared deadlines (max) are not slept for
    // until a new one is set.
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (std::size_t i = 0; i < N; ++i) {
      if (self->at_[i] == Clock::time_point::max()) continue;
      if (now < self->at_[i]) {
        next = std::min(next, self->at_[i]);
      } else {
        self->fired_[i] = true;
        self->signals_[i]->emit(asio::cancellation_type::terminal);
      }
    }
    if (next != Clock::time_point::max()) arm(self, next);
  }

  Timer timer_;
  Signals signals_;
  std::array<Clock::time_point, N> at_ = filled(Clock::time_point::max());
  std::array<bool, N> fired_{};
  Clock::time_point armedAt_{};  // expiry of the pending wait
  std::uint32_t generation_ = 0;
  bool waiting_ = false;  // a wait of the current generation is pending
  bool stopped_ = false;

  static constexpr std::array<Clock::time_point, N> filled(Clock::time_point t) {
    std::array<Clock::time_point, N> a;
    a.fill(t);
    return a;
  }
};

}  // namespace ostrel
