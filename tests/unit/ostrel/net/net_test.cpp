#include "ostrel/net/tcp_stream.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/net/resolver.h"
#include "tests/unit/fake_stream.h"
#include "tests/unit/loopback.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing_loopback::drain;
using testing_loopback::FakeStream;
using testing_loopback::loopbackPair;
using testing_loopback::runFor;

asio::awaitable<IoResult> readOnce(TcpStream* s, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  co_return co_await s->read(buf);
}

asio::awaitable<int> sendLater(tcp::socket* peer, std::chrono::milliseconds after, int times) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < times; ++i) {
    t.expires_after(after);
    co_await t.async_wait(kAwaitTuple);
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    co_await asio::async_write(*peer, asio::buffer(&byte, 1), kAwaitTuple);
  }
  co_return times;
}

asio::awaitable<int> closeLater(TcpStream* s, std::chrono::milliseconds after) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(after);
  co_await t.async_wait(kAwaitTuple);
  (void)s->close();  // what is tested is the pending operation it ends
  co_return 0;
}

asio::awaitable<int> setDeadlineLater(TcpStream* s, std::chrono::milliseconds after,
                                      std::chrono::milliseconds deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(after);
  co_await t.async_wait(kAwaitTuple);
  s->setReadDeadline(Clock::now() + deadline);
  co_return 0;
}

class TcpStreamTest : public ::testing::Test {
 protected:
  TcpStreamTest() {
    auto [a, b] = loopbackPair(ctx_);
    stream_ = std::make_unique<TcpStream>(std::move(a));
    peer_ = std::move(b);
  }
  asio::io_context ctx_{1};
  std::unique_ptr<TcpStream> stream_;
  tcp::socket peer_{ctx_};
};

TEST_F(TcpStreamTest, ReadsDataThenEndOfStreamAsEof) {
  asio::write(peer_, asio::buffer("hello", 5));
  auto r = runFor(ctx_, readOnce(stream_.get(), 100));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 5u);
  EXPECT_FALSE(r->err);
  peer_.shutdown(tcp::socket::shutdown_send);
  r = runFor(ctx_, readOnce(stream_.get(), 100));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0u);
  EXPECT_TRUE(r->err.isEof());
  EXPECT_EQ(r->err.message(), "EOF");
}

TEST_F(TcpStreamTest, SetsNoDelayAndKeepsAddresses) {
  tcp::no_delay nodelay;
  stream_->socket().get_option(nodelay);
  EXPECT_TRUE(nodelay.value());
  const std::string remote = addrText(peer_.local_endpoint());
  const std::string local = addrText(peer_.remote_endpoint());
  EXPECT_EQ(stream_->remoteAddr(), remote);
  EXPECT_EQ(stream_->localAddr(), local);
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u);
  (void)stream_->close();  // what is tested is the addresses after it
  EXPECT_EQ(stream_->remoteAddr(), remote);  // still readable after close
}

TEST_F(TcpStreamTest, PassedDeadlineFailsPendingReadWithTimeout) {
  const auto start = Clock::now();
  stream_->setReadDeadline(start + 50ms);
  auto r = runFor(ctx_, readOnce(stream_.get(), 10));
  ASSERT_TRUE(r) << "read not ended by its deadline";
  EXPECT_EQ(r->n, 0u);
  EXPECT_TRUE(r->err.isTimeout());
  EXPECT_EQ(r->err.message(), "i/o timeout");
  EXPECT_GE(Clock::now() - start, 50ms);

  // The deadline stays passed: the next read fails at once, data or not.
  asio::write(peer_, asio::buffer("x", 1));
  r = runFor(ctx_, readOnce(stream_.get(), 10));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->err.isTimeout());

  // Clearing it makes the stream readable again; the byte was not lost.
  stream_->setReadDeadline(Clock::time_point::max());
  r = runFor(ctx_, readOnce(stream_.get(), 10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 1u);
  EXPECT_FALSE(r->err);

  // A new deadline after a time-out arms the watchdog again.
  stream_->setReadDeadline(Clock::now() + 30ms);
  r = runFor(ctx_, readOnce(stream_.get(), 10));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->err.isTimeout());
}

