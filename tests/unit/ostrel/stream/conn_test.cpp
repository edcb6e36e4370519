#include "ostrel/stream/conn.h"

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "ostrel/base/buffers.h"
#include "tests/unit/fake_stream.h"
#include "tests/unit/loopback.h"
#include "tests/unit/ostrel/base/failing_buffers.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing_loopback::FakeStream;
using testing_loopback::loopbackPair;
using testing_loopback::runFor;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Forwards to a wrapped stream and records the size of every call.
struct CallLog {
  std::vector<std::size_t> readAsks, writes;
};
class Recorder final : public StreamConn {
 public:
  Recorder(std::unique_ptr<StreamConn> inner, std::shared_ptr<CallLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  asio::awaitable<IoResult> read(std::span<std::uint8_t> b) override {
    log_->readAsks.push_back(b.size());
    co_return co_await inner_->read(b);
  }
  asio::awaitable<IoResult> write(std::span<const std::uint8_t> b) override {
    log_->writes.push_back(b.size());
    co_return co_await inner_->write(b);
  }
  Result<void> close() override { return inner_->close(); }
  void setReadDeadline(Clock::time_point t) override { inner_->setReadDeadline(t); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  std::unique_ptr<StreamConn> inner_;
  std::shared_ptr<CallLog> log_;
};

Cipher portCipher(std::string_view method) {
  auto c = newCipher(method, "conn test password");
  EXPECT_TRUE(c) << method << ": " << c.error().message();
  return std::move(*c);
}

// The client's side of the wire, written by hand: its own vector first, then
// one continuous encrypted stream; replies decrypted after the server's vector.
struct Client {
  explicit Client(const Cipher& port) : enc(port.copy()), dec(port.copy()) {}
  Cipher enc, dec;

  Bytes seal(const Bytes& plain) {  // the vector on the first call only
    Bytes out;
    std::size_t iv = 0;
    if (!enc.hasEnc()) {
      iv = enc.info().ivBytes();
      out.resize(iv);
      EXPECT_TRUE(enc.initEncrypt(out));
    }
    out.resize(iv + plain.size());
    EXPECT_TRUE(enc.encrypt(std::span(out).subspan(iv), plain));
    return out;
  }
  Bytes open(tcp::socket& s, std::size_t plainLen) {
    if (!dec.hasDec()) {
      Bytes iv(dec.info().ivBytes());
      asio::read(s, asio::buffer(iv));
      EXPECT_TRUE(dec.initDecrypt(iv));
    }
    Bytes wire(plainLen), plain(plainLen);
    asio::read(s, asio::buffer(wire));
    EXPECT_TRUE(dec.decrypt(plain, wire));
    return plain;
  }
};

asio::awaitable<IoResult> readInto(StreamConn* c, Bytes* b) {
  co_return co_await c->read(*b);
}
asio::awaitable<IoResult> writeFrom(StreamConn* c, Bytes b) {
  co_return co_await c->write(b);
}

// Reads until `want` bytes have come, or an error.
asio::awaitable<IoResult> readAll(StreamConn* c, Bytes* out, std::size_t want, std::size_t chunk) {
  Bytes buf(chunk);
  while (out->size() < want) {
    IoResult r = co_await c->read(buf);
    out->insert(out->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) co_return IoResult{out->size(), r.err};
  }
  co_return IoResult{out->size(), {}};
}

// Keeps at least `n` idle chunks in this thread's list so that counts are exact.
void primeChunks(std::size_t n) {
  std::vector<Buffer> held;
  for (std::size_t i = 0; i < n; ++i) held.push_back(chunk_pool::get().value());
  for (auto& b : held) chunk_pool::put(std::move(b));
}

// A Conn over a loopback pair; `direct` puts it straight on the TcpStream
// (its steady-state fast path), otherwise on a Recorder that logs the calls.
template <class Param>
class ConnFixture : public ::testing::TestWithParam<Param> {
 protected:
  void open(std::string_view method, bool direct = false) {
    port_.emplace(portCipher(method));
    client_.emplace(*port_);
    auto [server, peerSide] = loopbackPair(ctx_);
    peer_ = std::move(peerSide);
    serverFd_ = server.native_handle();
    log_ = std::make_shared<CallLog>();
    auto stream = std::make_unique<TcpStream>(std::move(server));
    if (direct) conn_ = newConn(std::move(stream), port_->copy());
    else conn_ = newConn(std::make_unique<Recorder>(std::move(stream), log_), port_->copy());
  }
  std::size_t ivLen() const { return port_->info().ivBytes(); }

  asio::io_context ctx_{1};
  std::optional<Cipher> port_;
  std::optional<Client> client_;
  tcp::socket peer_{ctx_};
  int serverFd_ = -1;  // the Conn's socket, to see what its queue holds
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<Conn> conn_;
};

// The cases of one method, over a Recorder (false) or directly (true).
class ConnAes : public ConnFixture<bool> {
 protected:
  void SetUp() override { open("aes-256-cfb", GetParam()); }
  bool direct() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Aes256Cfb, ConnAes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "direct" : "recorded"; });

TEST_P(ConnAes, FirstWriteCarriesTheVectorInTheSameWrappedWrite) {
  const Bytes first = bytesOf("0123456789"), second = bytesOf("abcdefghij");
  auto w = runFor(ctx_, writeFrom(conn_.get(), first));
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->err);
  EXPECT_EQ(w->n, 26u);
  w = runFor(ctx_, writeFrom(conn_.get(), second));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->n, 10u);
  if (!direct()) {
    EXPECT_EQ(log_->writes, (std::vector<std::size_t>{26, 10}));
  }
  EXPECT_EQ(client_->open(peer_, 20), bytesOf("0123456789abcdefghij"));
}

