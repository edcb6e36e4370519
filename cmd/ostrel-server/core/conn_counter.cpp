#include "ostrel-server/core/conn_counter.h"

std::int64_t ConnCounter::increment() {
  std::lock_guard lock(mu_);
  ++connCnt_;
  if (connCnt_ < nextLogConnCnt_) return 0;
  const std::int64_t reached = nextLogConnCnt_;
  nextLogConnCnt_ += kLogCntDelta;
  return reached;
}

void ConnCounter::decrement() {
  std::lock_guard lock(mu_);
  --connCnt_;
}

std::int64_t ConnCounter::count() const {
  std::lock_guard lock(mu_);
  return connCnt_;
}
