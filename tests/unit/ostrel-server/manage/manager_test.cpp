// The manager: the report ticker, the subscriber set, and a manager on
// loopback with a short report period (replies, bounces, split reports).
#include <algorithm>
#include <future>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrel-server/core/server.h"
#include "ostrel-server/manage/manager.h"
#include "ostrel-server/manage/subscribers.h"
#include "ostrel-server/manage/ticker.h"
#include "ostrel/protocol/manager_protocol.h"
#include "tests/unit/ostrel-server/ports/server_with_ports.h"
#include "tests/unit/ostrel-server/server_fixture.h"

using namespace std::chrono_literals;

TEST(Ticker, KeepsOneMissedTickAndDropsTheRest) {
  const Ticker::Clock::time_point t0{};
  Ticker ticker(t0, 10s);
  EXPECT_EQ(ticker.take(t0), t0 + 10s);        // first tick one period after the start
  EXPECT_EQ(ticker.take(t0 + 10s), t0 + 20s);  // a quick cycle: the next one on time
  // A cycle that ran from 20 s to 35 s: the tick of 30 s waited, it comes at once...
  EXPECT_EQ(ticker.take(t0 + 35s), t0 + 35s);
  // ...and the next one is on the grid again, not made up.
  EXPECT_EQ(ticker.take(t0 + 35s), t0 + 40s);
  // A cycle from 40 s to 95 s: one tick (of 50 s) kept, 60..90 dropped.
  EXPECT_EQ(ticker.take(t0 + 95s), t0 + 95s);
  EXPECT_EQ(ticker.take(t0 + 96s), t0 + 100s);
  // Exactly on a tick: it is due at once, the next one a period later.
  EXPECT_EQ(ticker.take(t0 + 110s), t0 + 110s);
  EXPECT_EQ(ticker.take(t0 + 110s), t0 + 120s);
}

TEST(SubscriberSet, OneEntryPerAddressAndTheOldestPingMakesRoom) {
  using ostrel::udp;
  const auto at = [](std::uint16_t port) { return udp::endpoint(asio::ip::make_address("127.0.0.1"), port); };
  SubscriberSet set;
  EXPECT_EQ(set.add(at(1)), SubscriberSet::Added::New);
  EXPECT_EQ(set.add(at(1)), SubscriberSet::Added::Known);
  // The same address seen through a dual-stack socket is the same subscriber.
  EXPECT_EQ(set.add(udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 1)),
            SubscriberSet::Added::Known);
  EXPECT_EQ(set.size(), 1u);

  for (std::uint16_t p = 2; p <= SubscriberSet::kMaxSubscribers; ++p)
    ASSERT_EQ(set.add(at(p)), SubscriberSet::Added::New);
  EXPECT_EQ(set.size(), SubscriberSet::kMaxSubscribers);
  EXPECT_EQ(set.add(at(1)), SubscriberSet::Added::Known);  // 1 pinged again: now 2 is the oldest
  udp::endpoint replaced;
  EXPECT_EQ(set.add(at(5000), &replaced), SubscriberSet::Added::Replaced);
  EXPECT_EQ(replaced, at(2));
  EXPECT_EQ(set.add(at(5001), &replaced), SubscriberSet::Added::Replaced);
  EXPECT_EQ(replaced, at(3));
  EXPECT_EQ(set.size(), SubscriberSet::kMaxSubscribers);
  const std::vector<udp::endpoint> now = set.list();
  for (std::uint16_t p : {1, 4, 5000, 5001})
    EXPECT_NE(std::find(now.begin(), now.end(), at(p)), now.end()) << p;
  for (std::uint16_t p : {2, 3}) EXPECT_EQ(std::find(now.begin(), now.end(), at(p)), now.end()) << p;

  EXPECT_TRUE(set.remove(at(7)));
  EXPECT_FALSE(set.remove(at(7)));
  EXPECT_EQ(set.add(at(6000)), SubscriberSet::Added::New);  // room again: nobody leaves
  EXPECT_EQ(set.size(), SubscriberSet::kMaxSubscribers);
}

TEST(SubscriberSet, RestoredSubscribersCountAsPingedBeforeTheOnesHere) {
  using ostrel::udp;
  const auto at = [](std::uint16_t port) { return udp::endpoint(asio::ip::make_address("127.0.0.1"), port); };
  SubscriberSet set;
  set.add(at(1));
  // Handed over latest first; 1 pinged here already.
  EXPECT_EQ(set.restore({at(2), at(1), at(3)}), 2u);
  EXPECT_EQ(set.list(), (std::vector<udp::endpoint>{at(1), at(2), at(3)}));
  // The oldest of them makes room first.
  for (std::uint16_t p = 4; set.size() < SubscriberSet::kMaxSubscribers; ++p) set.add(at(p));
  udp::endpoint replaced;
  EXPECT_EQ(set.add(at(60000), &replaced), SubscriberSet::Added::Replaced);
  EXPECT_EQ(replaced, at(3));
  // A full set takes none.
  EXPECT_EQ(set.restore({at(60001)}), 0u);
  EXPECT_EQ(set.size(), SubscriberSet::kMaxSubscribers);
}

