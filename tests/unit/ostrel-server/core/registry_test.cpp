// The port registry: replacement, traffic totals, and removal closing the
// port's listener and socket on their own context.
#include "ostrel-server/core/registry.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ostrel::tcp;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<tcp::acceptor> listening() {
    auto a = std::make_shared<tcp::acceptor>(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a->listen();
    return a;
  }
  std::shared_ptr<ostrel::udp::socket> datagram() {
    return std::make_shared<ostrel::udp::socket>(ctx_,
                                                 ostrel::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  // Runs what was posted to the context, on this thread.
  void drain() {
    ctx_.restart();
    ctx_.poll();
  }

  asio::io_context ctx_;
  PasswdManager pm_;                    // without option -u
  PasswdManager withUdp_{/*udp=*/true};  // with option -u
};

TEST_F(RegistryTest, AddReplacesEntryAndResetsTotal) {
  auto first = listening(), second = listening();
  pm_.add("8388", "old", first);
  pm_.addTraffic("8388", 1234);
  auto before = pm_.get("8388");

  pm_.add("8388", "new", second);
  auto now = pm_.get("8388");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->password, "new");
  EXPECT_EQ(now->listener, second);
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"8388", 0}}));
  // A record taken earlier is a value of its own and stays as it was.
  EXPECT_EQ(before->password, "old");
  EXPECT_EQ(before->listener, first);
  // Replacing closes nothing: closing is the re-key's business.
  drain();
  EXPECT_TRUE(first->is_open());
}

TEST_F(RegistryTest, AddUdpLeavesTotalAlone) {
  pm_.add("8388", "pw", listening());
  pm_.addTraffic("8388", 7);
  pm_.addUDP("8388", "pw", nullptr);
  auto u = pm_.getUDP("8388");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->listener, nullptr);
  EXPECT_EQ(pm_.getTrafficStats().at("8388"), 7);
  EXPECT_FALSE(pm_.getUDP("8389"));
  EXPECT_FALSE(pm_.get("8389"));
}

TEST_F(RegistryTest, TrafficTotals) {
  EXPECT_TRUE(pm_.getTrafficStats().empty());
  pm_.addTraffic("9000", 42);  // unregistered: created at exactly n
  pm_.addTraffic("9000", 0);
  pm_.addTraffic("9000", 8);
  pm_.addTraffic("09000", 1);  // another text, another port
  TrafficStats copy = pm_.getTrafficStats();
  EXPECT_EQ(copy, (TrafficStats{{"09000", 1}, {"9000", 50}}));
  copy["9000"] = -1;
  copy.erase("09000");
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"09000", 1}, {"9000", 50}}));
}

TEST_F(RegistryTest, ConcurrentTrafficIsNotLost) {
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([this] {
      for (int i = 0; i < kPerThread; ++i) pm_.addTraffic("8388", 3);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(pm_.getTrafficStats().at("8388"), std::int64_t{kThreads} * kPerThread * 3);
}

// The data path's hook: a port's atomic counter, kept across re-keys.
TEST_F(RegistryTest, HookCountsIntoTheTotalAcrossRekey) {
  pm_.add("8388", "old", listening());
  ostrel::TrafficHook early = pm_.trafficHook("8388");  // a connection before the re-key
  early(100);
  early(0);
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"8388", 100}}));

  pm_.add("8388", "new", listening());  // re-key: back to 0
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"8388", 0}}));
  early(5);  // still open: counts into the new total, as the port text does
  pm_.trafficHook("8388")(7);
  pm_.addTraffic("8388", 1);
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"8388", 13}}));
}

TEST_F(RegistryTest, HookOfRemovedPortBringsTotalBack) {
  pm_.add("8388", "pw", listening());
  ostrel::TrafficHook hook = pm_.trafficHook("8388");
  hook(10);
  pm_.del("8388");
  EXPECT_TRUE(pm_.getTrafficStats().empty());

  hook(0);  // the last read of a connection still open: the total appears again at 0
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"8388", 0}}));
  hook(3);
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"8388", 3}}));

  // Registered again: the total restarts from 0 and the old hook counts into it.
  pm_.add("8388", "pw", listening());
  hook(4);
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"8388", 4}}));

  // A hook made while the port has no total creates it only when it counts.
  pm_.del("8388");
  ostrel::TrafficHook late = pm_.trafficHook("8388");
  EXPECT_TRUE(pm_.getTrafficStats().empty());
  late(2);
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"8388", 2}}));
}

