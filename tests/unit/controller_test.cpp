// The port controller: opening reports a bind failure instead of ending the
// process, re-keying waits for the old listener's close before it binds the
// port again, and updates of one port are applied one after another.
#include "controller.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "server.h"
#include "server_fixture.h"

namespace {

using ostrel::tcp;

class ControllerTest : public ::testing::Test {
 protected:
  // Opens a port on a number of its own: the kernel's pick through "0", then
  // that number as the port text. Another process could take the number in
  // between; the controller then reports it, and the next pick is tried.
  std::string openNumbered(const std::string& password) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string port;
      {
        asio::io_context ctx;
        tcp::acceptor probe(ctx, tcp::endpoint(asio::ip::address_v6::any(), 0));
        port = std::to_string(probe.local_endpoint().port());
      }
      if (server_.controller.open(port, password).get()) return port;
    }
    ADD_FAILURE() << "no free port";
    return {};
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

  Server server_{ServerSettings{}, 2, withMethod("aes-256-cfb")};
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
