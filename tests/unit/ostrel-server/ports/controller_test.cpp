// The port controller: opening reports a bind failure instead of ending the
// process, re-keying waits for the old listener's close before it binds the
// port again, and updates of one port are applied one after another.
#include "ostrel-server/ports/controller.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel-server/core/port_claim.h"
#include "ostrel-server/core/registry.h"
#include "ostrel-server/core/server.h"
#include "ostrel/config/config.h"
#include "tests/unit/ostrel-server/ports/server_with_ports.h"
#include "tests/unit/ostrel-server/server_fixture.h"

namespace {

using ostrel::tcp;

// The inodes of this process's sockets.
std::set<std::string> ownSocketInodes() {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The kernel's count of this process's sockets listening on the port, both
// families (another test process may listen on the same number meanwhile:
// SO_REUSEPORT lets it). Counted by inode: a table read while it changes
// can show a socket twice.
int listeningSockets(const std::string& port) {
  const unsigned number = static_cast<unsigned>(std::stoi(port));
  const std::set<std::string> own = ownSocketInodes();
  std::set<std::string> seen;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == number && own.contains(inode))
        seen.insert(inode);
    }
  }
  return static_cast<int>(seen.size());
}

// Every listener of the port's group, the registered one first.
std::vector<std::shared_ptr<tcp::acceptor>> groupOf(const PortListener& entry) {
  std::vector<std::shared_ptr<tcp::acceptor>> all{entry.listener};
  all.insert(all.end(), entry.others.begin(), entry.others.end());
  return all;
}

class ControllerTest : public ::testing::Test {
 protected:
  // Opens a port on a number of its own, drawn at random: the controller
  // reports a number that is taken, and another is drawn.
  std::string openNumbered(const std::string& password) {
    std::string port = openOnFreePort(
        [&](const std::string& p) { return server_.controller.open(p, password).get().has_value(); });
    if (port.empty()) ADD_FAILURE() << "no free port";
    return port;
  }
  std::shared_ptr<tcp::acceptor> listenerOf(const std::string& port) {
    auto entry = server_.passwdManager.get(port);
    return entry ? entry->listener : nullptr;
  }
  bool accepts(const std::string& port) {
    asio::io_context ctx;
    tcp::socket s(ctx);
    std::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(port))),
              ec);
    return !ec;
  }

  ServerWithPorts server_{ServerSettings{}, 2, withMethod("aes-256-cfb")};
};

TEST_F(ControllerTest, BindFailuresAreReportedAndLeaveNoEntry) {
  const std::string port = openNumbered("pw");
  ASSERT_FALSE(port.empty());
  for (const std::string& bad : {std::string("-1"), std::string("70000"), std::string("x")}) {
    auto opened = server_.controller.open(bad, "pw").get();
    EXPECT_FALSE(opened) << bad;
    EXPECT_FALSE(server_.passwdManager.get(bad)) << bad;
  }
  // A second listener on a port in use: reported, and the first is untouched.
  tcp::acceptor& held = *listenerOf(port);
  asio::io_context ctx;
  tcp::acceptor other(ctx, tcp::endpoint(asio::ip::address_v6::any(), 0));
  const std::string taken = std::to_string(other.local_endpoint().port());
  other.listen();
  auto inUse = server_.controller.updatePortPasswd(taken, "pw").get();
  ASSERT_FALSE(inUse);
  EXPECT_NE(inUse.error().message().find("bind"), std::string::npos) << inUse.error().message();
  EXPECT_FALSE(server_.passwdManager.get(taken));
  EXPECT_TRUE(held.is_open());
}

TEST_F(ControllerTest, RekeyClosesTheOldListenerFirstAndResetsTheTotal) {
  const std::string port = openNumbered("old");
  ASSERT_FALSE(port.empty());
  auto oldListener = listenerOf(port);
  server_.passwdManager.addTraffic(port, 42);

  // The same password changes nothing.
  ASSERT_TRUE(server_.controller.updatePortPasswd(port, "old").get());
  EXPECT_EQ(listenerOf(port), oldListener);
  EXPECT_EQ(server_.passwdManager.getTrafficStats().at(port), 42);

  // A new one: the old listener is closed, a new one listens on the number.
  ASSERT_TRUE(server_.controller.updatePortPasswd(port, "new").get());
  EXPECT_FALSE(oldListener->is_open());
  ASSERT_NE(listenerOf(port), oldListener);
  EXPECT_EQ(server_.passwdManager.get(port)->password, "new");
  EXPECT_EQ(server_.passwdManager.getTrafficStats().at(port), 0);
  EXPECT_TRUE(accepts(port));
}

