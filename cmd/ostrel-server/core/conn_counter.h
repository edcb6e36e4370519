// The live connection counter of the stream handlers, over all ports.
#pragma once

#include <cstdint>
#include <mutex>

// Live client handlers over all ports, and the next count worth a log line.
// The increment, the comparison and the raise of the threshold are one step.
class ConnCounter {
 public:
  static constexpr std::int64_t kLogCntDelta = 100;

  // Counts one more handler. Returns the threshold just reached (to be logged)
  // or 0. The threshold only rises: falling back and reaching it again gives 0.
  std::int64_t increment();
  void decrement();
  std::int64_t count() const;

 private:
  mutable std::mutex mu_;
  std::int64_t connCnt_ = 0;
  std::int64_t nextLogConnCnt_ = kLogCntDelta;
};