TEST_P(ConnAes, ALongFirstWriteGoesOutInOneWrite) {
  Bytes big(kChunkSize + 900);  // beyond a chunk: an area of its own
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  auto w = runFor(ctx_, writeFrom(conn_.get(), big));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->n, big.size() + 16);
  w = runFor(ctx_, writeFrom(conn_.get(), big));  // and a long later one
  ASSERT_TRUE(w);
  EXPECT_EQ(w->n, big.size());
  if (!direct()) {
    EXPECT_EQ(log_->writes, (std::vector<std::size_t>{big.size() + 16, big.size()}));
  }
  Bytes both = big;
  both.insert(both.end(), big.begin(), big.end());
  EXPECT_EQ(client_->open(peer_, both.size()), both);
}

TEST_P(ConnAes, FirstReadTakesTheVectorThenData) {
  asio::write(peer_, asio::buffer(client_->seal(bytesOf("hello, target"))));
  Bytes b(100);
  auto r = runFor(ctx_, readInto(conn_.get(), &b));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->err);
  ASSERT_EQ(r->n, 13u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 13), bytesOf("hello, target"));
  if (!direct()) {
    ASSERT_GE(log_->readAsks.size(), 2u);
    EXPECT_EQ(log_->readAsks.front(), 16u);  // the vector, exactly
    EXPECT_EQ(log_->readAsks.back(), 100u);  // then one read of the caller's length
  }

  asio::write(peer_, asio::buffer(client_->seal(bytesOf("more"))));
  r = runFor(ctx_, readInto(conn_.get(), &b));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->n, 4u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), bytesOf("more"));
}

