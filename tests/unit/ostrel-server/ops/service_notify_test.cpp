#include "ostrel-server/ops/service_notify.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(watchdogPeriod, AQuarterOfTheTimeOutWithinItsBounds) {
  struct Case {
    std::uint64_t usec;
    std::chrono::microseconds period;
  };
  const Case cases[] = {
      {1, 50ms},  // a quarter rounds to 0: the workers would spin
      {3, 50ms},
      {4, 50ms},
      {199'999, 50ms},
      {200'000, 50ms},
      {400'000, 100ms},
      {30'000'000, 7500ms},
      {240'000'000, 1min},
      {3'600'000'000, 1min},
      {std::numeric_limits<std::uint64_t>::max(), 1min},
  };
  for (const Case& c : cases) EXPECT_EQ(service::watchdogPeriod(c.usec), c.period) << c.usec;
}
