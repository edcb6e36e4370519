#include "ostrel/stream/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/base/buffers.h"
#include "ostrel/base/log.h"
#include "ostrel/crypto/encrypt_ahead.h"
#include "ostrel/protocol/header.h"
#include "ostrel/stream/conn.h"
#include "ostrel/stream/header_reader.h"
#include "ostrel/stream/turn_budget.h"
#include "tests/unit/fake_stream.h"
#include "tests/unit/loopback.h"
#include "tests/unit/ostrel/base/failing_buffers.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing_loopback::drain;
using testing_loopback::FakeStream;
using testing_loopback::loopbackPair;
using testing_loopback::runFor;
using Bytes = std::vector<std::uint8_t>;

// The pumps' time-out source and debug switch.
IdleTimeout readTimeout{0ns};
DebugLog debug;

asio::awaitable<int> pump(std::shared_ptr<StreamConn> src, std::shared_ptr<StreamConn> dst,
                          TrafficHook hook) {
  co_await pipeThenClose(std::move(src), std::move(dst), readTimeout, std::move(hook), debug);
  co_return 0;
}

// Keeps at least `n` idle chunks in this thread's list so that counts are exact.
void primeChunks(std::size_t n) {
  std::vector<Buffer> held;
  for (std::size_t i = 0; i < n; ++i) held.push_back(chunk_pool::get().value());
  for (auto& b : held) chunk_pool::put(std::move(b));
}

// Restores readTimeout and the debug switch after each test.
class PipeTest : public ::testing::Test {
 protected:
  ~PipeTest() override {
    readTimeout.store(std::chrono::nanoseconds{0});
    debug.on = false;
  }
  asio::io_context ctx_{1};
  std::vector<std::int64_t> hooked_;
  TrafficHook hook_ = [this](std::int64_t n) { hooked_.push_back(n); };
};

TEST_F(PipeTest, CopiesUntilEndOfStreamThenClosesOnlyDst) {
  auto [srcSock, srcPeer] = loopbackPair(ctx_);
  auto [dstSock, dstPeer] = loopbackPair(ctx_);
  auto src = std::make_shared<TcpStream>(std::move(srcSock));
  auto dst = std::make_shared<TcpStream>(std::move(dstSock));
  const Bytes data(100, 0x42);
  asio::write(srcPeer, asio::buffer(data));
  srcPeer.shutdown(tcp::socket::shutdown_send);

  primeChunks(2);  // keep two idle so the count is exact
  const std::size_t idle = chunk_pool::idle();
  ASSERT_TRUE(runFor(ctx_, pump(src, dst, hook_)));
  EXPECT_EQ(chunk_pool::idle(), idle);  // the pump's chunk is back

  EXPECT_EQ(hooked_, (std::vector<std::int64_t>{100, 0}));
  Bytes got(200);
  std::error_code ec;
  const std::size_t n = asio::read(dstPeer, asio::buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);  // dst was closed after the bytes
  got.resize(n);
  EXPECT_EQ(got, data);
  EXPECT_TRUE(src->socket().is_open());  // src is left alone
  EXPECT_FALSE(dst->socket().is_open());
}

