// The size of a port's groups of sockets under the descriptor budget.
#include "ostrel-server/core/fd_limit.h"

#include <gtest/gtest.h>

namespace {

// The size is what is left of the budget, shared among the sides and the ports still to open, and
// kept between 1 and the number of workers.
TEST(PortGroupSizeTest, PerWorkerWhileTheyFitFewerBeyondOneAtTheLeast) {
  struct Case {
    const char* what;
    std::size_t budget, inUse, sides, alsoComing, workers, size;
  };
  // With 999 more ports coming, 5000 / (1 * 1000) gives 5. With 6999 more the division gives 0,
  // raised to 1. Use above the budget also gives 1, so the unsigned subtraction must not wrap.
  const Case cases[] = {
      {"room for every worker", 5000, 0, 1, 0, 15, 15},
      {"room for every worker, both sides", 5000, 4000, 2, 0, 15, 15},
      {"what is left", 5000, 4990, 1, 0, 15, 10},
      {"what is left, shared by the sides", 5000, 4990, 2, 0, 15, 5},
      {"nothing left", 5000, 5000, 1, 0, 15, 1},
      {"over the budget", 5000, 9000, 2, 0, 15, 1},
      {"start-up's ports share alike", 5000, 0, 1, 999, 15, 5},
      {"start-up, 7,000 ports", 5000, 0, 1, 6999, 15, 1},
      {"start-up, 7,000 ports with datagrams", 5000, 0, 2, 6999, 15, 1},
      {"a few ports under a large limit", 262144, 0, 2, 9, 15, 15},
      {"one worker", 5000, 0, 1, 0, 1, 1},
      {"no budget at all", 0, 0, 1, 0, 4, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(portGroupSize(c.budget, c.inUse, c.sides, c.alsoComing, c.workers), c.size) << c.what;
}

}  // namespace