TEST_F(RegistryTest, ConcurrentHooksAreNotLost) {
  constexpr int kThreads = 8, kPerThread = 50000;
  pm_.add("8388", "pw", listening());
  std::atomic<bool> done{false};
  std::thread reporter([&] {  // reports read every total while the adds run
    while (!done) EXPECT_GE(pm_.getTrafficStats().at("8388"), 0);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([hook = pm_.trafficHook("8388")] {
      for (int i = 0; i < kPerThread; ++i) hook(3);
    });
  for (auto& t : ts) t.join();
  done = true;
  reporter.join();
  EXPECT_EQ(pm_.getTrafficStats().at("8388"), std::int64_t{kThreads} * kPerThread * 3);
}

// del posts the close to the acceptor's context: nothing is closed from the
// calling thread, and a pending accept there fails, ending the listener task.
TEST_F(RegistryTest, DelClosesListenerOnItsOwnContext) {
  auto ln = listening();
  std::optional<asio::error_code> acceptResult;
  ln->async_accept([&acceptResult](asio::error_code ec, tcp::socket) { acceptResult = ec; });
  pm_.add("8388", "pw", ln);
  pm_.addTraffic("8388", 5);

  pm_.del("8388");
  EXPECT_FALSE(pm_.get("8388"));
  EXPECT_TRUE(pm_.getTrafficStats().empty());
  EXPECT_TRUE(ln->is_open()) << "closed off its own context";

  drain();
  EXPECT_FALSE(ln->is_open());
  ASSERT_TRUE(acceptResult);
  EXPECT_EQ(*acceptResult, asio::error::operation_aborted);

  // A connection of the removed port that reads again brings the total back
  // with only the bytes counted since.
  pm_.addTraffic("8388", 0);
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"8388", 0}}));
}

TEST_F(RegistryTest, DelUnknownPortChangesNothing) {
  auto ln = listening();
  pm_.add("8388", "pw", ln);
  pm_.addTraffic("8388", 5);
  pm_.addTraffic("7777", 9);  // a total without an entry is not a registered port
  pm_.del("8389");
  pm_.del("7777");
  drain();
  EXPECT_TRUE(ln->is_open());
  EXPECT_TRUE(pm_.get("8388"));
  EXPECT_EQ(pm_.getTrafficStats(), (TrafficStats{{"7777", 9}, {"8388", 5}}));
}

TEST_F(RegistryTest, DelWithUdpClosesSocketAndForgetsEveryEntry) {
  PasswdManager& pm = withUdp_;
  auto ln = listening();
  auto sock = datagram();
  pm.add("8388", "pw", ln);
  pm.addUDP("8388", "pw", sock);
  pm.del("8388");
  EXPECT_TRUE(sock->is_open());
  drain();
  EXPECT_FALSE(ln->is_open());
  EXPECT_FALSE(sock->is_open());
  EXPECT_FALSE(pm.get("8388"));
  EXPECT_FALSE(pm.getUDP("8388"));
  EXPECT_TRUE(pm.getTrafficStats().empty());
}

TEST_F(RegistryTest, DelWithUdpWhenDatagramSideFailedOrMissing) {
  PasswdManager& pm = withUdp_;
  auto a = listening(), b = listening();
  pm.add("1000", "pw", a);
  pm.addUDP("1000", "pw", nullptr);  // its datagram socket failed to open
  pm.add("2000", "pw", b);           // its datagram relay has not registered yet
  pm.del("1000");
  pm.del("2000");
  drain();
  EXPECT_FALSE(a->is_open());
  EXPECT_FALSE(b->is_open());
  EXPECT_FALSE(pm.get("1000"));
  EXPECT_FALSE(pm.getUDP("1000"));
  EXPECT_FALSE(pm.get("2000"));
  EXPECT_TRUE(pm.getTrafficStats().empty());
}

TEST_F(RegistryTest, DelWithoutUdpLeavesDatagramSide) {
  auto ln = listening();
  auto sock = datagram();
  pm_.add("8388", "pw", ln);
  pm_.addUDP("8388", "pw", sock);
  pm_.del("8388");
  drain();
  EXPECT_FALSE(ln->is_open());
  EXPECT_TRUE(sock->is_open());
  EXPECT_TRUE(pm_.getUDP("8388"));
  EXPECT_FALSE(pm_.get("8388"));
}

}  // namespace