TEST_F(TcpStreamTest, RenewedDeadlineDoesNotFailReads) {
  // Bytes every 40 ms for 240 ms, each read under a fresh 120 ms deadline:
  // the first deadline is long gone when the last byte arrives.
  asio::co_spawn(ctx_, sendLater(&peer_, 40ms, 6), asio::detached);
  for (int i = 0; i < 6; ++i) {
    stream_->setReadDeadline(Clock::now() + 120ms);
    auto r = runFor(ctx_, readOnce(stream_.get(), 10));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->err) << "read " << i << ": " << r->err.message();
    EXPECT_EQ(r->n, 1u);
  }
}

TEST_F(TcpStreamTest, DeadlineMovedWhileReadIsPending) {
  // Later: the pending read outlives its first deadline.
  stream_->setReadDeadline(Clock::now() + 60ms);
  asio::co_spawn(ctx_, setDeadlineLater(stream_.get(), 20ms, 400ms), asio::detached);
  asio::co_spawn(ctx_, sendLater(&peer_, 150ms, 1), asio::detached);
  auto r = runFor(ctx_, readOnce(stream_.get(), 10));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->err) << r->err.message();
  EXPECT_EQ(r->n, 1u);

  // Earlier: a pending read under a far deadline ends at the nearer new one.
  const auto start = Clock::now();
  stream_->setReadDeadline(start + 60s);
  asio::co_spawn(ctx_, setDeadlineLater(stream_.get(), 10ms, 40ms), asio::detached);
  r = runFor(ctx_, readOnce(stream_.get(), 10));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->err.isTimeout());
  EXPECT_LT(Clock::now() - start, 30s);
}

asio::awaitable<IoResult> writeAll(TcpStream* s, const std::vector<std::uint8_t>* data) {
  co_return co_await s->write(*data);
}

TEST_F(TcpStreamTest, TimeOutCancelsOnlyTheRead) {
  // A write larger than both socket buffers stays pending while nobody reads.
  const std::vector<std::uint8_t> data(32 << 20, 0x5a);
  std::optional<IoResult> written;
  asio::co_spawn(ctx_, writeAll(stream_.get(), &data),
                 [&](std::exception_ptr, IoResult r) { written = std::move(r); });
  stream_->setReadDeadline(Clock::now() + 50ms);
  auto r = runFor(ctx_, readOnce(stream_.get(), 10));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->err.isTimeout());
  ASSERT_FALSE(written) << "the write ended with the read: " << written->err.message();

  std::vector<std::uint8_t> sink(1 << 20);
  std::size_t drained = 0;
  while (!written && drained < data.size()) {
    drained += peer_.read_some(asio::buffer(sink));
    ctx_.restart();
    ctx_.poll();
  }
  while (!written && ctx_.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->err) << written->err.message();
  EXPECT_EQ(written->n, data.size());
}