namespace {

using ostrel::udp;
using namespace ostrel::manager;

// A manager's peer on loopback: a plain datagram socket of its own port.
class Peer {
 public:
  Peer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view datagram, const udp::endpoint& to) {
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, to.data(), to.size()),
              static_cast<ssize_t>(datagram.size()));
  }
  // The next datagram, or nothing within the time.
  std::optional<std::string> recv(std::chrono::milliseconds within = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    std::string buf(70000, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  std::optional<std::string> ask(std::string_view datagram, const udp::endpoint& to) {
    send(datagram, to);
    return recv();
  }

 private:
  int fd_;
};

std::string addReq(std::string_view port) {
  return fmt::format("add: {{\"server_port\": {}, \"password\": \"pw\"}}", port);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = Manager::listen(server_, server_.controller,
                             udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), 50ms);
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
    manager_->start();
    at_ = manager_->localEndpoint();
  }
  ServerWithPorts server_{ServerSettings{}, 2, withMethod("aes-256-cfb")};
  std::unique_ptr<Manager> manager_;
  udp::endpoint at_;
};

// "ok" only once the port listens; "err" for a port that cannot be opened.
TEST_F(ManagerTest, AddAnswersOkOnceThePortListensAndErrWhenItCannot) {
  asio::io_context ctx;
  ostrel::tcp::acceptor busy(ctx, ostrel::tcp::endpoint(asio::ip::address_v6::any(), 0));
  busy.listen();
  const std::string taken = std::to_string(busy.local_endpoint().port());
  Peer m;
  for (const std::string& bad : {taken, std::string("0"), std::string("-0.5"), std::string("0.9"),
                                 std::string("-1"), std::string("70000")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(m.ask(addReq(bad), at_), "err");
    EXPECT_FALSE(server_.passwdManager.get(bad == "-0.5" || bad == "0.9" ? "0" : bad));
  }
  // "ok" for a free port; another number while the one drawn is taken.
  const std::string port =
      openOnFreePort([&](const std::string& p) { return m.ask(addReq(p), at_) == "ok"; });
  ASSERT_FALSE(port.empty());
  EXPECT_TRUE(server_.passwdManager.get(port));  // already open when "ok" came
  EXPECT_EQ(m.ask(fmt::format("remove: {{\"server_port\": {}}}", port), at_), "ok");
  EXPECT_FALSE(server_.passwdManager.get(port));  // already closed
  EXPECT_EQ(m.ask("remove: {\"server_port\": 1}", at_), "ok");  // never open: ok all the same
}

// An update the controller is slow to apply: the manager goes on serving
// other commands, and answers "err" after its bound rather than never.
TEST_F(ManagerTest, ASlowUpdateDoesNotHoldUpOtherCommandsAndIsBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.controller.remove("1", [released] { released.wait(); });  // the controller is busy
  Peer m, other;
  const std::string port = randomPortText();
  const auto sent = std::chrono::steady_clock::now();
  m.send(addReq(port), at_);
  EXPECT_EQ(other.ask("ping-stop", at_), "pong");  // while the add is still waiting
  EXPECT_EQ(m.recv(100ms), std::nullopt);
  EXPECT_EQ(m.recv(), "err");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kReplyWait - 50ms);
  release.set_value();
  // The update itself still happens, once the controller gets to it.
  EXPECT_TRUE(eventually([&] { return server_.passwdManager.get(port).has_value(); }));
  EXPECT_EQ(m.ask(addReq(port), at_), "ok");  // the same password: nothing to do
}

// The hand-over's pause: nothing is handled nor reported while it lasts, and
// what came meanwhile is handled after it, nothing lost.
TEST_F(ManagerTest, APausedManagerKeepsCommandsQueuedUntilItResumes) {
  Peer m, other;
  EXPECT_EQ(m.ask("ping", at_), "pong");
  ASSERT_TRUE(m.recv());  // reports flow (every 50 ms here)
  manager_->pause();
  while (m.recv(150ms)) {
  }  // what was on its way before the pause
  other.send("ping", at_);
  EXPECT_EQ(other.recv(300ms), std::nullopt);
  EXPECT_EQ(m.recv(200ms), std::nullopt);
  EXPECT_EQ(manager_->subscriberCount(), 1u);
  manager_->resume();
  EXPECT_EQ(other.recv(), "pong");
  EXPECT_TRUE(m.recv());
  EXPECT_EQ(manager_->subscriberCount(), 2u);
}

