// The claim on a port number: one holder of this user at a time, per
// protocol and number; a holder of another user, or a name nobody listens
// on, does not keep the port from opening.
#include "ostrel-server/core/port_claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/ostrel-server/server_fixture.h"

namespace {

std::uint16_t number() {
  return static_cast<std::uint16_t>(std::stoi(randomPortText()));
}

bool inUse(const ostrel::Result<PortClaim>& claim) {
  return !claim && claim.error().code() == std::errc::address_in_use &&
         claim.error().message() == "bind: " + std::make_error_code(std::errc::address_in_use).message();
}

TEST(PortClaimTest, OneHolderAtATimePerProtocolAndNumber) {
  const std::uint16_t port = number();
  ostrel::Result<PortClaim> first = PortClaim::take("tcp", port);
  ASSERT_TRUE(first && first->held());
  EXPECT_TRUE(inUse(PortClaim::take("tcp", port)));
  // Another protocol or number is another claim.
  EXPECT_TRUE(PortClaim::take("udp", port).value().held());
  EXPECT_TRUE(PortClaim::take("tcp", static_cast<std::uint16_t>(port + 1)).value().held());
  // Moved, it is still held; released, it can be taken again.
  PortClaim moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(inUse(PortClaim::take("tcp", port)));
  moved.release();
  ostrel::Result<PortClaim> again = PortClaim::take("tcp", port);
  EXPECT_TRUE(again && again->held());
}

// The claim's name as PortClaim makes it, bound by a process of its own,
// which says it is ready on `gate` and exits once the other end (`other`,
// closed in the child) is closed.
pid_t holdName(const std::string& name, bool listen, uid_t uid, int gate, int other) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(other);
  if (uid != ::geteuid() && ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0) ::_exit(3);
  if (listen && ::listen(fd, 4) != 0) ::_exit(4);
  char ready = 'r', byte = 0;
  if (::write(gate, &ready, 1) != 1) ::_exit(5);
  const ssize_t closed = ::read(gate, &byte, 1);  // 0 once the other end is closed
  ::_exit(closed == 0 ? 0 : 6);
}

TEST(PortClaimTest, OnlyAHolderOfThisUserCounts) {
  struct Case {
    const char* what;
    bool otherUser, listens, counts;
  };
  const Case cases[] = {
      {"this user, listening", false, true, true},
      {"another user", true, true, false},
      {"bound, nobody listening", false, false, false},
  };
  for (const Case& c : cases) {
    if (c.otherUser && ::geteuid() != 0) {
      ADD_FAILURE() << "needs root to hold a name as another user";
      continue;
    }
    const std::uint16_t port = number();
    int gate[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, gate), 0);
    const pid_t holder = holdName("ostrel-server/claim/tcp/" + std::to_string(port), c.listens,
                                  c.otherUser ? 65534 : ::geteuid(), gate[1], gate[0]);
    ASSERT_GT(holder, 0);
    char ready = 0;
    ASSERT_EQ(::read(gate[0], &ready, 1), 1) << c.what;
    ostrel::Result<PortClaim> claim = PortClaim::take("tcp", port);
    if (c.counts) {
      EXPECT_TRUE(inUse(claim)) << c.what;
    } else {
      // Not a claim: the opening goes on, without one (the name is taken).
      ASSERT_TRUE(claim) << c.what << ": " << claim.error().message();
      EXPECT_FALSE(claim->held()) << c.what;
    }
    ::close(gate[0]);  // the holder reads its end and exits
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
    ::close(gate[1]);
    // The holder gone, the claim is free.
    EXPECT_TRUE(PortClaim::take("tcp", port).value().held()) << c.what;
  }
}

}  // namespace
