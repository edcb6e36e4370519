// The listener task's life over loopback (it registers, serves, and ends
// when the registry closes its listener), and the live-connection counter
// behind "Number of client connections reaches %d".
#include "ostrel-server/ports/listener.h"

#include <chrono>
#include <future>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel-server/core/conn_counter.h"
#include "ostrel-server/core/registry.h"
#include "ostrel-server/core/server.h"
#include "ostrel/base/log.h"
#include "ostrel/config/config.h"
#include "tests/unit/ostrel-server/ports/server_with_ports.h"
#include "tests/unit/ostrel-server/server_fixture.h"

namespace {

TEST(ConnCounter, LogsEachHundredOnceAndNeverAgainOnTheWayBack) {
  ConnCounter c;
  std::vector<std::int64_t> logged;
  auto up = [&](int n) {
    for (int i = 0; i < n; ++i)
      if (std::int64_t r = c.increment()) logged.push_back(r);
  };
  up(99);
  EXPECT_TRUE(logged.empty());
  up(1);  // the 100th
  EXPECT_EQ(logged, (std::vector<std::int64_t>{100}));
  up(1);  // the 101st writes nothing
  EXPECT_EQ(logged.size(), 1u);
  for (int i = 0; i < 51; ++i) c.decrement();
  up(51);  // back at 101: 100 is not logged again
  EXPECT_EQ(logged.size(), 1u);
  up(99);  // the 200th
  EXPECT_EQ(logged, (std::vector<std::int64_t>{100, 200}));
  EXPECT_EQ(c.count(), 200);
}

// Concurrent handlers coming and going: every threshold is reported exactly once.
TEST(ConnCounter, ThresholdsOnceUnderConcurrency) {
  ConnCounter c;
  std::mutex mu;
  std::map<std::int64_t, int> reports;
  auto note = [&](std::int64_t r) {
    if (r == 0) return;
    std::lock_guard lock(mu);
    ++reports[r];
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {  // net one more live handler per round
        note(c.increment());
        c.decrement();
        note(c.increment());
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.count(), 8000);
  ASSERT_EQ(reports.size(), 80u);  // 100, 200, ..., 8000
  for (const auto& [threshold, times] : reports) {
    EXPECT_EQ(threshold % 100, 0);
    EXPECT_EQ(times, 1) << threshold;
  }
}

TEST(Listener, RegistersServesAndEndsWhenItsPortIsRemoved) {
  ServerWithPorts server(ServerSettings{}, 2, withMethod("aes-256-cfb"));
  const std::string port =
      openOnFreePort([&](const std::string& p) { return server.controller.open(p, "pw").get().has_value(); });
  ASSERT_FALSE(port.empty());
  std::optional<PortListener> entry = server.passwdManager.get(port);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->password, "pw");
  EXPECT_EQ(server.passwdManager.getTrafficStats().at(port), 0);

  asio::io_context client;
  const ostrel::tcp::endpoint at(asio::ip::address_v4::loopback(), entry->listener->local_endpoint().port());
  ostrel::tcp::socket leaving(client), staying(client);
  leaving.connect(at);
  staying.connect(at);
  ASSERT_TRUE(eventually([&] { return server.connCounter.count() == 2; }));
  leaving.close();
  ASSERT_TRUE(eventually([&] { return server.connCounter.count() == 1; }));

  // The listener task holds the listener until it ends.
  EXPECT_GT(entry->listener.use_count(), 1);
  server.controller.remove(port).get();
  EXPECT_FALSE(server.passwdManager.get(port));
  EXPECT_TRUE(eventually([&] { return entry->listener.use_count() == 1; }));

  // The accepted connection still waits for its header; the port is closed.
  EXPECT_EQ(server.connCounter.count(), 1);
  ostrel::tcp::socket late(client);
  std::error_code ec;
  late.connect(at, ec);
  EXPECT_TRUE(ec);
  staying.close();
  EXPECT_TRUE(eventually([&] { return server.connCounter.count() == 0; }));
}

// An empty backlog is the normal state of a listener between clients: it
// waits for the next one, which is no failure ("accept error" in the debug
// log, and a pause of the back-off before the next accept).
TEST(Listener, AnEmptyBacklogIsWaitedForNotFailed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int old = ostrel::logdetail::setSinkFd(ostrel::logdetail::Sink::Debug, fds[1]);
  {
    ServerSettings settings{};
    settings.debug.on = true;
    ServerWithPorts server(std::move(settings), 2, withMethod("aes-256-cfb"));
    const std::string port = openOnFreePort(
        [&](const std::string& p) { return server.controller.open(p, "pw").get().has_value(); });
    ASSERT_FALSE(port.empty());
    std::optional<PortListener> entry = server.passwdManager.get(port);
    ASSERT_TRUE(entry);
    asio::io_context client;
    const ostrel::tcp::endpoint at(asio::ip::address_v4::loopback(),
                                   entry->listener->local_endpoint().port());
    for (int i = 0; i < 3; ++i) {
      ostrel::tcp::socket s(client);
      s.connect(at);
      ASSERT_TRUE(eventually([&] { return server.connCounter.count() == 1; }));
      s.close();
      ASSERT_TRUE(eventually([&] { return server.connCounter.count() == 0; }));
    }
    server.controller.remove(port).get();
  }
  ostrel::logdetail::setSinkFd(ostrel::logdetail::Sink::Debug, old);
  ::close(fds[1]);
  std::string log;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_NE(log.find("new client"), std::string::npos) << log;
  // The one accept error the debug log has is the listener closed at the end.
  EXPECT_EQ(log.find("accept error: accept"), std::string::npos) << log;
}

}  // namespace