// The port's filter: the client's vector is looked up at the first read but
// remembered only when the handler asks (its header named a target), so
// junk that never gets that far leaves nothing behind; of two copies that
// both passed the first read, only the first to be remembered goes on; a
// copy after that is refused at its first read.
TEST_P(ConnAes, AVectorIsLookedUpAtOnceAndRememberedOnlyWhenAsked) {
  std::shared_ptr<ReplayFilter> filter = ReplayFilter::make(100).value();
  const Bytes flight = client_->seal(bytesOf("the first flight"));
  std::vector<tcp::socket> peers;
  auto connWith = [&](const Bytes& wire) {
    auto [server, peer] = loopbackPair(ctx_);
    asio::write(peer, asio::buffer(wire));
    peer.shutdown(tcp::socket::shutdown_send);
    peers.push_back(std::move(peer));
    auto stream = std::make_unique<TcpStream>(std::move(server));
    std::shared_ptr<Conn> c =
        direct() ? newConn(std::move(stream), port_->copy())
                 : newConn(std::make_unique<Recorder>(std::move(stream), log_), port_->copy());
    c->setReplayFilter(filter);
    return c;
  };
  auto firstRead = [&](const std::shared_ptr<Conn>& c) {
    Bytes b(100);
    auto r = runFor(ctx_, readInto(c.get(), &b));
    EXPECT_TRUE(r);
    return r.value_or(IoResult{0, Error("no result")});
  };
  const std::span<const std::uint8_t> vector = std::span(flight).first(ivLen());

  // A vector alone, then the end: refused as a header would be, not remembered.
  const std::shared_ptr<Conn> junk = connWith(Bytes(flight.begin(), flight.begin() + 16));
  EXPECT_TRUE(firstRead(junk).err.isEof());
  EXPECT_FALSE(filter->seen(vector));

  const std::shared_ptr<Conn> one = connWith(flight), two = connWith(flight);
  EXPECT_EQ(firstRead(one).n, 16u);
  EXPECT_EQ(firstRead(two).n, 16u) << "a vector read but not remembered was refused";
  EXPECT_FALSE(filter->seen(vector));
  EXPECT_TRUE(one->rememberVector());
  EXPECT_FALSE(two->rememberVector()) << "both copies remembered";
  EXPECT_TRUE(filter->seen(vector));

  const IoResult three = firstRead(connWith(flight));
  EXPECT_EQ(three.n, 0u);
  EXPECT_EQ(three.err.code(), Errc::ReplayedVector);
}

TEST_P(ConnAes, ShortOrMissingVector) {
  asio::write(peer_, asio::buffer(Bytes(5, 0xab)));
  peer_.shutdown(tcp::socket::shutdown_send);
  Bytes b(100);
  auto r = runFor(ctx_, readInto(conn_.get(), &b));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0u);
  EXPECT_EQ(r->err.message(), "unexpected EOF");
  EXPECT_FALSE(conn_->cipher().hasDec());

  open("aes-256-cfb", direct());
  peer_.shutdown(tcp::socket::shutdown_send);
  r = runFor(ctx_, readInto(conn_.get(), &b));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0u);
  EXPECT_EQ(r->err.message(), "EOF");
  EXPECT_FALSE(conn_->cipher().hasDec());
}

TEST_P(ConnAes, ReadDeadlineGovernsTheVectorRead) {
  asio::write(peer_, asio::buffer(Bytes(3, 1)));  // part of a vector, then silence
  conn_->setReadDeadline(Clock::now() + 50ms);
  Bytes b(100);
  auto r = runFor(ctx_, readInto(conn_.get(), &b));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0u);
  EXPECT_TRUE(r->err.isTimeout());
  EXPECT_EQ(r->err.message(), "i/o timeout");
}

TEST_P(ConnAes, ReadOfAnyLengthAsksTheWrappedStreamForThatLength) {
  Bytes plain(3 * kChunkSize);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  asio::write(peer_, asio::buffer(client_->seal(plain)));
  Bytes got;
  const std::size_t chunk = 2 * kChunkSize + 17;
  auto r = runFor(ctx_, readAll(conn_.get(), &got, plain.size(), chunk));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->err) << r->err.message();
  EXPECT_EQ(got, plain);
  if (!direct()) {
    ASSERT_GE(log_->readAsks.size(), 2u);
    for (std::size_t i = 1; i < log_->readAsks.size(); ++i) EXPECT_EQ(log_->readAsks[i], chunk);
  }
}

