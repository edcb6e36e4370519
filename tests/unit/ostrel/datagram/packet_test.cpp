// The encrypted datagram socket over loopback UDP: round trips, the vector
// boundaries, fresh vectors, sends from another worker, and a closed socket.
#include "ostrel/datagram/packet.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/base/leakybuf.h"
#include "ostrel/crypto/cipher.h"
#include "tests/unit/loopback.h"

namespace {

using ostrel::udp;
using testing_loopback::runFor;

// Port 0 has the system pick a free port, so callers learn the address from local_endpoint(). The
// socket is shared because a SecurePacketConn is built from the pointer while the test keeps using
// its own handle.
std::shared_ptr<udp::socket> loopbackSocket(asio::io_context& ctx) {
  auto s = std::make_shared<udp::socket>(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s;
}

// The password is fixed, so two separate calls for one method give ciphers that can read each
// other's datagrams.
ostrel::Cipher cipherFor(const std::string& method) {
  ostrel::Result<ostrel::Cipher> c = ostrel::newCipher(method, "packet-pw");
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Repeatable data that depends on n and seed alone. The step of 31 is odd, so the values repeat
// only after 256 bytes: with seed 7 they run 7, 38, 69, and byte 9 wraps to 30 (7 + 279 - 256).
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return v;
}

// The parameter is a method name and the number of vector bytes expected in front of its
// ciphertext.
class PacketMethods : public ::testing::TestWithParam<std::pair<const char*, std::size_t>> {};

TEST_P(PacketMethods, RoundTripAndVectorOnTheWire) {
  const auto [method, ivLen] = GetParam();
  asio::io_context ctx;
  auto a = loopbackSocket(ctx), b = loopbackSocket(ctx), raw = loopbackSocket(ctx);
  // Each side has its own cipher object, so the receiver can learn the sender's vector only from
  // the datagram itself.
  ostrel::SecurePacketConn sender(a, cipherFor(method)), receiver(b, cipherFor(method));
  const auto msg = bytes(1000);

  auto sent = runFor(ctx, sender.writeTo(msg, b->local_endpoint()));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->err) << sent->err.message();
  // For aes-256-cfb that is 16 + 1000 = 1016 bytes, for salsa20 8 + 1000 = 1008. The receiver's
  // count below leaves the vector out again.
  EXPECT_EQ(sent->n, ivLen + msg.size());  // the vector is counted

  std::vector<std::uint8_t> buf(ostrel::kLeakyBufSize);
  auto got = runFor(ctx, receiver.readFrom(buf));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->err) << got->err.message();
  EXPECT_EQ(got->n, msg.size());
  EXPECT_EQ(got->addr, a->local_endpoint());
  // The plaintext has to start at buf[0], with no gap where the vector was.
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + got->n), msg);

  // Two datagrams of one plaintext: equal lengths, different vectors and bytes.
  std::vector<std::vector<std::uint8_t>> wire;
  // These go to the plain socket, which shows the bytes as they travelled. The 8192-byte buffer is
  // larger than any datagram sent here, so the sizes compared below are not cut short.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(runFor(ctx, sender.writeTo(msg, raw->local_endpoint())));
    std::vector<std::uint8_t> d(8192);
    udp::endpoint from;
    d.resize(raw->receive_from(asio::buffer(d), from));
    wire.push_back(std::move(d));
  }
  EXPECT_EQ(wire[0].size(), ivLen + msg.size());
  EXPECT_EQ(wire[1].size(), wire[0].size());
  // The vectors are compared on their own first, since a difference between the whole datagrams
  // would not show which part changed.
  EXPECT_NE(std::vector<std::uint8_t>(wire[0].begin(), wire[0].begin() + ivLen),
            std::vector<std::uint8_t>(wire[1].begin(), wire[1].begin() + ivLen));
  EXPECT_NE(wire[0], wire[1]);
}