// A subscriber that went away: its reports bounce (port unreachable), and
// it is dropped; a live one keeps getting its reports.
TEST_F(ManagerTest, ASubscriberWhoseReportsBounceIsDropped) {
  Peer live, gone;
  EXPECT_EQ(live.ask("ping", at_), "pong");
  EXPECT_EQ(gone.ask("ping", at_), "pong");
  EXPECT_EQ(manager_->subscriberCount(), 2u);
  gone.close();
  EXPECT_TRUE(eventually([&] { return manager_->subscriberCount() == 1; }));
  EXPECT_EQ(live.recv(), "stat: {}");
}

// A report too big for one datagram reaches its subscriber in several.
TEST_F(ManagerTest, ABigReportArrivesInSeveralDatagrams) {
  TrafficStats expected;
  for (int p = 10000; p < 17000; ++p) {
    const std::string port = std::to_string(p);
    server_.passwdManager.add(port, "pw", nullptr);
    server_.passwdManager.addTraffic(port, 1'234'567'890);
    expected[port] = 1'234'567'890;
  }
  Peer sub;
  EXPECT_EQ(sub.ask("ping", at_), "pong");
  // The pieces of one report come back to back; a report period later the
  // next report starts again from the first port.
  TrafficStats merged;
  std::size_t pieces = 0;
  while (merged.size() < expected.size()) {
    std::optional<std::string> d = sub.recv();
    ASSERT_TRUE(d);
    EXPECT_LE(d->size(), kMaxReportDatagram);
    ostrel::Result<TrafficStats> piece = parseReport(*d);
    ASSERT_TRUE(piece);
    merged.insert(piece->begin(), piece->end());
    ++pieces;
  }
  EXPECT_EQ(merged, expected);
  EXPECT_GE(pieces, 2u);
  sub.send("ping-stop", at_);
  for (int p = 10000; p < 17000; ++p) server_.passwdManager.del(std::to_string(p));
}

// info: answered at once, to the sender only, with the facts and every open
// port's total (never a password); split like a report when it is large.
TEST_F(ManagerTest, InfoAnswersAtOnceWithFactsAndPorts) {
  for (const auto& [port, bytes] : {std::pair{"8388", 12}, {"10000", 3}}) {
    server_.passwdManager.add(port, "secret-pw", nullptr);
    server_.passwdManager.addTraffic(port, bytes);
  }
  Peer asker, bystander;
  const auto before = std::chrono::steady_clock::now();
  std::optional<std::string> d = asker.ask("info", at_);
  ASSERT_TRUE(d);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // not a report period's wait
  EXPECT_EQ(d->find("secret-pw"), std::string::npos);
  EXPECT_TRUE(d->starts_with("info: {\"ports\":{\"10000\":3,\"8388\":12},\"started\":")) << *d;
  ostrel::Result<ServerInfo> info = parseInfo(*d);
  ASSERT_TRUE(info) << *d;
  EXPECT_EQ(info->ports, (TrafficStats{{"10000", 3}, {"8388", 12}}));
  EXPECT_EQ(info->workers, 2);
  EXPECT_EQ(info->version, OSTREL_VERSION);
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GT(info->startedMs, nowMs - 60'000);
  EXPECT_LE(info->startedMs, nowMs);
  EXPECT_FALSE(bystander.recv(100ms));  // only the sender hears it
  EXPECT_EQ(parseInfo(*asker.ask("info", at_))->startedMs, info->startedMs);

  for (int p = 20000; p < 27000; ++p) server_.passwdManager.add(std::to_string(p), "pw", nullptr);
  asker.send("info", at_);
  std::size_t parts = 0, ports = 0;
  for (;;) {
    std::optional<std::string> part = asker.recv();
    ASSERT_TRUE(part);
    ASSERT_LE(part->size(), kMaxReportDatagram);
    ostrel::Result<ServerInfo> share = parseInfo(*part);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->startedMs, info->startedMs);
    ++parts;
    ports += share->ports.size();
    if (isLastReportPart(part->size())) break;
  }
  EXPECT_GE(parts, 2u);
  EXPECT_EQ(ports, 7002u);
  for (int p = 20000; p < 27000; ++p) server_.passwdManager.del(std::to_string(p));
  for (const char* p : {"8388", "10000"}) server_.passwdManager.del(p);
}

}  // namespace