asio::awaitable<int> closeSoon(std::shared_ptr<Conn> c) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(20ms);
  co_await t.async_wait(kAwaitTuple);
  (void)c->close();  // what is tested is the pending read it ends
  co_return 0;
}

TEST_P(ConnAes, CloseEndsABlockedReadWhichHoldsNoChunk) {
  conn_.reset();
  primeChunks(2);
  const std::size_t idle = chunk_pool::idle();
  open("aes-256-cfb", direct());
  EXPECT_EQ(chunk_pool::idle(), idle);  // a Conn holds no data buffer

  asio::write(peer_, asio::buffer(client_->seal(bytesOf("x"))));
  Bytes b(100);
  ASSERT_TRUE(runFor(ctx_, readInto(conn_.get(), &b)));  // past the vector
  asio::co_spawn(ctx_, closeSoon(conn_), asio::detached);
  auto r = runFor(ctx_, readInto(conn_.get(), &b));
  ASSERT_TRUE(r) << "close did not end the read";
  EXPECT_EQ(r->n, 0u);
  EXPECT_TRUE(r->err);

  (void)conn_->close();  // twice: harmless, and its answer is not what is tested
  r = runFor(ctx_, readInto(conn_.get(), &b));  // after close: an error
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->err);
  conn_.reset();
  EXPECT_EQ(chunk_pool::idle(), idle);
}

TEST_P(ConnAes, WritesBorrowAChunkOnlyForTheCall) {
  primeChunks(2);
  const std::size_t idle = chunk_pool::idle();
  auto w = runFor(ctx_, writeFrom(conn_.get(), bytesOf("first")));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->n, 16u + 5);
  EXPECT_EQ(chunk_pool::idle(), idle);  // back after the write
  Bytes inPlace = bytesOf("second");
  w = runFor(ctx_, [&]() -> asio::awaitable<IoResult> { co_return co_await conn_->writeInPlace(inPlace); }());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->n, 6u);
  EXPECT_NE(inPlace, bytesOf("second"));  // encrypted where it lay
  EXPECT_EQ(chunk_pool::idle(), idle);
  EXPECT_EQ(client_->open(peer_, 11), bytesOf("firstsecond"));
}

// No memory for the chunk: the write fails as a write does, with nothing
// sent and nothing held, and the connection can still be written later.
TEST_P(ConnAes, AWriteThatFindsNoChunkFailsWithNothingSent) {
  while (chunk_pool::idle() > 0) (void)chunk_pool::get();
  {
    FailingBuffers noMemory;
    auto w = runFor(ctx_, writeFrom(conn_.get(), bytesOf("lost")));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->n, 0u);
    EXPECT_EQ(w->err.code(), std::make_error_code(std::errc::not_enough_memory));
    EXPECT_EQ(chunk_pool::idle(), 0u);
  }
  auto w = runFor(ctx_, writeFrom(conn_.get(), bytesOf("first")));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->n, 16u + 5);
  EXPECT_EQ(client_->open(peer_, 5), bytesOf("first"));
}

// The pump's way of reading: readNow when the stream is readable, and the
// client's vector taken as far as it has come.
TEST_P(ConnAes, ReadNowTakesTheVectorInPieces) {
  if (!direct()) GTEST_SKIP() << "readNow works over a TcpStream only";
  const Bytes wire = client_->seal(bytesOf("header"));
  Bytes b(64);
  EXPECT_FALSE(conn_->readNow(b));  // nothing yet
  asio::write(peer_, asio::buffer(wire.data(), 5));
  ASSERT_TRUE(runFor(ctx_, conn_->waitReadable()));
  EXPECT_FALSE(conn_->readNow(b));  // part of the vector: taken, nothing to return
  asio::write(peer_, asio::buffer(wire.data() + 5, wire.size() - 5));
  ASSERT_TRUE(runFor(ctx_, conn_->waitReadable()));
  std::optional<IoResult> r = conn_->readNow(b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->err);
  ASSERT_EQ(r->n, 6u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), bytesOf("header"));

  open("aes-256-cfb", true);  // a vector cut short by the end of the stream
  asio::write(peer_, asio::buffer(Bytes(7, 1)));
  peer_.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runFor(ctx_, conn_->waitReadable()));
  r = conn_->readNow(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0u);
  EXPECT_EQ(r->err.message(), "unexpected EOF");
  EXPECT_FALSE(conn_->cipher().hasDec());
}