TEST_F(TcpStreamTest, CloseFailsPendingReadAndStopsTheWatchdog) {
  stream_->setReadDeadline(Clock::now() + 60s);
  asio::co_spawn(ctx_, closeLater(stream_.get(), 30ms), asio::detached);
  const auto start = Clock::now();
  auto r = runFor(ctx_, readOnce(stream_.get(), 10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0u);
  EXPECT_EQ(r->err.kind(), Error::Kind::Closed);
  // Nothing is left on the context: the 60 s watchdog timer was cancelled.
  EXPECT_TRUE(drain(ctx_, 5s));
  EXPECT_LT(Clock::now() - start, 5s);

  EXPECT_FALSE(stream_->close());  // a second close is harmless and says so
  r = runFor(ctx_, readOnce(stream_.get(), 10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err.kind(), Error::Kind::Closed);
  const std::uint8_t byte = 1;
  auto w = runFor(ctx_, stream_->write(std::span(&byte, 1)));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->err.kind(), Error::Kind::Closed);
  stream_->setReadDeadline(Clock::now() + 1ms);  // harmless after close
  EXPECT_TRUE(drain(ctx_, 5s));
}

// The pump's wait: no buffer, ended by data (also data that came before it),
// the peer's end, the deadline and close, each as a read would see it.
TEST_F(TcpStreamTest, WaitReadableEndsAsAReadWouldWithoutConsuming) {
  std::uint8_t buf[8];
  EXPECT_FALSE(stream_->readNow(buf));  // nothing yet
  asio::write(peer_, asio::buffer("ab", 2));
  auto w = runFor(ctx_, stream_->waitReadable());
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->err);
  w = runFor(ctx_, stream_->waitReadable());  // still readable: nothing was consumed
  ASSERT_TRUE(w);
  std::optional<IoResult> r = stream_->readNow(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 2u);

  stream_->setReadDeadline(Clock::now() + 30ms);
  w = runFor(ctx_, stream_->waitReadable());
  ASSERT_TRUE(w) << "the deadline did not end the wait";
  EXPECT_TRUE(w->err.isTimeout());
  stream_->setReadDeadline(Clock::time_point::max());

  peer_.shutdown(tcp::socket::shutdown_send);
  w = runFor(ctx_, stream_->waitReadable());
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->err);  // readable: the read tells the end
  r = stream_->readNow(buf);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->err.isEof());
}

TEST_F(TcpStreamTest, CloseEndsAPendingWait) {
  asio::co_spawn(ctx_, closeLater(stream_.get(), 20ms), asio::detached);
  auto w = runFor(ctx_, stream_->waitReadable());
  ASSERT_TRUE(w) << "close did not end the wait";
  EXPECT_EQ(w->err.kind(), Error::Kind::Closed);
  w = runFor(ctx_, stream_->waitReadable());  // after close: at once
  ASSERT_TRUE(w);
  EXPECT_EQ(w->err.kind(), Error::Kind::Closed);
}

TEST_F(TcpStreamTest, DestroyingAStreamWithAnArmedWatchdogIsSafe) {
  stream_->setReadDeadline(Clock::now() + 60s);
  stream_.reset();
  EXPECT_TRUE(drain(ctx_, 5s));

  // And when its deadline has already passed but the wake has not run yet.
  auto [a, b] = loopbackPair(ctx_);
  stream_ = std::make_unique<TcpStream>(std::move(a));
  stream_->setReadDeadline(Clock::now() + 1ms);
  std::this_thread::sleep_for(5ms);
  stream_.reset();
  EXPECT_TRUE(drain(ctx_, 5s));
}

TEST_F(TcpStreamTest, WriteWritesEverything) {
  std::vector<std::uint8_t> data(4 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> got(data.size());
  std::size_t received = 0;
  std::function<void(std::error_code, std::size_t)> onRead = [&](std::error_code ec, std::size_t n) {
    received += n;
    if (!ec && received < got.size())
      peer_.async_read_some(asio::buffer(got.data() + received, got.size() - received), onRead);
  };
  peer_.async_read_some(asio::buffer(got), onRead);
  auto w = runFor(ctx_, stream_->write(data));
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->err);
  EXPECT_EQ(w->n, data.size());
  while (received < got.size() && ctx_.run_one_for(5s) > 0) {
  }
  EXPECT_EQ(got, data);
}

TEST_F(TcpStreamTest, WriteToAResetPeerFails) {
  peer_.set_option(asio::socket_base::linger(true, 0));
  peer_.close();  // RST
  std::vector<std::uint8_t> data(1 << 16, 1);
  Error err;
  for (int i = 0; i < 50 && !err; ++i) {
    auto w = runFor(ctx_, stream_->write(data));
    ASSERT_TRUE(w);
    err = w->err;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), Error::Kind::System);
  EXPECT_EQ(err.message().rfind("write: ", 0), 0u) << err.message();
}