INSTANTIATE_TEST_SUITE_P(Methods, PacketMethods,
                         ::testing::Values(std::pair{"aes-256-cfb", std::size_t{16}},
                                           std::pair{"rc4-md5-6", std::size_t{6}},
                                           std::pair{"chacha20-ietf", std::size_t{12}},
                                           std::pair{"salsa20", std::size_t{8}}),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name, so aes-256-cfb becomes aes_256_cfb.
                           std::string n = info.param.first;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// Raw datagrams of a given length reach readFrom of an aes-256-cfb socket.
TEST(SecurePacketConn, VectorLengthBoundaries) {
  asio::io_context ctx;
  auto b = loopbackSocket(ctx), raw = loopbackSocket(ctx);
  ostrel::SecurePacketConn receiver(b, cipherFor("aes-256-cfb"));
  std::vector<std::uint8_t> buf(ostrel::kLeakyBufSize);
  // The bytes sent were never encrypted. The first 16 are taken as the vector and the rest
  // decrypts to noise, so the cases below check counts, errors and addresses but not content. The
  // default result stands in when runFor gives nothing, so that an empty optional is not read.
  auto receiveRaw = [&](std::size_t len) {
    raw->send_to(asio::buffer(bytes(len)), b->local_endpoint());
    auto got = runFor(ctx, receiver.readFrom(buf));
    EXPECT_TRUE(got);
    return got.value_or(ostrel::PacketResult{});
  };

  // One byte short of a vector. The sender's address is withheld too, unlike for a replayed
  // vector, where it is reported.
  ostrel::PacketResult shorter = receiveRaw(15);
  EXPECT_EQ(shorter.err.message(), "[udp]read error: cannot decrypt, received packet is smaller than ivLen");
  EXPECT_EQ(shorter.n, 0u);
  EXPECT_EQ(shorter.addr, udp::endpoint());

  // A whole vector with nothing behind it is a valid datagram with empty plaintext: no error, a
  // count of 0 and the sender's address.
  ostrel::PacketResult exact = receiveRaw(16);
  EXPECT_FALSE(exact.err) << exact.err.message();
  EXPECT_EQ(exact.n, 0u);
  EXPECT_EQ(exact.addr, raw->local_endpoint());

  // 4080 bytes of plaintext and 16 of vector make 4096 bytes taken from the socket.
  ostrel::PacketResult full = receiveRaw(ostrel::kMaxPacketSize);
  EXPECT_FALSE(full.err);
  EXPECT_EQ(full.n, 4080u);
}

// The port's filter: a received datagram's vector is looked up at once and
// handed on as an entry, remembered only when the datagram task asks; of
// two copies that both came through, only the first remembered goes on, and
// a copy after that is refused at once.
TEST(SecurePacketConn, AVectorIsLookedUpAtOnceAndRememberedOnlyWhenAsked) {
  asio::io_context ctx;
  auto b = loopbackSocket(ctx), raw = loopbackSocket(ctx);
  ostrel::SecurePacketConn receiver(b, cipherFor("aes-256-cfb"));
  std::shared_ptr<ostrel::ReplayFilter> filter = ostrel::ReplayFilter::make(100).value();
  // The test keeps its own pointer to the filter, to ask it directly what has been remembered.
  receiver.setReplayFilter(filter);
  std::vector<std::uint8_t> buf(ostrel::kLeakyBufSize);
  const std::vector<std::uint8_t> datagram = bytes(40);
  const std::span<const std::uint8_t> vector = std::span(datagram).first(16);
  // Sends the same 40 bytes every time, so each call presents the same 16-byte vector.
  auto receive = [&] {
    raw->send_to(asio::buffer(datagram), b->local_endpoint());
    auto got = runFor(ctx, receiver.readFrom(buf));
    EXPECT_TRUE(got);
    return got.value_or(ostrel::PacketResult{});
  };

  // Both copies are received before either is remembered. This is the case a lookup at receipt
  // cannot settle by itself.
  const ostrel::PacketResult one = receive(), two = receive();
  EXPECT_FALSE(one.err) << one.err.message();
  EXPECT_FALSE(two.err) << "a vector received but not remembered was refused";
  EXPECT_EQ(one.vector, filter->entryOf(vector));
  EXPECT_EQ(two.vector, one.vector);
  // Two receipts have left no trace in the filter: readFrom only looks the vector up.
  EXPECT_FALSE(filter->seen(vector));
  // The result of remember decides between the copies: true for the first to enter the vector,
  // false for one that finds it already there.
  EXPECT_TRUE(receiver.remember(one.vector));
  EXPECT_FALSE(receiver.remember(two.vector)) << "both copies remembered";

  // Now the lookup inside readFrom finds the vector, so the datagram is refused before a caller
  // could ask to remember it.
  const ostrel::PacketResult three = receive();
  EXPECT_EQ(three.err.code(), ostrel::Errc::ReplayedVector);
  EXPECT_EQ(three.n, 0u);
  EXPECT_EQ(three.addr, raw->local_endpoint());
}

TEST(SecurePacketConn, EmptyPlaintextIsJustTheVector) {
  asio::io_context ctx;
  auto a = loopbackSocket(ctx), raw = loopbackSocket(ctx);
  ostrel::SecurePacketConn sender(a, cipherFor("chacha20-ietf"));
  auto sent = runFor(ctx, sender.writeTo({}, raw->local_endpoint()));
  ASSERT_TRUE(sent);
  // The 12-byte vector is all that is sent, and the raw socket below sees the same 12 bytes.
  EXPECT_EQ(sent->n, 12u);
  std::vector<std::uint8_t> d(64);
  EXPECT_EQ(raw->receive(asio::buffer(d)), 12u);
}

// A reply task on another worker sends through the port's socket: the send
// runs on the socket's context and the coroutine resumes on its own.
TEST(SecurePacketConn, WriteFromAnotherWorkerAndAfterClose) {
  asio::io_context portCtx, otherCtx;
  // Without the guard, run() would return as soon as the port's context had nothing to do, and the
  // later send would find no thread to run it.
  auto guard = asio::make_work_guard(portCtx);
  std::thread portThread([&] { portCtx.run(); });
  auto a = loopbackSocket(portCtx);
  // This context is never run: the raw socket is used only with blocking calls.
  asio::io_context rawCtx;
  auto raw = loopbackSocket(rawCtx);
  auto conn = std::make_shared<ostrel::SecurePacketConn>(a, cipherFor("aes-128-ctr"));
  const auto msg = bytes(300);

  // The thread id is read after the co_await, so it tells where the coroutine resumed. The
  // captures live in the lambda object, which therefore has to outlast every coroutine made from
  // it.
  auto task = [&]() -> asio::awaitable<std::pair<ostrel::IoResult, std::thread::id>> {
    ostrel::IoResult r = co_await conn->writeTo(msg, raw->local_endpoint());
    co_return std::pair{std::move(r), std::this_thread::get_id()};
  };
  auto done = runFor(otherCtx, task());
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->first.err) << done->first.err.message();
  // The vector of aes-128-ctr is 16 bytes, so 316 are sent.
  EXPECT_EQ(done->first.n, 16 + msg.size());
  EXPECT_EQ(done->second, std::this_thread::get_id());  // resumed where it started
  std::vector<std::uint8_t> d(1024);
  std::vector<std::uint8_t> plain(d.size());
  std::size_t n = raw->receive(asio::buffer(d));
  d.resize(n);
  // Decrypts in place: the plaintext lands at the front of d and its length is returned, here 300
  // of the 316 bytes.
  ostrel::Result<std::size_t> opened = ostrel::openPacket(conn->cipher(), d);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + *opened), msg);

  conn->close();
  // One thread runs the port's context and takes posted handlers in order. Once this one has run,
  // anything close() posted there has run as well, and the next send meets a closed socket.
  std::promise<void> closed;
  asio::post(portCtx, [&] { closed.set_value(); });
  closed.get_future().wait();
  auto late = runFor(otherCtx, task());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->first.err.kind(), ostrel::Error::Kind::Closed);
  EXPECT_EQ(late->first.n, 0u);

  // Releasing the guard lets run() return; joining first would wait forever.
  guard.reset();
  portThread.join();
}

}  // namespace