// A port listens once per worker. A re-key closes every listener of the old
// group before the port is bound again (with SO_REUSEPORT a leftover one
// would not make the new bind fail: it would take a share of the new
// connections, under the old key), and a removal leaves none.
TEST_F(ControllerTest, ListenersOpenAndCloseAsOneGroup) {
  const std::string port = openNumbered("old");
  ASSERT_FALSE(port.empty());
  const auto old = groupOf(*server_.passwdManager.get(port));
  ASSERT_EQ(old.size(), server_.workers.size());
  EXPECT_EQ(listeningSockets(port), static_cast<int>(server_.workers.size()));

  ASSERT_TRUE(server_.controller.updatePortPasswd(port, "new").get());
  for (const auto& ln : old) EXPECT_FALSE(ln->is_open());
  const auto renewed = groupOf(*server_.passwdManager.get(port));
  EXPECT_EQ(renewed.size(), server_.workers.size());
  EXPECT_EQ(listeningSockets(port), static_cast<int>(server_.workers.size()));
  EXPECT_TRUE(accepts(port));

  server_.controller.remove(port).get();
  for (const auto& ln : renewed) EXPECT_FALSE(ln->is_open());
  EXPECT_EQ(listeningSockets(port), 0);
  EXPECT_FALSE(accepts(port));
}

// The port opens whole or not at all: when a later listener of the group
// cannot be made (here: no descriptor left after the first), the ones made
// before it are closed, the failure is reported and nothing is registered.
TEST_F(ControllerTest, ABindFailureOfOneListenerFailsTheWholePort) {
  // The workers' reactors are made at their first socket: before the limit.
  // The port opened for that is a free number (the controller said so), and
  // the one the rest of the test opens again once it is closed.
  const std::string warm = openNumbered("pw");
  ASSERT_FALSE(warm.empty());
  server_.controller.remove(warm).get();
  const std::string port = warm;

  struct Limit {
    rlimit before{};
    Limit() { getrlimit(RLIMIT_NOFILE, &before); }
    ~Limit() { setrlimit(RLIMIT_NOFILE, &before); }
  };
  ostrel::Result<void> opened;
  {
    Limit limit;
    // The limit bounds descriptor numbers: room for the two lowest free
    // ones only, the port's claim's and the probe's, then the claim's and
    // the first listener's.
    const int lowestFree = ::dup(0), nextFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ASSERT_GT(nextFree, lowestFree);
    ::close(lowestFree);
    ::close(nextFree);
    rlimit tight = limit.before;
    tight.rlim_cur = static_cast<rlim_t>(nextFree) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    opened = server_.controller.open(port, "pw").get();
  }

  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().isFdExhaustion()) << opened.error().message();
  EXPECT_FALSE(server_.passwdManager.get(port));
  EXPECT_EQ(listeningSockets(port), 0);
  // With descriptors again the port opens whole.
  ASSERT_TRUE(server_.controller.open(port, "pw").get());
  EXPECT_EQ(listeningSockets(port), static_cast<int>(server_.workers.size()));
  server_.controller.remove(port).get();
  EXPECT_EQ(listeningSockets(port), 0);
}

// A port that another server of this user is opening at this moment (it
// holds the port's claim) is refused as a port taken, nothing registered
// and nothing bound; on the datagram side (-u) only that side fails.
TEST(ControllerClaimTest, APortClaimedElsewhereIsRefused) {
  struct Case {
    const char* proto;
    bool streamOpens;
  };
  for (const Case c : {Case{"tcp", false}, Case{"udp", true}}) {
    ServerSettings settings;
    settings.udp = true;
    ServerWithPorts server{settings, 2, withMethod("aes-256-cfb")};
    std::optional<PortClaim> elsewhere;
    std::string port = openOnFreePort([&](const std::string& p) {
      ostrel::Result<PortClaim> claim = PortClaim::take(c.proto, static_cast<std::uint16_t>(std::stoi(p)));
      if (!claim || !claim->held()) return false;
      elsewhere.emplace(std::move(*claim));
      return true;
    });
    ASSERT_FALSE(port.empty());
    std::promise<PortController::Update> done;
    server.controller.updatePortPasswd(port, "pw", [&](PortController::Update u) { done.set_value(u); });
    PortController::Update update = done.get_future().get();
    const ostrel::Result<void>& refused = c.streamOpens ? update.datagram : update.stream;
    ASSERT_FALSE(refused) << c.proto;
    EXPECT_EQ(refused.error().code(), std::errc::address_in_use) << c.proto;
    EXPECT_EQ(update.stream.has_value(), c.streamOpens) << c.proto;
    EXPECT_EQ(server.passwdManager.get(port).has_value(), c.streamOpens) << c.proto;
    EXPECT_EQ(listeningSockets(port), c.streamOpens ? 2 : 0) << c.proto;
    // Once the claim is let go, the port opens whole.
    elsewhere.reset();
    server.controller.remove(port).get();
    std::promise<PortController::Update> again;
    server.controller.updatePortPasswd(port, "pw", [&](PortController::Update u) { again.set_value(u); });
    update = again.get_future().get();
    EXPECT_TRUE(update.stream && update.datagram) << c.proto;
    EXPECT_EQ(listeningSockets(port), 2) << c.proto;
    server.controller.remove(port).get();
  }
}