// Reads `total` bytes at most `step` at a time, pausing before each read: a
// slow reader that keeps making room.
asio::awaitable<std::size_t> readSlowly(tcp::socket* s, std::size_t total, std::size_t step,
                                        std::chrono::milliseconds pause) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::vector<std::uint8_t> buf(step);
  std::size_t got = 0;
  while (got < total) {
    t.expires_after(pause);
    co_await t.async_wait(kAwaitTuple);
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kAwaitTuple);
    if (ec) break;
    got += n;
  }
  co_return got;
}

// Reads from a blocking socket until an error (at most 5 s between reads).
std::error_code readToError(tcp::socket& s) {
  const timeval wait{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<std::uint8_t> sink(1 << 20);
  std::error_code ec;
  while (!ec) s.read_some(asio::buffer(sink), ec);
  return ec;
}

bool isOpenFd(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST_F(TcpStreamTest, AWriteThatMakesNoProgressFailsAtItsIdleLimitThenResets) {
  const std::vector<std::uint8_t> data(32 << 20, 0x5a);
  // The watchdog sleeps for a far read deadline first: the write's nearer
  // one must wake it, and fail only the write.
  stream_->setReadDeadline(Clock::now() + 60s);
  std::optional<IoResult> read;
  asio::co_spawn(ctx_, readOnce(stream_.get(), 10),
                 [&](std::exception_ptr, IoResult r) { read = std::move(r); });
  stream_->setWriteIdleLimit(100ms);
  const auto start = Clock::now();
  auto w = runFor(ctx_, writeAll(stream_.get(), &data));
  ASSERT_TRUE(w) << "the stalled write did not end";
  EXPECT_TRUE(w->err.isTimeout());
  EXPECT_EQ(w->err.message(), "i/o timeout");
  EXPECT_GT(w->n, 0u);  // what the socket took before it stalled
  EXPECT_LT(w->n, data.size());
  EXPECT_GE(Clock::now() - start, 100ms);
  ctx_.poll();
  EXPECT_FALSE(read) << "the read ended with the write";

  // A peer that reads nothing loses nothing by a reset, and the kernel
  // drops the queued bytes at once instead of holding them for it.
  (void)stream_->close();  // what is tested is what the peer sees
  EXPECT_EQ(readToError(peer_), asio::error::connection_reset);
  ctx_.poll();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->err.kind(), Error::Kind::Closed);
}

TEST(TcpStreamWrite, AWriteThatKeepsMovingOutlivesItsIdleLimit) {
  // Buffers small enough that the write must wait for the reader many times
  // (the reader's set on the listener, so the handshake's window fits it).
  asio::io_context ctx{1};
  tcp::acceptor acceptor(ctx);
  acceptor.open(tcp::v4());
  acceptor.set_option(asio::socket_base::receive_buffer_size(256 << 10));
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  tcp::socket writer(ctx);
  writer.open(tcp::v4());
  writer.set_option(asio::socket_base::send_buffer_size(64 << 10));
  writer.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  TcpStream stream(std::move(writer));

  const std::vector<std::uint8_t> data(4 << 20, 0x5a);
  asio::co_spawn(ctx, readSlowly(&peer, data.size(), 128 << 10, 10ms), asio::detached);
  stream.setWriteIdleLimit(100ms);
  const auto start = Clock::now();
  auto w = runFor(ctx, writeAll(&stream, &data));
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->err) << w->err.message() << " after " << w->n << " bytes";
  EXPECT_EQ(w->n, data.size());
  EXPECT_GT(Clock::now() - start, 100ms) << "the write never waited past its limit: nothing shown";
}

