// How much one pump may move in one turn before it lets the other ready
// handlers of its thread run.
//
// A worker runs its ready handlers one after the other, and learns of newly
// readable sockets only between them (the reactor's poll is one of the
// queued handlers). A pump whose source has data queued reads on without
// waiting, so its turn is what a small request on another connection of the
// same worker waits behind, once for each of its relay's hops. A turn ends
// once it has moved kTurnBytes or run kTurnTime, whichever comes first; the
// pump then posts itself behind what is ready (see runTurns) and goes on
// with no wait, so a lone stream loses only that post and a poll that finds
// nothing. The byte bound alone decides on a fast core (eight 32 KiB reads),
// the time on a slow or shared one.
#pragma once

#include <chrono>
#include <cstddef>

namespace ostrel {

class TurnBudget {
 public:
  static constexpr std::size_t kTurnBytes = 256 * 1024;
  static constexpr std::chrono::microseconds kTurnTime{100};

  TurnBudget() : start_(std::chrono::steady_clock::now()) {}

  // n bytes moved; true once the turn has used its budget.
  bool spend(std::size_t n) {
    bytes_ += n;
    return bytes_ >= kTurnBytes || std::chrono::steady_clock::now() - start_ >= kTurnTime;
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::size_t bytes_ = 0;
};

}  // namespace ostrel
