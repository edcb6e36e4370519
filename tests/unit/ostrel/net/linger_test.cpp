#include "ostrel/net/linger.h"

#include <fcntl.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/base/buffers.h"
#include "ostrel/net/tcp_stream.h"
#include "tests/unit/loopback.h"
#include "tests/unit/ostrel/base/failing_buffers.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing_loopback::drain;
using testing_loopback::loopbackPair;
using testing_loopback::runFor;

bool isOpenFd(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Writes a byte every `every` until a write fails; returns that failure.
asio::awaitable<std::error_code> sendUntilRefused(tcp::socket* s, std::chrono::milliseconds every) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const std::vector<std::uint8_t> chunk(1024, 7);
  for (;;) {
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(chunk), kAwaitTuple);
    if (ec) co_return ec;
    t.expires_after(every);
    co_await t.async_wait(kAwaitTuple);
  }
}

TEST(lingerClose, DeliversEverythingThenClosesAtThePeersEnd) {
  asio::io_context ctx{1};
  auto [mine, peer] = loopbackPair(ctx);
  const int fd = mine.native_handle();
  // As much as the socket takes while the peer reads nothing: it is all
  // still queued when the socket is let go.
  std::vector<std::uint8_t> sent(64 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13);
  mine.non_blocking(true);
  std::error_code full;
  sent.resize(mine.write_some(asio::buffer(sent), full));
  ASSERT_FALSE(full) << full.message();
  asio::write(peer, asio::buffer("unread", 6));  // a plain close would answer with a reset
  const std::size_t idle = chunk_pool::idle();

  lingerClose(std::move(mine), 60s);
  std::vector<std::uint8_t> got(sent.size() + 1);
  std::error_code ec;
  const std::size_t n = asio::read(peer, asio::buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();  // the end, not a reset
  got.resize(n);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  asio::write(peer, asio::buffer(std::vector<std::uint8_t>(256 << 10, 1)));  // discarded
  peer.shutdown(tcp::socket::shutdown_send);
  // Far before the 60 s limit the context runs dry: the peer's end closed it.
  EXPECT_TRUE(drain(ctx, 10s));
  EXPECT_FALSE(isOpenFd(fd));
  EXPECT_GE(chunk_pool::idle(), idle);  // the discard's chunk went back
}

// No memory for the chunk that discards the peer's input: the socket is
// closed at once rather than held until its limit.
TEST(lingerClose, ClosesWhenNoChunkCanBeHadToDiscardInto) {
  asio::io_context ctx{1};
  auto [mine, peer] = loopbackPair(ctx);
  const int fd = mine.native_handle();
  asio::write(peer, asio::buffer("unread", 6));  // a plain close would answer with a reset
  while (chunk_pool::idle() > 0) (void)chunk_pool::get();
  FailingBuffers noMemory;
  lingerClose(std::move(mine), 60s);
  EXPECT_TRUE(drain(ctx, 10s));
  EXPECT_FALSE(isOpenFd(fd));
  EXPECT_GE(FailingBuffers::refused(), 1);
}

TEST(lingerClose, ClosesAfterItsLimitWhenThePeerGoesOnSending) {
  asio::io_context ctx{1};
  auto [mine, peer] = loopbackPair(ctx);
  const int fd = mine.native_handle();
  lingerClose(std::move(mine), 50ms);
  auto refused = runFor(ctx, sendUntilRefused(&peer, 5ms));
  ASSERT_TRUE(refused) << "the peer could still send after the limit";
  EXPECT_TRUE(*refused == asio::error::connection_reset || *refused == asio::error::broken_pipe)
      << refused->message();
  EXPECT_TRUE(drain(ctx, 5s));
  EXPECT_FALSE(isOpenFd(fd));
}

TEST(lingerClose, APeerThatIsGoneEndsItAtOnce) {
  asio::io_context ctx{1};
  auto [mine, peer] = loopbackPair(ctx);
  const int fd = mine.native_handle();
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();  // a reset
  lingerClose(std::move(mine), 60s);
  EXPECT_TRUE(drain(ctx, 10s));
  EXPECT_FALSE(isOpenFd(fd));
}

}  // namespace
}  // namespace ostrel