TEST_F(TcpStreamTest, WithoutAnIdleLimitAStalledWriteWaitsUntilClose) {
  const std::vector<std::uint8_t> data(32 << 20, 0x5a);
  asio::co_spawn(ctx_, closeLater(stream_.get(), 300ms), asio::detached);
  const auto start = Clock::now();
  auto w = runFor(ctx_, writeAll(stream_.get(), &data));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->err.kind(), Error::Kind::Closed);
  EXPECT_GE(Clock::now() - start, 300ms);
}

// Bytes written to s that its peer has not acknowledged yet.
int unacknowledged(tcp::socket& s) {
  int n = -1;
  ::ioctl(s.native_handle(), SIOCOUTQ, &n);
  return n;
}

// close() lets the socket go at once unless bytes it wrote could still be
// lost by a reset (some unacknowledged, or input unread that the close would
// answer with one) while the peer has not ended its side: then it lingers,
// and the peer gets them and the end of stream rather than a reset.
TEST(TcpStreamClose, LingersOnlyWhileWrittenBytesCouldBeLost) {
  struct Case {
    const char* name;
    bool writes, peerSends, peerEnds, lingers;
  };
  for (const Case& c : {Case{"nothing written", false, true, false, false},
                        Case{"written, the peer's end read", true, true, true, false},
                        Case{"written and acknowledged, nothing unread", true, false, false, false},
                        Case{"written, input unread", true, true, false, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx{1};
    auto [a, peer] = loopbackPair(ctx);
    TcpStream s(std::move(a));
    const int fd = s.socket().native_handle();
    if (c.peerSends) asio::write(peer, asio::buffer("unread", 6));
    if (c.peerEnds) {
      peer.shutdown(tcp::socket::shutdown_send);
      ASSERT_EQ(runFor(ctx, readOnce(&s, 6))->n, 6u);
      ASSERT_TRUE(runFor(ctx, readOnce(&s, 6))->err.isEof());
    }
    const std::uint8_t byte = 1;
    if (c.writes) {
      ASSERT_FALSE(runFor(ctx, s.write(std::span(&byte, 1)))->err);
    }
    for (const auto end = Clock::now() + 5s; unacknowledged(s.socket()) != 0 && Clock::now() < end;)
      std::this_thread::sleep_for(1ms);  // loopback acknowledges at once, or nearly
    ASSERT_TRUE(s.close());
    EXPECT_EQ(isOpenFd(fd), c.lingers);
    if (!c.lingers) continue;
    std::uint8_t got[2];
    std::error_code ec;
    EXPECT_EQ(asio::read(peer, asio::buffer(got), ec), 1u);
    EXPECT_EQ(ec, asio::error::eof);  // the byte, then the end: no reset
    peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(drain(ctx, 10s));
    EXPECT_FALSE(isOpenFd(fd));
  }
}

// readFull's failure as an Error (empty on success).
asio::awaitable<Error> readFullError(StreamConn* c, std::span<std::uint8_t> b) {
  Result<void> r = co_await readFull(*c, b);
  co_return r ? Error{} : r.error();
}

FakeStream scripted(std::vector<std::vector<std::uint8_t>> chunks, Error end) {
  FakeStream c;
  for (auto& chunk : chunks) c.script.push_back({std::move(chunk), {}});
  c.end = std::move(end);
  return c;
}

TEST(readFull, FillsAcrossReadsAndMapsShortStreams) {
  asio::io_context ctx;
  std::uint8_t buf[6] = {};
  {
    FakeStream c = scripted({{1, 2}, {3}, {4, 5, 6, 7}}, Error::eof());
    auto e = runFor(ctx, readFullError(&c, buf));
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
    EXPECT_EQ(c.readAsks, (std::vector<std::size_t>{6, 4, 3}));
    EXPECT_EQ(buf[5], 6);
  }
  {
    FakeStream c = scripted({}, Error::eof());
    auto e = runFor(ctx, readFullError(&c, buf));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "EOF");
  }
  {
    FakeStream c = scripted({{1, 2, 3}}, Error::eof());
    auto e = runFor(ctx, readFullError(&c, buf));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Error::Kind::UnexpectedEof);
    EXPECT_EQ(e->message(), "unexpected EOF");
  }
  {
    FakeStream c = scripted({{1}}, Error::timeout());
    auto e = runFor(ctx, readFullError(&c, buf));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isTimeout());  // other errors pass through unchanged
  }
  {
    // The last bytes and end of stream together: the read is complete.
    FakeStream c;
    c.script.push_back({{1, 2, 3, 4, 5, 6}, Error::eof()});
    auto e = runFor(ctx, readFullError(&c, buf));
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
  }
  {
    FakeStream c = scripted({}, Error::eof());
    auto e = runFor(ctx, readFullError(&c, std::span<std::uint8_t>()));
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
    EXPECT_TRUE(c.readAsks.empty());
  }
}