TEST_F(PipeTest, BytesThatComeWithTheErrorAreWrittenThenItStops) {
  auto src = std::make_shared<FakeStream>();
  auto dst = std::make_shared<FakeStream>();
  src->script.push_back({Bytes{1, 2, 3, 4, 5, 6, 7}, Error::eof()});
  src->script.push_back({Bytes{9}, {}});  // never read
  ASSERT_TRUE(runFor(ctx_, pump(src, dst, hook_)));
  EXPECT_EQ(hooked_, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(dst->written, (Bytes{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(src->readAsks, (std::vector<std::size_t>{kChunkSize}));
  EXPECT_EQ(src->closes, 0);
  EXPECT_EQ(dst->closes, 1);
}

TEST_F(PipeTest, WithoutAHookItCopiesTheSame) {
  auto src = std::make_shared<FakeStream>();
  auto dst = std::make_shared<FakeStream>();
  src->script.push_back({Bytes(kChunkSize, 1), {}});
  src->script.push_back({Bytes{2, 3}, {}});
  ASSERT_TRUE(runFor(ctx_, pump(src, dst, nullptr)));
  EXPECT_EQ(dst->writeSizes, (std::vector<std::size_t>{kChunkSize, 2}));
  EXPECT_EQ(src->readAsks.size(), 3u);
  EXPECT_EQ(dst->closes, 1);
}

// Captures the debug log's lines through a pipe.
class DebugCapture {
 public:
  DebugCapture() {
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
    old_ = logdetail::setSinkFd(logdetail::Sink::Debug, fds_[1]);
  }
  ~DebugCapture() {
    logdetail::setSinkFd(logdetail::Sink::Debug, old_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string text() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int old_ = -1;
};

TEST_F(PipeTest, AFailedWriteStopsAndIsLoggedOnlyInDebug) {
  for (bool debugOn : {true, false}) {
    debug.on = debugOn;
    auto src = std::make_shared<FakeStream>();
    auto dst = std::make_shared<FakeStream>();
    src->script.push_back({Bytes{1, 2, 3}, {}});
    src->script.push_back({Bytes{4}, {}});
    dst->writeErr = Error("broken pipe");
    hooked_.clear();
    DebugCapture capture;
    ASSERT_TRUE(runFor(ctx_, pump(src, dst, hook_)));
    const std::string lines = capture.text();
    if (debugOn) {
      EXPECT_NE(lines.find("write: broken pipe\n"), std::string::npos) << lines;
      EXPECT_EQ(lines.rfind("[DEBUG] ", 0), 0u) << lines;
    } else {
      EXPECT_EQ(lines, "");
    }
    EXPECT_EQ(src->readAsks.size(), 1u);  // no further reads
    EXPECT_EQ(hooked_, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(dst->closes, 1);
    EXPECT_EQ(src->closes, 0);
  }
}

TEST_F(PipeTest, ReadErrorsAreNeverLogged) {
  debug.on = true;
  auto src = std::make_shared<FakeStream>();
  auto dst = std::make_shared<FakeStream>();
  src->end = Error("read: connection reset by peer");
  DebugCapture capture;
  ASSERT_TRUE(runFor(ctx_, pump(src, dst, hook_)));
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(hooked_, (std::vector<std::int64_t>{0}));
}

TEST_F(PipeTest, DeadlineIsRenewedBeforeEveryReadOnlyWithATimeout) {
  auto src = std::make_shared<FakeStream>();
  auto dst = std::make_shared<FakeStream>();
  src->script.push_back({Bytes{1}, {}});
  src->script.push_back({Bytes{2}, {}});
  ASSERT_TRUE(runFor(ctx_, pump(src, dst, hook_)));
  EXPECT_EQ(src->deadlineSets, 0);  // readTimeout 0: untouched

  readTimeout.store(30s);
  src = std::make_shared<FakeStream>();
  src->script.push_back({Bytes{1}, {}});
  src->script.push_back({Bytes{2}, {}});
  const auto before = Clock::now();
  ASSERT_TRUE(runFor(ctx_, pump(src, dst, hook_)));
  EXPECT_EQ(src->deadlineSets, 3);  // one per read, the failing one included
  EXPECT_GE(src->deadline, before + 30s);
  EXPECT_LE(src->deadline, Clock::now() + 30s);
}

TEST_F(PipeTest, SetReadTimeoutLeavesAnEarlierDeadlineWhenZero) {
  FakeStream c;
  c.setReadDeadline(Clock::time_point::min());
  setReadTimeout(c, readTimeout);
  EXPECT_EQ(c.deadlineSets, 1);
  readTimeout.store(std::chrono::nanoseconds::max());  // too large to add: no deadline
  setReadTimeout(c, readTimeout);
  EXPECT_EQ(c.deadline, Clock::time_point::max());
}

TEST_F(PipeTest, AnIdleSourceTimesOut) {
  readTimeout.store(50ms);
  auto [srcSock, srcPeer] = loopbackPair(ctx_);
  auto src = std::make_shared<TcpStream>(std::move(srcSock));
  auto dst = std::make_shared<FakeStream>();
  const auto start = Clock::now();
  ASSERT_TRUE(runFor(ctx_, pump(src, dst, hook_), 10s)) << "the pump did not time out";
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(hooked_, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(dst->closes, 1);
  EXPECT_TRUE(dst->written.empty());
}

// The time-out applies to writes too: a destination that takes nothing
// ends the pump although its source never goes quiet.
TEST_F(PipeTest, AStalledDestinationEndsThePumpAtTheTimeOut) {
  debug.on = true;
  readTimeout.store(100ms);
  auto [srcSock, srcPeer] = loopbackPair(ctx_);
  auto [dstSock, dstPeer] = loopbackPair(ctx_);  // dstPeer never reads
  auto src = std::make_shared<TcpStream>(std::move(srcSock));
  auto dst = std::make_shared<TcpStream>(std::move(dstSock));
  const Bytes flood(64 << 20, 0x17);
  asio::async_write(srcPeer, asio::buffer(flood), [](std::error_code, std::size_t) {});
  DebugCapture capture;
  const auto start = Clock::now();
  ASSERT_TRUE(runFor(ctx_, pump(src, dst, hook_), 10s)) << "the stalled write did not end the pump";
  EXPECT_GE(Clock::now() - start, 100ms);
  const std::string lines = capture.text();
  EXPECT_NE(lines.find("write: i/o timeout\n"), std::string::npos) << lines;
  EXPECT_FALSE(dst->socket().is_open());
  EXPECT_TRUE(src->socket().is_open());
}

// A pump whose source is silent holds no chunk: it waits for readability,
// then takes one for the data and gives it back before it waits again.
TEST_F(PipeTest, AnIdlePumpHoldsNoChunk) {
  auto [srcSock, srcPeer] = loopbackPair(ctx_);
  auto [dstSock, dstPeer] = loopbackPair(ctx_);
  auto src = std::make_shared<TcpStream>(std::move(srcSock));
  auto dst = std::make_shared<TcpStream>(std::move(dstSock));
  primeChunks(2);
  const std::size_t idle = chunk_pool::idle();
  bool done = false;
  asio::co_spawn(ctx_, pump(src, dst, hook_), [&](std::exception_ptr, int) { done = true; });
  ctx_.restart();
  ctx_.poll();  // the pump is now waiting
  EXPECT_FALSE(done);
  EXPECT_EQ(chunk_pool::idle(), idle) << "a waiting pump holds a chunk";

  for (int round = 0; round < 3; ++round) {
    const Bytes data(1000 + round, static_cast<std::uint8_t>(round));
    asio::write(srcPeer, asio::buffer(data));
    Bytes got(data.size());
    // The peer reads on its own thread while the pump runs here.
    std::thread reader([&] { asio::read(dstPeer, asio::buffer(got)); });
    const auto limit = Clock::now() + 10s;
    while (hooked_.size() < static_cast<std::size_t>(round) + 1 && Clock::now() < limit)
      ctx_.run_one_for(10ms);
    reader.join();
    EXPECT_EQ(got, data);
    ctx_.restart();
    ctx_.poll();
    EXPECT_EQ(chunk_pool::idle(), idle) << "the chunk is back before the pump waits again";
  }
  srcPeer.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(drain(ctx_));
  EXPECT_TRUE(done);
  EXPECT_EQ(hooked_, (std::vector<std::int64_t>{1000, 1001, 1002, 0}));
}

// More than a turn's worth of data queued at once: the pump reads on after
// its turn without waiting for readability (no new edge would come while the
// data sits there), and the bytes arrive whole and in order. A second pump
// on the same thread keeps moving meanwhile.
TEST_F(PipeTest, ABusySourceIsRelayedWholeAndInOrderWithoutStarvingOthers) {
  auto [srcSock, srcPeer] = loopbackPair(ctx_);
  auto [dstSock, dstPeer] = loopbackPair(ctx_);
  auto [otherSrcSock, otherSrcPeer] = loopbackPair(ctx_);
  auto [otherDstSock, otherDstPeer] = loopbackPair(ctx_);
  auto src = std::make_shared<TcpStream>(std::move(srcSock));
  auto dst = std::make_shared<TcpStream>(std::move(dstSock));
  Bytes data(40 * kChunkSize + 321);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes got;
  std::thread writer([&] {
    asio::write(srcPeer, asio::buffer(data));
    srcPeer.shutdown(tcp::socket::shutdown_send);
  });
  std::thread reader([&] {
    Bytes buf(65536);
    std::error_code ec;
    for (std::size_t n; (n = dstPeer.read_some(asio::buffer(buf), ec)) > 0 || !ec;)
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  });
  // The other pump relays one byte per round trip while the busy one runs.
  auto otherSrc = std::make_shared<TcpStream>(std::move(otherSrcSock));
  auto otherDst = std::make_shared<TcpStream>(std::move(otherDstSock));
  std::atomic<int> echoed{0};
  std::thread other([&] {
    std::uint8_t b = 1;
    std::error_code ec;
    while (echoed < 20 && !ec) {
      asio::write(otherSrcPeer, asio::buffer(&b, 1), ec);
      asio::read(otherDstPeer, asio::buffer(&b, 1), ec);
      if (!ec) ++echoed;
    }
    otherSrcPeer.shutdown(tcp::socket::shutdown_send, ec);
  });
  asio::co_spawn(ctx_, pump(otherSrc, otherDst, nullptr), asio::detached);
  std::vector<std::int64_t> counts;
  ASSERT_TRUE(runFor(ctx_, pump(src, dst, [&](std::int64_t n) { counts.push_back(n); }), 30s));
  writer.join();
  reader.join();
  ASSERT_TRUE(drain(ctx_));
  other.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost or out of order";
  std::int64_t total = 0;
  for (std::int64_t n : counts) {
    EXPECT_LE(n, static_cast<std::int64_t>(kChunkSize));
    total += n;
  }
  EXPECT_EQ(total, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(echoed, 20);
}

// No memory for a turn's chunk: only that stream stops (its destination
// closed as after a failed read, nothing of it relayed); a pump of the same
// thread waiting meanwhile relays once memory can be had.
TEST_F(PipeTest, ATurnThatFindsNoChunkStopsOnlyItsStream) {
  auto [ySrcSock, ySrcPeer] = loopbackPair(ctx_);
  auto [yDstSock, yDstPeer] = loopbackPair(ctx_);
  auto ySrc = std::make_shared<TcpStream>(std::move(ySrcSock));
  auto yDst = std::make_shared<TcpStream>(std::move(yDstSock));
  bool yDone = false;
  asio::co_spawn(ctx_, pump(ySrc, yDst, nullptr), [&](std::exception_ptr, int) { yDone = true; });
  ctx_.poll();  // y waits for input

  auto [xSrcSock, xSrcPeer] = loopbackPair(ctx_);
  auto [xDstSock, xDstPeer] = loopbackPair(ctx_);
  auto xSrc = std::make_shared<TcpStream>(std::move(xSrcSock));
  auto xDst = std::make_shared<TcpStream>(std::move(xDstSock));
  asio::write(xSrcPeer, asio::buffer(Bytes(100, 0x11)));
  while (chunk_pool::idle() > 0) (void)chunk_pool::get();
  {
    FailingBuffers noMemory;
    ASSERT_TRUE(runFor(ctx_, pump(xSrc, xDst, hook_)));
  }
  Bytes got(200);
  std::error_code ec;
  EXPECT_EQ(asio::read(xDstPeer, asio::buffer(got), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);  // x's destination closed, nothing relayed
  EXPECT_TRUE(hooked_.empty());
  EXPECT_FALSE(yDone);

  const Bytes data(300, 0x22);
  asio::write(ySrcPeer, asio::buffer(data));
  ySrcPeer.shutdown(tcp::socket::shutdown_send);
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!yDone && std::chrono::steady_clock::now() < limit) ctx_.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(yDone);
  got.resize(400);
  got.resize(asio::read(yDstPeer, asio::buffer(got), ec));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, data);
}

// The handler's arrangement: client <-> Conn, target <-> plain stream, one
// pump each way. When the target ends, its pump closes the Conn, which ends
// the other pump's read, which closes the target stream.
TEST_F(PipeTest, TwoPumpsRelayAndBringEachOtherDown) {
  auto port = newCipher("chacha20-ietf", "relay password");
  ASSERT_TRUE(port);
  auto [clientSide, client] = loopbackPair(ctx_);
  auto [targetSide, target] = loopbackPair(ctx_);
  primeChunks(4);
  const std::size_t idle = chunk_pool::idle();

  auto conn = newConn(std::make_unique<TcpStream>(std::move(clientSide)), port->copy());
  auto remote = std::make_shared<TcpStream>(std::move(targetSide));
  std::vector<std::int64_t> up, down;
  bool upDone = false;
  asio::co_spawn(ctx_, pump(conn, remote, [&](std::int64_t n) { up.push_back(n); }),
                 [&](std::exception_ptr, int) { upDone = true; });

  // The client: its vector and "hello" encrypted.
  Cipher enc = port->copy(), dec = port->copy();
  Bytes wire(12 + 5);
  ASSERT_TRUE(enc.initEncrypt(std::span(wire).first(12)));
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(enc.encrypt(std::span(wire).subspan(12), hello));
  asio::write(client, asio::buffer(wire));
  // The target answers and ends only once the request has reached it; a
  // target that ends first may lose what is still on its way to it.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (up.empty() && std::chrono::steady_clock::now() < limit)
    ctx_.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(up, (std::vector<std::int64_t>{5}));
  asio::write(target, asio::buffer("world", 5));
  target.shutdown(tcp::socket::shutdown_send);

  ASSERT_TRUE(runFor(ctx_, pump(remote, conn, [&](std::int64_t n) { down.push_back(n); })));
  conn.reset();
  remote.reset();
  ASSERT_TRUE(drain(ctx_, 10s));
  EXPECT_TRUE(upDone);

  Bytes atTarget(5);
  asio::read(target, asio::buffer(atTarget));
  EXPECT_EQ(atTarget, hello);
  Bytes reply(12 + 5), plain(5);
  asio::read(client, asio::buffer(reply));
  ASSERT_TRUE(dec.initDecrypt(std::span(reply).first(12)));
  ASSERT_TRUE(dec.decrypt(plain, std::span(reply).subspan(12)));
  EXPECT_EQ(plain, (Bytes{'w', 'o', 'r', 'l', 'd'}));
  EXPECT_EQ(down, (std::vector<std::int64_t>{5, 0}));
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up.front(), 5);
  EXPECT_EQ(up.back(), 0);
  std::error_code ec;
  Bytes rest(8);
  asio::read(client, asio::buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);  // the client sees its connection closed
  asio::read(target, asio::buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);  // and so does the target
  EXPECT_EQ(chunk_pool::idle(), idle);  // every chunk the pumps and the Conn took is back
}

// A lone busy stream into an encrypting connection, with the encryption
// ahead on the thread's helper forced on: the client gets exactly the bytes,
// in order, and every chunk goes back to the pool. Every method but the CTR
// ones encrypts ahead (a serial cipher, and ciphers slower than copying);
// CTR's encryption stays on the pump's thread.
TEST_F(PipeTest, ALoneStreamEncryptedAheadReachesTheClientByteForByte) {
  struct Forced {
    Forced() { encrypt_ahead::enableOnThisThread(/*checkIdle=*/false); }
    ~Forced() { encrypt_ahead::disableOnThisThread(); }
  } forced;
  if (!encrypt_ahead::enabled()) GTEST_SKIP() << "switched off by OSTREL_ENCRYPT_AHEAD=0";
  const struct {
    const char* method;
    bool ahead;
  } cases[] = {{"aes-256-cfb", true}, {"chacha20-ietf", true}, {"salsa20", true},
               {"rc4-md5", true},     {"bf-cfb", true},        {"aes-128-ctr", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto port = newCipher(c.method, "relay password");
    ASSERT_TRUE(port);
    const auto ivLen = port->info().ivBytes();
    auto [clientSide, client] = loopbackPair(ctx_);
    auto [targetSide, target] = loopbackPair(ctx_);
    primeChunks(8);
    const std::size_t idle = chunk_pool::idle();
    const encrypt_ahead::Counts before = encrypt_ahead::countsOnThisThread();

    auto conn = newConn(std::make_unique<TcpStream>(std::move(clientSide)), port->copy());
    auto remote = std::make_shared<TcpStream>(std::move(targetSide));
    Bytes data((std::string_view(c.method) == "bf-cfb" ? 10 : 60) * kChunkSize + 4321);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
    std::thread writer([&] {
      asio::write(target, asio::buffer(data));
      target.shutdown(tcp::socket::shutdown_send);
    });
    Bytes wire;
    std::thread reader([&] {
      Bytes buf(65536);
      std::error_code ec;
      for (std::size_t n; (n = client.read_some(asio::buffer(buf), ec)) > 0 || !ec;)
        wire.insert(wire.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    });
    std::int64_t counted = 0;
    ASSERT_TRUE(runFor(ctx_, pump(remote, conn, [&](std::int64_t n) { counted += n; }), 30s));
    writer.join();
    conn.reset();
    remote.reset();
    ASSERT_TRUE(drain(ctx_));
    reader.join();

    ASSERT_EQ(wire.size(), ivLen + data.size());
    Cipher dec = port->copy();
    ASSERT_TRUE(dec.initDecrypt(std::span(wire).first(ivLen)));
    Bytes plain(data.size());
    ASSERT_TRUE(dec.decrypt(plain, std::span(wire).subspan(ivLen)));
    EXPECT_TRUE(plain == data) << "bytes changed, lost or out of order";
    EXPECT_EQ(counted, static_cast<std::int64_t>(data.size()));
    const encrypt_ahead::Counts after = encrypt_ahead::countsOnThisThread();
    if (c.ahead)
      EXPECT_GT(after.ran + after.takenBack, before.ran + before.takenBack) << "nothing was encrypted ahead";
    else EXPECT_EQ(after.ran + after.takenBack, before.ran + before.takenBack) << "encrypted ahead";
    EXPECT_EQ(chunk_pool::idle(), idle);
  }
}

// A source that always has a full chunk queued, for `chunks` reads, then
// ends; its `wakeAt`th read runs `atRead` first.
class BusySource final : public StreamConn {
 public:
  BusySource(asio::any_io_executor ex, int chunks) : ex_(std::move(ex)), chunks_(chunks) {}
  int reads = 0;
  int wakeAt = 0;
  std::function<void()> atRead;

  std::optional<IoResult> readNow(std::span<std::uint8_t> b) override {
    if (++reads == wakeAt && atRead) atRead();
    if (reads > chunks_) return IoResult{0, Error::eof()};
    return IoResult{b.size(), {}};
  }
  asio::awaitable<IoResult> read(std::span<std::uint8_t> b) override { co_return *readNow(b); }
  bool canWaitReadable() const override { return true; }
  void waitReadableThen(WaitCallback then) override {
    asio::post(ex_, [then = std::move(then)]() mutable { then(IoResult{}); });
  }
  asio::awaitable<IoResult> write(std::span<const std::uint8_t> b) override {
    co_return IoResult{b.size(), {}};
  }
  Result<void> close() override { return {}; }
  void setReadDeadline(Clock::time_point /*t*/) override {}
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }

 private:
  asio::any_io_executor ex_;
  int chunks_;
};

// A source with nothing until ready(), then one request, then its end.
class RequestSource final : public StreamConn {
 public:
  explicit RequestSource(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void ready() {
    ready_ = true;
    if (waiting_) asio::post(ex_, [then = std::move(waiting_)]() mutable { then(IoResult{}); });
  }
  std::optional<IoResult> readNow(std::span<std::uint8_t> b) override {
    if (!ready_) return std::nullopt;
    if (sent_) return IoResult{0, Error::eof()};
    sent_ = true;
    std::fill_n(b.begin(), 100, std::uint8_t{7});
    return IoResult{100, {}};
  }
  asio::awaitable<IoResult> read(std::span<std::uint8_t> /*b*/) override {
    co_return IoResult{0, Error::eof()};
  }
  bool canWaitReadable() const override { return true; }
  void waitReadableThen(WaitCallback then) override {
    if (!ready_) waiting_ = std::move(then);
    else asio::post(ex_, [then = std::move(then)]() mutable { then(IoResult{}); });
  }
  asio::awaitable<IoResult> write(std::span<const std::uint8_t> b) override {
    co_return IoResult{b.size(), {}};
  }
  Result<void> close() override { return {}; }
  void setReadDeadline(Clock::time_point /*t*/) override {}
  std::string localAddr() const override { return "127.0.0.1:3"; }
  std::string remoteAddr() const override { return "127.0.0.1:4"; }

 private:
  asio::any_io_executor ex_;
  bool ready_ = false, sent_ = false;
  WaitCallback waiting_;
};

// One worker, a bulk stream that always has data queued, and a request on
// another connection that becomes ready during the bulk stream's turn: the
// request is relayed as soon as that turn, bounded by the turn budget, is
// over, while the bulk stream still has data ready.
TEST_F(PipeTest, ARequestBesideABusyStreamWaitsOnlyForTheRestOfItsTurn) {
  constexpr int kBulkChunks = 200;
  auto bulk = std::make_shared<BusySource>(ctx_.get_executor(), kBulkChunks);
  auto request = std::make_shared<RequestSource>(ctx_.get_executor());
  auto bulkSink = std::make_shared<FakeStream>();
  std::vector<int> bulkReadsAtReply;  // the bulk stream's reads when the request's bytes were written
  struct ReplySink final : public StreamConn {
    std::function<void()> onWrite;
    asio::awaitable<IoResult> read(std::span<std::uint8_t> /*b*/) override {
      co_return IoResult{0, Error::eof()};
    }
    asio::awaitable<IoResult> write(std::span<const std::uint8_t> b) override {
      onWrite();
      co_return IoResult{b.size(), {}};
    }
    Result<void> close() override { return {}; }
    void setReadDeadline(Clock::time_point /*t*/) override {}
    std::string localAddr() const override { return "127.0.0.1:5"; }
    std::string remoteAddr() const override { return "127.0.0.1:6"; }
  };
  auto replySink = std::make_shared<ReplySink>();
  replySink->onWrite = [&] { bulkReadsAtReply.push_back(bulk->reads); };
  constexpr int kReadyAt = 2;
  bulk->wakeAt = kReadyAt;
  bulk->atRead = [&] { request->ready(); };
  std::int64_t bulkBytes = 0;
  // The request's pump first, so that it waits before the bulk stream runs.
  asio::co_spawn(ctx_, pump(request, replySink, nullptr), asio::detached);
  asio::co_spawn(ctx_, pump(bulk, bulkSink, [&](std::int64_t n) { bulkBytes += n; }), asio::detached);
  ASSERT_TRUE(drain(ctx_));

  ASSERT_EQ(bulkReadsAtReply.size(), 1U);
  const int turnReads = static_cast<int>(TurnBudget::kTurnBytes / kChunkSize);
  EXPECT_LE(bulkReadsAtReply[0], turnReads) << "the request waited behind more than one bounded turn";
  EXPECT_LT(bulkReadsAtReply[0], kBulkChunks) << "the bulk stream had drained before the request went";
  EXPECT_EQ(bulkBytes, static_cast<std::int64_t>(kBulkChunks * kChunkSize));  // all of it relayed after
}

// Turns the thread's helper on without the idle check for a test's span.
struct ForcedAhead {
  ForcedAhead() { encrypt_ahead::enableOnThisThread(/*checkIdle=*/false); }
  ~ForcedAhead() { encrypt_ahead::disableOnThisThread(); }
  ForcedAhead(const ForcedAhead&) = delete;
  ForcedAhead& operator=(const ForcedAhead&) = delete;
};

// Whether OSTREL_DECRYPT_AHEAD=0 keeps decryption on the worker (to compare a run without it).
bool decryptAheadOff() {
  const char* v = std::getenv("OSTREL_DECRYPT_AHEAD");
  return v != nullptr && std::string_view(v) == "0";
}

int aheadJobs() {
  const encrypt_ahead::Counts c = encrypt_ahead::countsOnThisThread();
  return c.ran + c.takenBack;
}

// A client of the relay on a socket of its own: its vector, then the target
// header and `data`, encrypted in one stream and written in pieces of
// uneven sizes (so that the relay's reads end anywhere in the stream and in
// the chunks), then the end of its stream; or, with `beforeReset`, once that
// returns, a reset of the connection (which drops what is still unsent).
class PipeClient {
 public:
  PipeClient(const Cipher& port, tcp::socket socket, const Bytes& data,
             std::function<void()> beforeReset = {})
      : socket_(std::move(socket)) {
    Cipher enc = port.copy();
    wire_.resize(static_cast<std::size_t>(port.info().ivLen));
    EXPECT_TRUE(enc.initEncrypt(wire_));
    std::array<std::uint8_t, kLenIPv6> header{};
    const std::size_t headerLen = buildHeader(asio::ip::make_address("127.0.0.1"), 8443, header);
    Bytes plain(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(headerLen));
    plain.insert(plain.end(), data.begin(), data.end());
    const std::size_t at = wire_.size();
    wire_.resize(at + plain.size());
    EXPECT_TRUE(enc.encrypt(std::span(wire_).subspan(at), plain));
    thread_ = std::thread([this, beforeReset = std::move(beforeReset)] {
      std::error_code ec;
      for (std::size_t at = 0, i = 0; at < wire_.size() && !ec; ++i) {
        const std::size_t piece = std::min(wire_.size() - at, 1 + (i * 7919 + 13) % 70000);
        asio::write(socket_, asio::buffer(wire_.data() + at, piece), ec);
        at += piece;
      }
      if (beforeReset) {
        beforeReset();
        socket_.set_option(asio::socket_base::linger(true, 0), ec);
        socket_.close(ec);
      } else {
        socket_.shutdown(tcp::socket::shutdown_send, ec);
      }
    });
  }
  ~PipeClient() { join(); }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  tcp::socket socket_;
  Bytes wire_;
  std::thread thread_;
};

// A target that takes everything until its peer's end (or, with `stopAt`,
// until it has that many bytes, then resets the connection).
class PipeTarget {
 public:
  explicit PipeTarget(tcp::socket socket, std::optional<std::size_t> stopAt = {})
      : socket_(std::move(socket)) {
    thread_ = std::thread([this, stopAt] {
      Bytes buf(65536);
      std::error_code ec;
      while (!stopAt || got_.size() < *stopAt) {
        const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
        got_.insert(got_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        {
          const std::lock_guard lock(mu_);
          received_ = got_.size();
        }
        cv_.notify_all();
        if (ec) break;
      }
      if (stopAt) {
        socket_.set_option(asio::socket_base::linger(true, 0), ec);
        socket_.close(ec);
      }
    });
  }
  ~PipeTarget() { join(); }
  PipeTarget(const PipeTarget&) = delete;
  PipeTarget& operator=(const PipeTarget&) = delete;
  // What came, once the target has ended.
  const Bytes& got() {
    join();
    return got_;
  }
  // Until n bytes have come (at most 20 s).
  void waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return received_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t received_ = 0;
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  tcp::socket socket_;
  Bytes got_;
  std::thread thread_;
};

// The same socket on another context.
tcp::socket toContext(asio::io_context& ctx, tcp::socket s) {
  const tcp protocol = s.local_endpoint().protocol();
  return {ctx, protocol, s.release()};
}

Bytes pattern(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  return data;
}

// The relay's upstream as the server runs it: the header read from the
// client's first decrypted bytes, then the pump to the target. Returns the
// header's port (0 when it failed).
asio::awaitable<int> headerThenPump(std::shared_ptr<Conn> conn, std::shared_ptr<StreamConn> target,
                                    TrafficHook hook) {
  Result<Target> t = co_await getRequest(*conn, readTimeout);
  if (!t) co_return 0;
  co_await pipeThenClose(conn, std::move(target), readTimeout, std::move(hook), debug);
  co_return t->port;
}

// A lone busy stream out of a decrypting connection, with the decryption
// ahead on the thread's helper forced on: the target gets exactly the bytes,
// in order, though the client's writes end anywhere in the chunks; the
// header is read first, from the first decrypted bytes, and what came with
// it reaches the target before what the helper decrypted. Every method but
// the AES ones (CFB decrypts many blocks at once, CTR is faster than the
// copy) decrypts ahead; theirs stays on the pump's thread.
TEST_F(PipeTest, ALoneStreamDecryptedAheadReachesTheTargetByteForByte) {
  const ForcedAhead forced;
  if (!encrypt_ahead::enabled() || decryptAheadOff()) GTEST_SKIP() << "switched off by OSTREL_*_AHEAD=0";
  const struct {
    const char* method;
    bool ahead;
    std::size_t chunks;
  } cases[] = {{"rc4-md5", true, 60},  {"salsa20", true, 60},      {"chacha20-ietf", true, 60},
               {"chacha20", true, 30}, {"bf-cfb", true, 10},       {"cast5-cfb", true, 10},
               {"des-cfb", true, 6},   {"aes-256-cfb", false, 30}, {"aes-128-ctr", false, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto port = newCipher(c.method, "relay password");
    ASSERT_TRUE(port);
    auto [clientSide, clientSock] = loopbackPair(ctx_);
    auto [targetSide, targetSock] = loopbackPair(ctx_);
    primeChunks(8);
    const std::size_t idle = chunk_pool::idle();
    const int before = aheadJobs();

    auto conn = newConn(std::make_unique<TcpStream>(std::move(clientSide)), port->copy());
    auto remote = std::make_shared<TcpStream>(std::move(targetSide));
    const Bytes data = pattern(c.chunks * kChunkSize + 4321);
    PipeClient client(*port, std::move(clientSock), data);
    PipeTarget target(std::move(targetSock));
    std::int64_t counted = 0;
    const std::optional<int> headerPort =
        runFor(ctx_, headerThenPump(conn, remote, [&](std::int64_t n) { counted += n; }), 30s);
    ASSERT_TRUE(headerPort);
    EXPECT_EQ(*headerPort, 8443);
    client.join();
    conn.reset();
    remote.reset();
    ASSERT_TRUE(drain(ctx_));
    EXPECT_TRUE(target.got() == data) << "bytes changed, lost or out of order";
    EXPECT_EQ(counted, static_cast<std::int64_t>(data.size()));
    if (c.ahead) {
      EXPECT_GT(aheadJobs(), before) << "nothing was decrypted ahead";
    } else {
      EXPECT_EQ(aheadJobs(), before) << "decrypted ahead";
    }
    EXPECT_EQ(chunk_pool::idle(), idle);
  }
}

// A stream decrypted ahead that ends while chunks are with the helper: the
// client's end of stream or reset comes with chunks read ahead of the
// writes, or the target goes away while the pump writes. What was read
// before the end reaches the target in order (all of it at an end of
// stream), the pump closes the target's side and stops, and every chunk goes
// back to the pool once the helper has left it (the address sanitizer
// watches the chunks and the stream's state).
TEST_F(PipeTest, ADecryptingStreamThatEndsOrFailsWithChunksAheadStopsCleanly) {
  const ForcedAhead forced;
  if (!encrypt_ahead::enabled() || decryptAheadOff()) GTEST_SKIP() << "switched off by OSTREL_*_AHEAD=0";
  enum class End { ClientEnds, ClientResets, TargetResets };
  for (const End end : {End::ClientEnds, End::ClientResets, End::TargetResets}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The slowest to decrypt of the methods: chunks stay with the helper longest.
    auto port = newCipher("des-cfb", "relay password");
    ASSERT_TRUE(port);
    auto [clientSide, clientSock] = loopbackPair(ctx_);
    auto [targetSide, targetSock] = loopbackPair(ctx_);
    primeChunks(8);
    const std::size_t idle = chunk_pool::idle();
    const int before = aheadJobs();

    auto conn = newConn(std::make_unique<TcpStream>(std::move(clientSide)), port->copy());
    auto remote = std::make_shared<TcpStream>(std::move(targetSide));
    // The pump's first turn reads up to 16 chunks on its own, the next ones go ahead.
    const Bytes data = pattern(48 * kChunkSize + 777);
    constexpr std::size_t kEndAfter = 24 * kChunkSize;
    std::optional<std::size_t> stopAt;
    if (end == End::TargetResets) stopAt = kEndAfter;
    PipeTarget target(std::move(targetSock), stopAt);
    std::function<void()> beforeReset;
    if (end == End::ClientResets) beforeReset = [&] { target.waitFor(kEndAfter); };
    PipeClient client(*port, std::move(clientSock), data, beforeReset);
    std::vector<std::int64_t> hooked;
    ASSERT_TRUE(
        runFor(ctx_, headerThenPump(conn, remote, [&](std::int64_t n) { hooked.push_back(n); }), 30s));
    (void)conn->close();  // a client still writing (the target went) is refused now
    client.join();
    EXPECT_FALSE(remote->socket().is_open());  // the pump closed the target's side
    conn.reset();
    remote.reset();
    ASSERT_TRUE(drain(ctx_));
    const Bytes& got = target.got();
    ASSERT_LE(got.size(), data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "bytes changed or out of order";
    ASSERT_FALSE(hooked.empty());
    if (end == End::ClientEnds) {
      EXPECT_TRUE(got == data);
      EXPECT_EQ(hooked.back(), 0);  // the end of the stream
    }
    if (end == End::TargetResets) {
      EXPECT_GE(got.size(), *stopAt);
    }
    EXPECT_GT(aheadJobs(), before) << "nothing was decrypted ahead";
    EXPECT_EQ(chunk_pool::idle(), idle);
  }
}

// A pump whose context goes while it decrypts ahead: the pump, its
// connections and the stream's cipher state are freed with the context, the
// helper possibly still on one of the pump's chunks; the lane waits for it
// before anything it touches goes (run under the address sanitizer).
TEST_F(PipeTest, APumpFreedWhileItsChunkIsWithTheHelperLeavesTheHelperNothing) {
  const ForcedAhead forced;
  if (!encrypt_ahead::enabled() || decryptAheadOff()) GTEST_SKIP() << "switched off by OSTREL_*_AHEAD=0";
  auto port = newCipher("des-cfb", "relay password");
  ASSERT_TRUE(port);
  primeChunks(8);
  const std::size_t idle = chunk_pool::idle();
  const int ranBefore = encrypt_ahead::countsOnThisThread().ran;
  std::optional<PipeClient> client;
  std::optional<PipeTarget> target;
  {
    asio::io_context ctx{1};
    auto [clientSide, clientSock] = loopbackPair(ctx);
    auto [targetSide, targetSock] = loopbackPair(ctx);
    auto conn = newConn(std::make_unique<TcpStream>(std::move(clientSide)), port->copy());
    auto remote = std::make_shared<TcpStream>(std::move(targetSide));
    // The peers' sockets outlive the context: they move to the test's.
    client.emplace(*port, toContext(ctx_, std::move(clientSock)), pattern(64 * kChunkSize));
    target.emplace(toContext(ctx_, std::move(targetSock)));
    asio::co_spawn(ctx, headerThenPump(conn, remote, {}), asio::detached);
    conn.reset();
    remote.reset();
    // Until the helper has taken some of the stream's chunks.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (encrypt_ahead::countsOnThisThread().ran <= ranBefore) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the helper never took a chunk";
      ctx.run_one_for(10ms);
    }
  }  // the context goes here, with the pump in the middle of a turn ahead
  EXPECT_EQ(chunk_pool::idle(), idle);
  target.reset();  // the target's side was closed with the context: its reader ends
  client.reset();  // and so does the client's writer, on its connection's reset
  // The helper goes on for others.
  auto other = newCipher("rc4-md5", "relay password");
  ASSERT_TRUE(other);
  Cipher enc = other->copy(), dec = other->copy();
  Bytes iv(static_cast<std::size_t>(other->info().ivLen));
  ASSERT_TRUE(enc.initEncrypt(iv));
  ASSERT_TRUE(dec.initDecrypt(iv));
  const Bytes plain = pattern(5000);
  Bytes wire(plain.size());
  ASSERT_TRUE(enc.encrypt(wire, plain));
  encrypt_ahead::Job job;
  encrypt_ahead::Lane lane;
  lane.submit(job, *dec.decStream(), wire);
  ASSERT_TRUE(lane.finish(job));
  EXPECT_EQ(wire, plain);
}

}  // namespace
}  // namespace ostrel