// The header reader's short reads: the vector, the header and the data sent
// with them come in one system call, and what the first read did not take
// is kept for the next ones (the socket holds none of it any more).
TEST_P(ConnAes, AShortReadTakesEverythingQueuedUpToTheReadAhead) {
  if (!direct()) GTEST_SKIP() << "the read-ahead works over a TcpStream only";
  Bytes plain(1500);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
  asio::write(peer_, asio::buffer(client_->seal(plain)));
  ASSERT_TRUE(runFor(ctx_, conn_->waitReadable()));
  Bytes one(1);
  std::optional<IoResult> r = conn_->readNow(one);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->n, 1u);
  EXPECT_EQ(one[0], plain[0]);
  int queued = -1;
  ASSERT_EQ(::ioctl(serverFd_, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  // The stored bytes make a wait end at once and go to the next reads.
  auto ready = runFor(ctx_, conn_->waitReadable());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->err);
  Bytes rest(plain.size());
  r = conn_->readNow(std::span(rest).first(100));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->n, 100u);
  r = conn_->readNow(std::span(rest).subspan(100));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->n, plain.size() - 101);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(plain.size() - 1)),
            Bytes(plain.begin() + 1, plain.end()));
  EXPECT_FALSE(conn_->readNow(rest));  // nothing kept, nothing queued

  // More than the read-ahead: the rest stays in the socket for later reads.
  const Bytes big(3 * Conn::kReadAhead, 0x42);
  asio::write(peer_, asio::buffer(client_->seal(big)));
  ASSERT_TRUE(runFor(ctx_, conn_->waitReadable()));
  r = conn_->readNow(one);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->n, 1u);
  ASSERT_EQ(::ioctl(serverFd_, FIONREAD, &queued), 0);
  EXPECT_EQ(static_cast<std::size_t>(queued), big.size() - Conn::kReadAhead);
  Bytes got;
  ASSERT_TRUE(runFor(ctx_, readAll(conn_.get(), &got, big.size() - 1, 300)));
  EXPECT_EQ(got, Bytes(big.size() - 1, 0x42));
}

TEST_P(ConnAes, AddressesAndDeadlinesForward) {
  EXPECT_EQ(conn_->remoteAddr(), addrText(peer_.local_endpoint()));
  EXPECT_EQ(conn_->localAddr(), addrText(peer_.remote_endpoint()));
}

TEST(ConnScripted, DataAndEndOfStreamTogether) {
  asio::io_context ctx;
  Cipher port = portCipher("aes-256-cfb");
  Client client(port);
  Bytes wire = client.seal(bytesOf("12345"));
  auto fake = std::make_unique<FakeStream>();
  fake->script.push_back({Bytes(wire.begin(), wire.begin() + 16), {}});
  fake->script.push_back({Bytes(wire.begin() + 16, wire.end()), Error::eof()});
  auto conn = newConn(std::move(fake), port.copy());
  Bytes b(100);
  auto r = runFor(ctx, readInto(conn.get(), &b));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 5u);
  EXPECT_TRUE(r->err.isEof());
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), bytesOf("12345"));
}

