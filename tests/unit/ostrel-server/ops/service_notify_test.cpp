#include "ostrel-server/ops/service_notify.h"

#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "ostrel/net/workers.h"
#include "tests/unit/ostrel-server/server_fixture.h"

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

TEST(statusText, NamesThePortsTriedAgainUpToFive) {
  struct Case {
    std::size_t open;
    std::vector<std::string> failed;
    std::string text;
  };
  const Case cases[] = {
      {1, {}, "1 port open"},
      {0, {}, "0 ports open"},
      {4, {"8390"}, "4 ports open, port 8390 not open (retrying)"},
      {2, {"8390", "8391"}, "2 ports open, ports 8390, 8391 not open (retrying)"},
      {0, {"1", "2", "3", "4", "5"}, "0 ports open, ports 1, 2, 3, 4, 5 not open (retrying)"},
      {3,
       {"1", "2", "3", "4", "5", "6", "7"},
       "3 ports open, ports 1, 2, 3, 4, 5 and 2 more not open (retrying)"},
  };
  for (const Case& c : cases) EXPECT_EQ(service::statusText(c.open, c.failed), c.text) << c.text;
}

// A worker whose loop stops turning (here: a job that blocks it) makes the
// health check fail within two heartbeat periods; it holds again once the
// loop turns, and never after the watchdog is gone.
TEST(Watchdog, HealthFailsWhileAWorkerIsStalled) {
  ostrel::WorkerPool workers(2);
  workers.start();
  std::function<bool()> healthy;
  {
    service::Watchdog watchdog(workers, 20ms);
    EXPECT_FALSE(watchdog.enabled());
    healthy = watchdog.healthCheck();
    EXPECT_TRUE(healthy());
    std::promise<void> release;
    std::promise<void> running;
    asio::post(workers.at(1), [&] {
      running.set_value();
      release.get_future().wait();
    });
    running.get_future().wait();
    EXPECT_TRUE(eventually([&] { return !healthy(); }));
    release.set_value();
    EXPECT_TRUE(eventually([&] { return healthy(); }));
  }
  EXPECT_FALSE(healthy());
  workers.stop();
}