std::uint16_t refusedPort(asio::io_context& ctx) {
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();  // closed on return: connecting is refused
}

TEST(Dial, ConnectsToANumericAddress) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = addrText(acceptor.local_endpoint());
  auto r = runFor(ctx, dial(address));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((**r)->remoteAddr(), address);
  tcp::no_delay nodelay;
  (**r)->socket().get_option(nodelay);
  EXPECT_TRUE(nodelay.value());
}

TEST(Dial, RefusedKeepsTheSystemCause) {
  asio::io_context ctx;
  const std::uint16_t port = refusedPort(ctx);
  auto r = runFor(ctx, dial(fmt::format("127.0.0.1:{}", port)));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  const Error& e = r->error();
  EXPECT_EQ(e.kind(), Error::Kind::System);
  EXPECT_EQ(e.code(), std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_EQ(e.message(), fmt::format("dial tcp 127.0.0.1:{}: connect: {}", port,
                                     std::error_code(ECONNREFUSED, std::system_category()).message()));
  EXPECT_FALSE(e.isFdExhaustion());
}

TEST(Dial, MalformedAddressesFailWithoutConnecting) {
  asio::io_context ctx;
  for (const char* bad : {"no-port", "a:b:1", "127.0.0.1:70000"}) {
    auto r = runFor(ctx, dial(bad));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value()) << bad;
    EXPECT_EQ(r->error().message().rfind("dial tcp: address ", 0), 0u) << r->error().message();
  }
}

TEST(Dial, TriesAddressesInOrderAndKeepsTheLastCause) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  // 127.0.0.2 and 127.0.0.3 listen on nothing; the name's last address works.
  setHostLookupForTesting([](const std::string& host) -> Result<std::vector<asio::ip::address>> {
    if (host == "multi.test")
      return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.2"),
                                            asio::ip::make_address("127.0.0.1")};
    if (host == "dead.test")
      return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.2"),
                                            asio::ip::make_address("127.0.0.3")};
    return std::unexpected(Error(fmt::format("lookup {}: no such host", host)));
  });
  auto r = runFor(ctx, dial(fmt::format("multi.test:{}", port)));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  EXPECT_EQ((**r)->remoteAddr(), fmt::format("127.0.0.1:{}", port));

  const std::uint16_t dead = refusedPort(ctx);
  r = runFor(ctx, dial(fmt::format("dead.test:{}", dead)));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_FALSE(r->error().isLookup());
  EXPECT_EQ(r->error().message().rfind(fmt::format("dial tcp 127.0.0.3:{}: connect: ", dead), 0), 0u)
      << r->error().message();

  r = runFor(ctx, dial("nowhere.test:80"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().message(), "dial tcp: lookup nowhere.test: no such host");
  EXPECT_TRUE(r->error().isLookup());
  setHostLookupForTesting(nullptr);
}

TEST(Dial, DescriptorExhaustionIsDetectable) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = addrText(acceptor.local_endpoint());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor can be made
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = runFor(ctx, dial(address));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().isFdExhaustion()) << r->error().message();
  EXPECT_EQ(r->error().message().rfind(fmt::format("dial tcp {}: socket: ", address), 0), 0u)
      << r->error().message();
}

