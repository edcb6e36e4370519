#include "ostrel-server/core/inherited_fds.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// A socket of that type bound to a free loopback port (listening, for a
// stream one); closed with the test unless handed on.
struct Bound {
  int fd = -1;
  std::uint16_t port = 0;
  Bound(int type, bool listen) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    port = ntohs(at.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
  }
};

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

using Kind = InheritedFds::Kind;

TEST(InheritedFds, TakesWhatTheListSaysAndClosesWhatItDoesNotMatch) {
  Bound tcp(SOCK_STREAM, true), tcp2(SOCK_STREAM, true), udp(SOCK_DGRAM, false);
  Bound notListening(SOCK_STREAM, false), wrongPort(SOCK_DGRAM, false), wrongType(SOCK_DGRAM, false);
  Bound metrics(SOCK_STREAM, true), metricsDatagram(SOCK_DGRAM, false);
  const std::string list = fmt::format(
      "{}=tcp:{},{}=tcp:{},{}=udp:{},{}=tcp:{},{}=udp:{},{}=tcp:{},junk,7=nope:1,{}=manager:{},{}=metrics:{},"
      "{}="
      "metrics:{}",
      tcp.fd, tcp.port, tcp2.fd, tcp2.port, udp.fd, udp.port, notListening.fd, notListening.port,
      wrongPort.fd, wrongPort.port + 1, wrongType.fd, wrongType.port, udp.fd, udp.port, metrics.fd,
      metrics.port, metricsDatagram.fd, metricsDatagram.port);
  ::setenv(InheritedFds::kEnvName, list.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the test's one thread
  InheritedFds inherited = InheritedFds::fromEnvironment();
  EXPECT_EQ(std::getenv(InheritedFds::kEnvName), nullptr);  // not handed on by mistake
  EXPECT_TRUE(inherited.any());

  // Sockets that are not what the list says are closed at once.
  EXPECT_FALSE(isOpen(notListening.fd));
  EXPECT_FALSE(isOpen(wrongPort.fd));
  EXPECT_FALSE(isOpen(wrongType.fd));
  EXPECT_FALSE(isOpen(metricsDatagram.fd));  // the metrics endpoint's listener is a stream one

  EXPECT_EQ(inherited.take(Kind::Tcp, tcp.port), std::vector<int>{tcp.fd});
  EXPECT_EQ(inherited.take(Kind::Tcp, tcp2.port), std::vector<int>{tcp2.fd});
  EXPECT_TRUE(inherited.take(Kind::Tcp, tcp.port).empty());  // taken once
  EXPECT_EQ(inherited.take(Kind::Udp, udp.port), std::vector<int>{udp.fd});
  EXPECT_TRUE(inherited.take(Kind::Tcp, udp.port).empty());
  EXPECT_TRUE(inherited.take(Kind::Tcp, metrics.port).empty());
  EXPECT_EQ(inherited.take(Kind::Metrics, metrics.port), std::vector<int>{metrics.fd});
  // Close-on-exec again: only a later upgrade hands them on.
  EXPECT_TRUE(::fcntl(tcp.fd, F_GETFD) & FD_CLOEXEC);
  // What no port took goes at the end.
  EXPECT_EQ(inherited.closeUntaken(), 1u);  // the manager entry, the same socket as udp's
  EXPECT_FALSE(isOpen(udp.fd));
  for (int fd : {tcp.fd, tcp2.fd, metrics.fd}) ::close(fd);
}

TEST(InheritedFds, NothingInheritedWithoutTheVariable) {
  ::unsetenv(InheritedFds::kEnvName);  // NOLINT(concurrency-mt-unsafe): the test's one thread
  InheritedFds inherited = InheritedFds::fromEnvironment();
  EXPECT_FALSE(inherited.any());
  EXPECT_TRUE(inherited.take(Kind::Tcp, 8388).empty());
  EXPECT_EQ(inherited.closeUntaken(), 0u);
}

TEST(InheritedFds, FormatIsWhatFromEnvironmentReads) {
  EXPECT_EQ(InheritedFds::format({{3, {Kind::Tcp, 8388}},
                                  {4, {Kind::Udp, 8388}},
                                  {9, {Kind::Manager, 6001}},
                                  {10, {Kind::Metrics, 9100}}}),
            "3=tcp:8388,4=udp:8388,9=manager:6001,10=metrics:9100");
}

}  // namespace