// Updates queued back to back, from several threads at once, are applied one
// after another: every one succeeds (no second bind on the port while a
// listener holds it) and the last queued password is the one that stays.
TEST_F(ControllerTest, BackToBackUpdatesOfOnePortLeaveOneListener) {
  const std::string port = openNumbered("p0");
  ASSERT_FALSE(port.empty());
  std::vector<std::future<ostrel::Result<void>>> updates;
  for (int i = 1; i <= 20; ++i)
    updates.push_back(server_.controller.updatePortPasswd(port, "p" + std::to_string(i)));
  for (auto& u : updates) EXPECT_TRUE(u.get());
  EXPECT_EQ(server_.passwdManager.get(port)->password, "p20");
  EXPECT_TRUE(accepts(port));

  server_.controller.remove(port).get();
  EXPECT_FALSE(server_.passwdManager.get(port));
  EXPECT_FALSE(accepts(port));
  // Removing it again, or a port never opened, changes nothing.
  server_.controller.remove(port).get();
  server_.controller.remove("1").get();
  EXPECT_TRUE(eventually([&] { return server_.passwdManager.getTrafficStats().empty(); }));
}

}  // namespace

namespace {

// A listener of another owner, on a port of the kernel's choosing: the port
// cannot be bound while it lives.
struct Blocker {
  asio::io_context ctx;
  std::unique_ptr<tcp::acceptor> ln =
      std::make_unique<tcp::acceptor>(ctx, tcp::endpoint(asio::ip::address_v6::any(), 0));
  std::string port = std::to_string(ln->local_endpoint().port());
  Blocker() { ln->listen(); }
  void release() { ln.reset(); }
};

}  // namespace

// A reload's port that is taken is tried again until it opens, and is
// served as failed meanwhile; every change of the ports calls back.
TEST_F(ControllerTest, AReloadsPortThatCannotBeBoundIsTriedAgainUntilItOpens) {
  std::atomic<int> changes{0};
  server_.controller.onChange([&] { ++changes; });
  server_.controller.setRetryInterval(std::chrono::milliseconds(20));
  Blocker held;
  EXPECT_FALSE(server_.controller.updatePortPasswdOrRetry(held.port, "pw").get());
  EXPECT_EQ(server_.controller.failedPorts(), std::vector<std::string>{held.port});
  server_.controller.flush();
  EXPECT_EQ(changes.load(), 1);
  bool served = false;
  for (const auto& f : server_.metrics.collect(server_.udpTables))
    if (f.name == "ostrel_ports_failed")
      for (const auto& m : f.metric)
        served = served || (m.label.at(0).value == held.port && m.gauge.value == 1);
  EXPECT_TRUE(served);

  held.release();
  ASSERT_TRUE(eventually([&] { return server_.passwdManager.get(held.port).has_value(); }));
  EXPECT_TRUE(server_.controller.failedPorts().empty());
  EXPECT_TRUE(accepts(held.port));
  server_.controller.flush();
  EXPECT_GE(changes.load(), 2);
  for (const auto& f : server_.metrics.collect(server_.udpTables)) EXPECT_NE(f.name, "ostrel_ports_failed");
}

// A removal, or another update, of a port tried again ends the attempts.
TEST_F(ControllerTest, ARemovalOrAnUpdateOfAFailedPortEndsItsRetries) {
  server_.controller.setRetryInterval(std::chrono::milliseconds(20));
  Blocker removed, updated, witness;
  EXPECT_FALSE(server_.controller.updatePortPasswdOrRetry(removed.port, "pw").get());
  EXPECT_FALSE(server_.controller.updatePortPasswdOrRetry(updated.port, "pw").get());
  server_.controller.remove(removed.port).get();
  // The manager's update is not tried again: it reports its failure.
  EXPECT_FALSE(server_.controller.updatePortPasswd(updated.port, "pw2").get());
  EXPECT_TRUE(server_.controller.failedPorts().empty());
  removed.release();
  updated.release();
  // A third port's retry opening shows that attempts have run since.
  EXPECT_FALSE(server_.controller.updatePortPasswdOrRetry(witness.port, "pw").get());
  witness.release();
  ASSERT_TRUE(eventually([&] { return server_.passwdManager.get(witness.port).has_value(); }));
  EXPECT_FALSE(server_.passwdManager.get(removed.port));
  EXPECT_FALSE(server_.passwdManager.get(updated.port));
}