TEST(ConnScripted, WrappedErrorsAndCountsPassThrough) {
  asio::io_context ctx;
  Cipher port = portCipher("aes-256-cfb");
  Client client(port);
  Bytes wire = client.seal(bytesOf("ab"));
  auto fake = std::make_unique<FakeStream>();
  FakeStream* f = fake.get();
  fake->script.push_back({wire, {}});  // vector and data in one piece
  fake->end = Error::timeout();
  fake->writeErr = Error("write: broken pipe");
  auto conn = newConn(std::move(fake), port.copy());
  Bytes b(2);
  auto r = runFor(ctx, readInto(conn.get(), &b));  // the vector read takes only 16
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->err);
  ASSERT_EQ(r->n, 2u);
  EXPECT_EQ(b, bytesOf("ab"));
  r = runFor(ctx, readInto(conn.get(), &b));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->err.isTimeout());
  auto w = runFor(ctx, writeFrom(conn.get(), bytesOf("reply")));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->n, 0u);
  EXPECT_EQ(w->err.message(), "write: broken pipe");
  EXPECT_EQ(f->writeSizes, (std::vector<std::size_t>{21}));
  conn->setReadDeadline(Clock::time_point::min());
  EXPECT_EQ(f->deadline, Clock::time_point::min());
  EXPECT_EQ(conn->localAddr(), "127.0.0.1:1");
}

// Every method: the client's stream decrypts, replies decrypt at the client.
class ConnMethods : public ConnFixture<std::tuple<const char*, bool>> {
 protected:
  void SetUp() override { open(std::get<0>(GetParam()), std::get<1>(GetParam())); }
  bool direct() const { return std::get<1>(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(
    AllMethods, ConnMethods,
    ::testing::Combine(::testing::Values("aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr",
                                         "aes-192-ctr", "aes-256-ctr", "des-cfb", "bf-cfb", "cast5-cfb",
                                         "rc4-md5", "rc4-md5-6", "chacha20", "chacha20-ietf", "salsa20"),
                       ::testing::Bool()),
    [](const auto& info) {
      std::string name = std::get<0>(info.param);
      for (char& c : name)
        if (c == '-') c = '_';
      return name + (std::get<1>(info.param) ? "_direct" : "_recorded");
    });

TEST_P(ConnMethods, RoundTripInUnevenPieces) {
  Bytes plain(3 * kChunkSize + 123);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // The client sends in pieces that do not line up with any block.
  for (std::size_t at = 0; at < plain.size();) {
    const std::size_t n = std::min<std::size_t>(at % 97 + 1 + at % 1000, plain.size() - at);
    asio::write(peer_, asio::buffer(client_->seal(Bytes(plain.data() + at, plain.data() + at + n))));
    at += n;
  }
  Bytes got;
  auto r = runFor(ctx_, readAll(conn_.get(), &got, plain.size(), 4108));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->err) << r->err.message();
  EXPECT_EQ(got, plain);
  if (!direct()) {
    EXPECT_EQ(log_->readAsks.front(), ivLen());
  }

  // Read again in reads shorter than the read-ahead, each method's bytes
  // must come through its store in order.
  for (std::size_t at = 0; at < plain.size();) {
    const std::size_t n = std::min<std::size_t>(at % 89 + 1 + at % 700, plain.size() - at);
    asio::write(peer_, asio::buffer(client_->seal(Bytes(plain.data() + at, plain.data() + at + n))));
    at += n;
  }
  got.clear();
  r = runFor(ctx_, readAll(conn_.get(), &got, plain.size(), 777));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->err) << r->err.message();
  EXPECT_EQ(got, plain);

  // Replies: 1 byte, then pieces of 4108, 63 and a chunk's bytes, encrypted
  // in place as a pump sends them, and through write.
  std::size_t sent = 0;
  int i = 0;
  for (std::size_t n : {std::size_t{1}, std::size_t{4108}, std::size_t{63}, kChunkSize, std::size_t{4108}}) {
    Bytes piece(plain.data() + sent, plain.data() + sent + n);
    auto w = runFor(ctx_, [&]() -> asio::awaitable<IoResult> {
      if (i++ % 2 == 0) co_return co_await conn_->writeInPlace(piece);
      co_return co_await conn_->write(piece);
    }());
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->err);
    EXPECT_EQ(w->n, n + (sent == 0 ? ivLen() : 0));
    sent += n;
  }
  EXPECT_EQ(client_->open(peer_, sent), Bytes(plain.begin(), plain.begin() + sent));
}

}  // namespace
}  // namespace ostrel
