#include "ostrel-server/ops/handover.h"

#include <chrono>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using ostrel::udp;

handover::State sample() {
  handover::State s;
  s.method = "chacha20-ietf";
  s.timeout = 120;
  // Passwords of any bytes: spaces, line ends, zero bytes, not UTF-8.
  s.table = {{"8388", "pw"}, {"9000", std::string("a b\nc\0d\xff", 8)}};
  s.serve = {{"8388", "pw"}, {"10000", "added by the manager"}, {"9000", std::string("a b\nc\0d\xff", 8)}};
  s.retry = {"9100"};
  s.subscribers = {udp::endpoint(asio::ip::make_address("127.0.0.1"), 4000),
                   udp::endpoint(asio::ip::make_address("::1"), 5000),
                   udp::endpoint(asio::ip::make_address("::ffff:10.0.0.1"), 6000)};
  return s;
}

void expectSame(const handover::State& a, const handover::State& b) {
  EXPECT_EQ(a.method, b.method);
  EXPECT_EQ(a.timeout, b.timeout);
  EXPECT_EQ(a.table, b.table);
  EXPECT_EQ(a.serve, b.serve);
  EXPECT_EQ(a.retry, b.retry);
  EXPECT_EQ(a.subscribers, b.subscribers);
}

TEST(Handover, TheTextCarriesEveryItemAndNoPasswordInTheClear) {
  const handover::State s = sample();
  const std::string text = handover::encode(s);
  EXPECT_EQ(text.find("added by the manager"), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  ostrel::Result<handover::State> back = handover::decode(text);
  ASSERT_TRUE(back) << back.error().message();
  expectSame(*back, s);
  // An empty state too (every port removed, no subscriber).
  ostrel::Result<handover::State> empty = handover::decode(handover::encode(handover::State{}));
  ASSERT_TRUE(empty);
  expectSame(*empty, handover::State{});
}

TEST(Handover, ATextNotWholeIsRefused) {
  const std::string text = handover::encode(sample());
  const std::string cases[] = {
      "",                                                  // nothing came
      text.substr(0, text.size() - 4),                     // cut before "end"
      text.substr(0, text.size() - 1),                     // no last line end
      text + "serve 31 32\n",                              // after the end
      "ostrel-handover 2\nend\n",                          // another version
      "ostrel-handover 1\nserve 3 32\nend\n",              // odd hex
      "ostrel-handover 1\nserve 3x 32\nend\n",             // not hex
      "ostrel-handover 1\nserve 31\nend\n",                // a field short
      "ostrel-handover 1\ntimeout ten\nend\n",             // not a number
      "ostrel-handover 1\nsubscriber nowhere 1\nend\n",    // not an address
      "ostrel-handover 1\nsubscriber ::1 70000\nend\n",    // not a port
      "ostrel-handover 1\npassword 7365637265740a\nend\n"  // unknown
  };
  for (const std::string& c : cases) {
    ostrel::Result<handover::State> got = handover::decode(c);
    EXPECT_FALSE(got) << c;
    // A refusal never repeats the fields, which may hold a password.
    if (!got) {
      EXPECT_EQ(got.error().message().find("7365637265740a"), std::string::npos);
    }
  }
}

TEST(Handover, TheTextGoesOverASocketPairWhole) {
  handover::State s = sample();
  // More than a socket's buffer holds, so that writer and reader take turns.
  for (int i = 0; i < 20000; ++i) s.serve[std::to_string(20000 + i)] = std::string(40, 'x');
  const std::string text = handover::encode(s);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ostrel::Result<std::string> got;
  std::thread reader([&] { got = handover::readAll(fds[0], deadline); });
  std::string_view unsent = text;
  while (!unsent.empty()) {
    pollfd p{fds[1], POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ostrel::Result<std::size_t> n = handover::sendSome(fds[1], unsent);
    ASSERT_TRUE(n);
    unsent.remove_prefix(*n);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text);
}

TEST(Handover, AWriterWhoseReaderIsGoneFailsWithoutASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(handover::sendSome(fds[1], std::string(1 << 20, 'x')));
  ::close(fds[1]);
}

}  // namespace
