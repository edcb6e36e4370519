/*
 * Binds real sockets through bindSocket and reads back their options and addresses from the
 * kernel. Port 0 is used to get a free port, so the tests need no fixed one. All calls are
 * synchronous, and the contexts exist only to construct the sockets.
 */
#include "ostrel/net/bind.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

using asio::ip::tcp;
using asio::ip::udp;

TEST(BindSocket, AnyAddressTakesBothFamilies) {
  asio::io_context ctx;
  udp::socket s(ctx);
  auto bound = ostrel::bindSocket(s, udp::endpoint(asio::ip::address_v6::any(), 0));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_TRUE(s.is_open());
  // The result repeats the endpoint asked for, port 0 included; the port the kernel chose must be
  // read from local_endpoint().
  EXPECT_EQ(bound->port(), 0);  // as asked
  const udp::endpoint local = s.local_endpoint();
  ASSERT_NE(local.port(), 0);
  if (!local.address().is_v6()) GTEST_SKIP() << "a kernel without IPv6";
  asio::ip::v6_only only;
  s.get_option(only);
  EXPECT_FALSE(only.value());

  // An IPv4 client reaches the [::] socket.
  udp::socket client(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const char ping[] = "x";
  client.send_to(asio::buffer(ping, 1), udp::endpoint(asio::ip::address_v4::loopback(), local.port()));
  char got[4];
  udp::endpoint from;
  EXPECT_EQ(s.receive_from(asio::buffer(got), from), 1u);
  EXPECT_TRUE(from.address().to_v6().is_v4_mapped());
}

TEST(BindSocket, ReusePortSharesTheAddressAndAFailureClosesTheSocket) {
  asio::io_context ctx;
  udp::socket first(ctx), shared(ctx), alone(ctx);
  // The first socket must ask for sharing too: Linux lets a later one join only if each socket on
  // the address has set the option.
  ASSERT_TRUE(ostrel::bindSocket(first, udp::endpoint(asio::ip::address_v6::any(), 0), {.reusePort = true}));
  // Uses the port the kernel gave, since asking for 0 again would bind elsewhere and collide with
  // nothing.
  const udp::endpoint at(asio::ip::address_v6::any(), first.local_endpoint().port());

  auto joined = ostrel::bindSocket(shared, at, {.reusePort = true});
  EXPECT_TRUE(joined) << joined.error().message();

  // Without the option the address is taken: the failure names the step, keeps
  // the system code, and leaves the socket closed.
  auto refused = ostrel::bindSocket(alone, at);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ostrel::Error::Kind::System);
  EXPECT_EQ(refused.error().code(), std::errc::address_in_use);
  EXPECT_EQ(refused.error().message(), "bind: " + std::make_error_code(std::errc::address_in_use).message());
  EXPECT_FALSE(alone.is_open());
}

TEST(BindSocket, ReuseAddressOnAnAcceptorAndASpecificAddress) {
  asio::io_context ctx;
  tcp::acceptor a(ctx);
  auto bound =
      ostrel::bindSocket(a, tcp::endpoint(asio::ip::address_v4::loopback(), 0), {.reuseAddress = true});
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->address(), asio::ip::address_v4::loopback());
  // Read back from the acceptor, as a successful bind alone would not show that the option was
  // set.
  tcp::acceptor::reuse_address reuse;
  a.get_option(reuse);
  EXPECT_TRUE(reuse.value());
}