// A coroutine waiting on a slow lookup while the connection it serves is
// closed is resumed as usual and simply finds that connection closed.
asio::awaitable<std::string> dialThenWrite(std::string address, TcpStream* client) {
  auto dialed = co_await dial(std::move(address));
  const std::uint8_t byte = 1;
  IoResult w = co_await client->write(std::span(&byte, 1));
  co_return fmt::format("{}|{}", dialed ? "dialed" : dialed.error().message(), w.err.message());
}

asio::awaitable<int> closeStream(TcpStream* s) {
  (void)s->close();  // what is tested is the pending operation it ends
  co_return 0;
}

TEST(Dial, ResumesSafelyAfterItsClientWasClosed) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  setHostLookupForTesting([&](const std::string&) -> Result<std::vector<asio::ip::address>> {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  });
  auto [a, b] = loopbackPair(ctx);
  auto client = std::make_unique<TcpStream>(std::move(a));
  std::optional<std::string> out;
  asio::co_spawn(ctx,
                 dialThenWrite(fmt::format("slow.test:{}", acceptor.local_endpoint().port()), client.get()),
                 [&](std::exception_ptr, std::string r) { out = std::move(r); });
  ctx.poll();  // now waiting on the lookup
  ASSERT_TRUE(runFor(ctx, closeStream(client.get())));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(drain(ctx, 10s));
  setHostLookupForTesting(nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "dialed|use of closed network connection");
}

asio::awaitable<std::string> acceptOne(tcp::acceptor* a) {
  auto [ec, s] = co_await a->async_accept(kAwaitTuple);
  if (ec) co_return "accept failed: " + ec.message();
  TcpStream stream(std::move(s));
  co_return stream.remoteAddr();
}

TEST(listenTcp, DualStackAndPrintsIPv4ClientsDotted) {
  asio::io_context ctx;
  auto ln = listenTcp(ctx, "0");
  ASSERT_TRUE(ln) << ln.error().message();
  EXPECT_TRUE(ln->local_endpoint().address().is_v6());
  asio::ip::v6_only v6only;
  ln->get_option(v6only);
  EXPECT_FALSE(v6only.value());
  tcp::acceptor::reuse_address reuse;
  ln->get_option(reuse);
  EXPECT_TRUE(reuse.value());
  const std::uint16_t port = ln->local_endpoint().port();

  tcp::socket v4(ctx);
  v4.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  auto text = runFor(ctx, acceptOne(&*ln));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, addrText(v4.local_endpoint()));
  EXPECT_EQ(text->rfind("127.0.0.1:", 0), 0u) << *text;

  tcp::socket v6(ctx);
  std::error_code ec;
  v6.connect(tcp::endpoint(asio::ip::address_v6::loopback(), port), ec);
  if (!ec) {
    text = runFor(ctx, acceptOne(&*ln));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("[::1]:", 0), 0u) << *text;
  }

  auto again = listenTcp(ctx, std::to_string(port));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_EQ(again.error().message(),
            fmt::format("listen tcp :{}: bind: {}", port,
                        std::error_code(EADDRINUSE, std::system_category()).message()));

  // A close posted from another thread ends the pending accept on its own context.
  auto shared = std::make_shared<tcp::acceptor>(std::move(*ln));
  asio::co_spawn(ctx, acceptOne(shared.get()), [&](std::exception_ptr, std::string r) { text = r; });
  text.reset();
  ctx.restart();
  ctx.poll();
  std::thread([&] { postClose(shared); }).join();
  EXPECT_TRUE(drain(ctx, 5s));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("accept failed: ", 0), 0u) << *text;
  EXPECT_FALSE(shared->is_open());

  auto bad = listenTcp(ctx, "70000");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "listen tcp :70000: invalid port");
}

}  // namespace
}  // namespace ostrel
