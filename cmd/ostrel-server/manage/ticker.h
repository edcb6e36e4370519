// A periodic ticker that, like a one-slot channel of ticks, keeps at most one
// tick that came while its reader was busy and drops the others: missed ticks
// are not made up.
#pragma once

#include <chrono>

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick comes one period after start.
  Ticker(Clock::time_point start, Clock::duration period) : due_(start + period), period_(period) {}

  // The moment a reader that waits from `now` on gets its next tick: the
  // next tick time when it lies ahead, else `now` (one passed tick was kept
  // for it; every later tick up to `now` is dropped).
  Clock::time_point take(Clock::time_point now) {
    if (due_ > now) {
      const Clock::time_point at = due_;
      due_ += period_;
      return at;
    }
    due_ += ((now - due_) / period_ + 1) * period_;  // the first tick after now
    return now;
  }

 private:
  Clock::time_point due_;
  Clock::duration period_;
};
