// The datagram relay inside a real Server over loopback: traffic totals, a
// re-key while a client keeps sending, the cap on
// datagram tasks in flight, removal, a port whose socket cannot be opened, and
// memory exhausted under the receive loop and the reply path.
#include "ostrel-server/udp/udp_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel-server/core/server.h"
#include "ostrel/base/log.h"
#include "ostrel/config/config.h"
#include "ostrel/net/resolver.h"
#include "ostrel/protocol/header.h"
#include "tests/unit/ostrel-server/ports/server_with_ports.h"
#include "tests/unit/ostrel-server/server_fixture.h"
#include "tests/unit/ostrel/base/failing_buffers.h"

namespace {

using namespace std::chrono_literals;
using ostrel::udp;
using Bytes = std::vector<std::uint8_t>;

ServerSettings udpSettings(bool debug = false) {
  ServerSettings s;
  s.udp = true;
  s.debug.on = debug;
  return s;
}

bool readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

// Captures one log sink through a pipe while it lives.
class LineCapture {
 public:
  explicit LineCapture(ostrel::logdetail::Sink sink) : sink_(sink) {
    EXPECT_EQ(::pipe(fds_), 0);
    old_ = ostrel::logdetail::setSinkFd(sink_, fds_[1]);
  }
  ~LineCapture() {
    ostrel::logdetail::setSinkFd(sink_, old_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Waits up to 5 s for text to have been written.
  bool waitFor(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (seen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) take(50ms);
    return seen_.find(text) != std::string::npos;
  }
  // Everything written so far, after what is pending has been read.
  const std::string& text() {
    while (take(0ms)) {
    }
    return seen_;
  }

 private:
  bool take(std::chrono::milliseconds within) {
    if (!readable(fds_[0], within)) return false;
    char buf[4096];
    ssize_t n = ::read(fds_[0], buf, sizeof buf);
    if (n > 0) seen_.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  }
  ostrel::logdetail::Sink sink_;
  int fds_[2] = {-1, -1};
  int old_ = -1;
  std::string seen_;
};

// A log sink whose writer can be held up: while the pipe is full, the
// thread writing a line waits in that write, at that very point of its work.
class HeldSink {
 public:
  explicit HeldSink(ostrel::logdetail::Sink sink) : sink_(sink) {
    EXPECT_EQ(::pipe(fds_), 0);
    // A second open of the pipe, non-blocking, fills it without waiting;
    // the logger's own descriptor stays blocking.
    filler_ = ::open(("/proc/self/fd/" + std::to_string(fds_[1])).c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(filler_, 0);
    EXPECT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    old_ = ostrel::logdetail::setSinkFd(sink_, fds_[1]);
  }
  ~HeldSink() {
    ostrel::logdetail::setSinkFd(sink_, old_);
    ::close(filler_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Fills the pipe (after reading what is in it): the next line waits.
  void hold() {
    drain();
    const std::string chunk(4096, '.');
    for (std::size_t size : {chunk.size(), std::size_t{1}})
      while (::write(filler_, chunk.data(), size) > 0) {
      }
  }
  // Reads for up to 5 s until text has been written `times` times.
  bool waitFor(const std::string& text, std::size_t times = 1) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (count(text) < times && std::chrono::steady_clock::now() < until)
      if (readable(fds_[0], 50ms)) drain();
    return count(text) >= times;
  }

 private:
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (std::size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
    return n;
  }
  void drain() {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
      seen_.append(buf, static_cast<std::size_t>(n));
  }
  ostrel::logdetail::Sink sink_;
  int fds_[2] = {-1, -1};
  int filler_ = -1;
  int old_ = -1;
  std::string seen_;
};

// A UDP echo target on 127.0.0.1, on a thread of its own.
class UdpEcho {
 public:
  UdpEcho() : sock_(ctx_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      Bytes buf(65536);
      while (!stop_) {
        if (!readable(sock_.native_handle(), 20ms)) continue;
        udp::endpoint from;
        std::error_code ec;
        std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) continue;
        ++received_;
        sock_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }
  int received() const { return received_; }

 private:
  asio::io_context ctx_;
  udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A datagram client on 127.0.0.1, sealing with our own library.
class Client {
 public:
  explicit Client(const std::string& password, const std::string& method = "aes-256-cfb")
      : sock_(ctx_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        cipher_(std::move(*ostrel::newCipher(method, password))) {}

  void rekey(const std::string& password) {
    cipher_ = std::move(*ostrel::newCipher("aes-256-cfb", password));
  }
  void send(std::uint16_t serverPort, const Bytes& header, const Bytes& payload) {
    auto sealed = ostrel::sealPacket(cipher_, header, payload);
    ASSERT_TRUE(sealed);
    sock_.send_to(asio::buffer(*sealed), udp::endpoint(asio::ip::address_v4::loopback(), serverPort));
  }
  // The next reply's plaintext (header and payload), or nothing within `within`.
  std::optional<Bytes> recv(std::chrono::milliseconds within = 3000ms) {
    std::optional<Bytes> d = recvSealed(within);
    if (!d) return std::nullopt;
    auto n = ostrel::openPacket(cipher_, *d);
    if (!n) return std::nullopt;
    d->resize(*n);
    return d;
  }
  // The next reply as it came (vector and ciphertext).
  std::optional<Bytes> recvSealed(std::chrono::milliseconds within = 3000ms) {
    if (!readable(sock_.native_handle(), within)) return std::nullopt;
    Bytes d(65536);
    d.resize(sock_.receive_from(asio::buffer(d), lastSender_));
    return d;
  }
  // Where the last reply came from.
  const udp::endpoint& lastSender() const { return lastSender_; }
  const ostrel::Cipher& cipher() const { return cipher_; }
  udp::endpoint local() const { return sock_.local_endpoint(); }

 private:
  asio::io_context ctx_;
  udp::socket sock_;
  ostrel::Cipher cipher_;
  udp::endpoint lastSender_;
};

Bytes ipv4Header(std::uint16_t port, std::uint8_t type = ostrel::kTypeIPv4) {
  return {type, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

Bytes domainHeader(std::string_view name, std::uint16_t port) {
  Bytes h(name.size() + ostrel::kLenDmBase);
  h[ostrel::kIdType] = ostrel::kTypeDm;
  h[ostrel::kIdDmLen] = static_cast<std::uint8_t>(name.size());
  std::ranges::copy(name, h.begin() + ostrel::kIdDm0);
  h[h.size() - 2] = static_cast<std::uint8_t>(port >> 8);
  h[h.size() - 1] = static_cast<std::uint8_t>(port);
  return h;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A server is destroyed here with no port left open: the registry outlives the
// workers and must hold no socket of theirs by then. The listener task has
// ended once it let go of its listener.
void closeAll(ServerWithPorts& server, const std::string& port) {
  std::optional<PortListener> pl = server.passwdManager.get(port);
  server.controller.remove(port).get();
  if (pl) {
    EXPECT_TRUE(eventually([&] { return pl->listener.use_count() == 1; }));
  }
}

std::uint16_t udpPortOf(Server& server, const std::string& port) {
  std::optional<UDPListener> ul = server.passwdManager.getUDP(port);
  return ul && ul->listener ? ul->listener->local_endpoint().port() : 0;
}

// A port of the test's own with both sides open, opened by open(portText)
// (which gives the stream side's result); a number whose datagram side could
// not be bound is closed again and another drawn.
template <class Open>
std::string openUdpPortBy(ServerWithPorts& server, Open open) {
  return openOnFreePort([&](const std::string& p) {
    if (!open(p)) return false;
    if (udpPortOf(server, p) != 0) return true;
    closeAll(server, p);
    return false;
  });
}

std::string openUdpPort(ServerWithPorts& server, const std::string& password) {
  return openUdpPortBy(
      server, [&](const std::string& p) { return server.controller.open(p, password).get().has_value(); });
}

TEST(UdpRelay, TrafficTotalsCountSentPayloadsAndWholeReplies) {
  ServerWithPorts server(udpSettings(), 2, withMethod("aes-256-cfb"));
  const std::string portText = openUdpPort(server, "pw");
  ASSERT_FALSE(portText.empty());
  const std::uint16_t port = udpPortOf(server, portText);
  ASSERT_NE(port, 0);
  UdpEcho echo;
  Client c("pw");
  auto total = [&] { return server.passwdManager.getTrafficStats().at(portText); };

  c.send(port, ipv4Header(echo.port(), 0x25), Bytes(50, 1));  // dropped: nothing counted
  const Bytes payload(100, 7);
  c.send(port, ipv4Header(echo.port()), payload);
  EXPECT_EQ(c.recv(), concat(ipv4Header(echo.port()), payload));
  // 100 payload bytes out, 16 + 7 + 100 back.
  EXPECT_TRUE(eventually([&] { return total() == 223; })) << total();

  c.send(port, ipv4Header(echo.port()), {});  // only a header: 0 out, 16 + 7 back
  EXPECT_EQ(c.recv(), ipv4Header(echo.port()));
  EXPECT_TRUE(eventually([&] { return total() == 246; })) << total();
  EXPECT_EQ(echo.received(), 2);
  closeAll(server, portText);
}

// The client's association was made through the port's old socket; once that
// is closed by the re-key, its replies cannot go out. The association ends at
// the first such reply, and the client's next datagram gets a fresh one.
TEST(UdpRelay, ReKeyedPortServesAKnownClientAgain) {
  ServerWithPorts server(udpSettings(), 2, withMethod("aes-256-cfb"));
  const std::string portText = openUdpPort(server, "old");
  ASSERT_FALSE(portText.empty());
  UdpEcho echo;
  Client c("old");
  const Bytes head = ipv4Header(echo.port());
  c.send(udpPortOf(server, portText), head, {1, 2, 3});
  ASSERT_EQ(c.recv(), concat(head, {1, 2, 3}));

  ASSERT_TRUE(server.controller.updatePortPasswd(portText, "new").get());
  const std::uint16_t port = udpPortOf(server, portText);
  ASSERT_NE(port, 0);
  EXPECT_EQ(server.passwdManager.getUDP(portText)->password, "new");
  c.rekey("new");
  int answeredAt = -1;
  for (int attempt = 0; attempt < 4 && answeredAt < 0; ++attempt) {
    c.send(port, head, {4, 5, 6});
    if (c.recv(500ms) == concat(head, {4, 5, 6})) answeredAt = attempt;
  }
  // The first reply went to the closed socket; the next one came back.
  EXPECT_EQ(answeredAt, 1);
  closeAll(server, portText);
}

// An association that ends has left the table by the time its
// "[udp]closed pipe" line is written: a datagram of the client that comes
// once the line is out opens a new association, never the ending one. The
// worker is held in the write of that line while the table is looked at.
TEST(UdpRelay, AnEndingAssociationLeavesTheTableBeforeItsLine) {
  HeldSink debugLines(ostrel::logdetail::Sink::Debug);
  ServerWithPorts server(udpSettings(true), 1, withMethod("aes-256-cfb"));
  const std::string portText = openUdpPort(server, "pw");
  ASSERT_FALSE(portText.empty());
  const std::uint16_t port = udpPortOf(server, portText);
  UdpEcho echo;
  Client c("pw");
  const Bytes head = ipv4Header(echo.port());
  const std::string me = ostrel::addrText(c.local());
  c.send(port, head, {1});
  ASSERT_EQ(c.recv(), concat(head, {1}));
  ASSERT_TRUE(debugLines.waitFor("[udp]new client " + me + "->"));
  ASSERT_EQ(server.udpTables.natList.size(), 1u);

  debugLines.hold();
  closeIdleAssociations(server, 0ms);  // ends it as its idle limit would
  EXPECT_TRUE(eventually([&] { return server.udpTables.natList.size() == 0; }));
  EXPECT_TRUE(debugLines.waitFor("[udp]closed pipe " + me + "<-"));  // lets the worker go on

  c.send(port, head, {2});
  EXPECT_EQ(c.recv(), concat(head, {2}));
  EXPECT_TRUE(debugLines.waitFor("[udp]new client " + me + "->", 2));
  EXPECT_EQ(server.udpTables.natList.size(), 1u);
  closeAll(server, portText);
}

// Datagrams waiting for a name hold a place in the port's share of lookups,
// not in the in-flight budget of the datagrams that need none: past the
// share a named datagram is dropped, while one to an address still goes.
TEST(UdpRelay, NameLookupsOfAPortAreCappedApartFromDatagramsInFlight) {
  LineCapture debugLines(ostrel::logdetail::Sink::Debug);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ostrel::setHostLookupForTesting(
      [released](const std::string& host) -> ostrel::Result<std::vector<asio::ip::address>> {
        released.wait();
        return std::unexpected(ostrel::Error("lookup " + host + ": no such host"));
      });
  {
    ServerWithPorts server(udpSettings(true), 2, withMethod("aes-256-cfb"));
    server.udpTables.maxDatagramTasks = 2;
    server.udpTables.maxPortLookups = 2;
    const std::string portText = openUdpPort(server, "pw");
    ASSERT_FALSE(portText.empty());
    const std::uint16_t port = udpPortOf(server, portText);
    UdpEcho echo;
    Client c("pw");
    const Bytes slow = {ostrel::kTypeDm, 9, 's', 'l', 'o', 'w', '.', 't', 'e', 's', 't', 0, 53};
    const Bytes slower = {ostrel::kTypeDm, 9, 's', 'l', 'o', 'w', '.', 't', 'e', 's', 'u', 0, 53};
    c.send(port, slow, {1});
    c.send(port, slow, {2});
    c.send(port, slower, {3});  // the third lookup of the port: dropped
    EXPECT_TRUE(debugLines.waitFor("[udp]too many name lookups on port " + portText));
    c.send(port, ipv4Header(echo.port()), {4});  // needs no lookup: goes
    EXPECT_EQ(c.recv(), concat(ipv4Header(echo.port()), {4}));
    release.set_value();
    EXPECT_TRUE(debugLines.waitFor("[udp]failed to resolve domain name: slow.test"));
    EXPECT_EQ(echo.received(), 1);
    closeAll(server, portText);
  }
  ostrel::setHostLookupForTesting({});
}

// The datagram half of a password update: a new port, the same password
// (nothing at all), a new password (the old socket closed first).
TEST(UdpRelay, PasswordUpdatesOfTheDatagramSide) {
  LineCapture lines(ostrel::logdetail::Sink::Std);
  ServerWithPorts server(udpSettings(), 2, withMethod("aes-256-cfb"));
  const std::string portText = openUdpPortBy(server, [&](const std::string& p) {
    return server.controller.updatePortPasswd(p, "a").get().has_value();
  });
  ASSERT_FALSE(portText.empty());
  EXPECT_TRUE(lines.waitFor("new udp port " + portText + " added\n"));
  EXPECT_NE(lines.text().find("new port " + portText + " added\n"), std::string::npos);
  std::shared_ptr<udp::socket> old = server.passwdManager.getUDP(portText)->listener;
  ASSERT_TRUE(old);

  const std::size_t before = lines.text().size();
  ASSERT_TRUE(server.controller.updatePortPasswd(portText, "a").get());
  EXPECT_EQ(lines.text().size(), before);  // nothing logged, nothing changed
  EXPECT_EQ(server.passwdManager.getUDP(portText)->listener, old);

  ASSERT_TRUE(server.controller.updatePortPasswd(portText, "b").get());
  EXPECT_TRUE(lines.waitFor("closing udp port " + portText + " to update password\n"));
  EXPECT_NE(lines.text().find("closing port " + portText + " to update password\n"), std::string::npos);
  std::optional<UDPListener> now = server.passwdManager.getUDP(portText);
  ASSERT_TRUE(now && now->listener);
  EXPECT_EQ(now->password, "b");
  EXPECT_NE(now->listener, old);
  EXPECT_FALSE(old->is_open());  // closed before the new one was bound
  closeAll(server, portText);
}

// Two ports with two passwords (two users, say), both sides open, a UDP
// echo target, and the name echo.test for it.
struct TwoPorts : testing::Test {
  void SetUp() override {
    ostrel::setHostLookupForTesting(
        [](const std::string& host) -> ostrel::Result<std::vector<asio::ip::address>> {
          if (host == "echo.test") return std::vector<asio::ip::address>{asio::ip::address_v4::loopback()};
          return std::unexpected(ostrel::Error("lookup " + host + ": no such host"));
        });
    a = openUdpPort(server, "pw-a");
    b = openUdpPort(server, "pw-b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    portA = udpPortOf(server, a);
    portB = udpPortOf(server, b);
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);
  }
  void TearDown() override {
    closeAll(server, a);
    closeAll(server, b);
    ostrel::setHostLookupForTesting({});
  }
  std::int64_t total(const std::string& p) { return server.passwdManager.getTrafficStats().at(p); }

  ServerWithPorts server{udpSettings(), 2, withMethod("aes-256-cfb")};
  UdpEcho echo;
  std::string a, b;
  std::uint16_t portA = 0, portB = 0;
  const Bytes byAddress = ipv4Header(echo.port());
  const Bytes byName = domainHeader("echo.test", echo.port());
};

// A client socket that uses both ports gets an association on each: each
// port's replies come from that port, under its key, and count to it.
TEST_F(TwoPorts, AClientOfTwoPortsHasAnAssociationOnEach) {
  Client c("pw-a");
  c.send(portA, byAddress, {1, 2, 3});
  ASSERT_EQ(c.recv(), concat(byAddress, {1, 2, 3}));
  EXPECT_EQ(c.lastSender().port(), portA);
  ASSERT_TRUE(eventually([&] { return total(a) == 3 + 16 + 7 + 3; })) << total(a);
  c.rekey("pw-b");
  c.send(portB, byAddress, {4, 5});
  EXPECT_EQ(c.recv(), concat(byAddress, {4, 5}));  // under B's key
  EXPECT_EQ(c.lastSender().port(), portB);
  EXPECT_TRUE(eventually([&] { return total(b) == 2 + 16 + 7 + 2; })) << total(b);
  EXPECT_EQ(total(a), 3 + 16 + 7 + 3);
  EXPECT_EQ(server.udpTables.natList.size(), 2u);
  EXPECT_EQ(echo.received(), 2);
}

// A reply carries the header that a client of its own port named the target
// with, never the one a client of another port used.
TEST_F(TwoPorts, ReplyHeadersAreThoseOfTheSamePortsClients) {
  Client named("pw-a");
  named.send(portA, byName, {1});
  ASSERT_EQ(named.recv(), concat(byName, {1}));
  Client onB("pw-b");
  onB.send(portB, byAddress, {2});
  EXPECT_EQ(onB.recv(), concat(byAddress, {2}));
  Client alsoOnA("pw-a");
  alsoOnA.send(portA, byAddress, {3});
  EXPECT_EQ(alsoOnA.recv(), concat(byName, {3}));  // the header stays shared within a port
  EXPECT_EQ(echo.received(), 3);
}

TEST(UdpRelay, RemovalClosesTheDatagramSocket) {
  ServerWithPorts server(udpSettings(), 2, withMethod("aes-256-cfb"));
  const std::string portText = openUdpPort(server, "pw");
  ASSERT_FALSE(portText.empty());
  std::shared_ptr<udp::socket> sock = server.passwdManager.getUDP(portText)->listener;
  const std::uint16_t port = sock->local_endpoint().port();
  closeAll(server, portText);
  EXPECT_FALSE(server.passwdManager.getUDP(portText));
  EXPECT_FALSE(server.passwdManager.get(portText));
  // The relay task lets go of the socket when it ends; the port is free.
  EXPECT_TRUE(eventually([&] { return sock.use_count() == 1; }));
  asio::io_context ctx;
  udp::socket again(ctx, udp::v6());
  std::error_code ec;
  again.bind(udp::endpoint(udp::v6(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Removal finds a port by its stream entry: a port whose stream side could
// not be opened must not be left with a datagram relay nobody can close.
TEST(UdpRelay, NoDatagramSideWithoutTheStreamSide) {
  asio::io_context ctx;
  ostrel::tcp::acceptor holder(ctx, ostrel::tcp::endpoint(ostrel::tcp::v6(), 0));
  holder.listen();
  const std::string port = std::to_string(holder.local_endpoint().port());
  ServerWithPorts server(udpSettings(), 2, withMethod("aes-256-cfb"));
  EXPECT_FALSE(server.controller.open(port, "pw").get());
  EXPECT_FALSE(server.controller.updatePortPasswd(port, "pw").get());
  EXPECT_FALSE(server.passwdManager.get(port));
  EXPECT_FALSE(server.passwdManager.getUDP(port));
}

TEST(UdpRelay, UnopenableDatagramPortKeepsAnEntryWithoutSocketAndItsStreamSide) {
  ServerWithPorts server(udpSettings(), 2, withMethod("aes-256-cfb"));
  asio::io_context ctx;
  // A datagram port held here, drawn at random, and the server's port on the
  // same number: a number whose stream side the controller reports taken
  // (or that cannot be held here) is let go and another drawn.
  udp::socket holder(ctx);
  const std::string port = openOnFreePort([&](const std::string& p) {
    std::error_code ec;
    holder = udp::socket(ctx);
    holder.open(udp::v4(), ec);
    if (!ec) holder.bind(udp::endpoint(udp::v4(), static_cast<std::uint16_t>(std::stoi(p))), ec);
    return !ec && server.controller.open(p, "pw").get().has_value();
  });
  ASSERT_FALSE(port.empty());  // the stream side opened
  std::optional<UDPListener> ul = server.passwdManager.getUDP(port);
  ASSERT_TRUE(ul);
  EXPECT_EQ(ul->listener, nullptr);
  EXPECT_EQ(ul->password, "pw");
  ASSERT_TRUE(server.passwdManager.get(port));
  ostrel::tcp::socket s(ctx);
  std::error_code ec;
  s.connect(ostrel::tcp::endpoint(asio::ip::address_v4::loopback(), holder.local_endpoint().port()), ec);
  EXPECT_FALSE(ec) << ec.message();
  closeAll(server, port);  // an entry without a socket: nothing to close
  EXPECT_FALSE(server.passwdManager.getUDP(port));
}

// A target that answers each of `clients` requests with a burst of replies,
// all sent at once once every request is in, so that the relay finds several
// replies ready on each association and several associations ready on its
// worker. Reply k to a request whose first byte is i has lengths[k] bytes,
// byte j being i * 31 + k * 7 + j.
class BurstTarget {
 public:
  BurstTarget(int clients, std::vector<std::size_t> lengths)
      : sock_(ctx_, udp::endpoint(asio::ip::address_v4::loopback(), 0)), lengths_(std::move(lengths)) {
    thread_ = std::thread([this, clients] {
      std::vector<std::pair<udp::endpoint, std::uint8_t>> requests;
      Bytes buf(65536);
      while (!stop_ && static_cast<int>(requests.size()) < clients) {
        if (!readable(sock_.native_handle(), 20ms)) continue;
        udp::endpoint from;
        std::error_code ec;
        const std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec && n > 0) requests.emplace_back(from, buf[0]);
      }
      for (const auto& [to, i] : requests)
        for (std::size_t k = 0; k < lengths_.size(); ++k) {
          std::error_code ec;
          sock_.send_to(asio::buffer(reply(i, k)), to, 0, ec);
        }
    });
  }
  ~BurstTarget() {
    stop_ = true;
    thread_.join();
  }
  Bytes reply(std::uint8_t i, std::size_t k) const {
    Bytes r(lengths_[k]);
    for (std::size_t j = 0; j < r.size(); ++j) r[j] = static_cast<std::uint8_t>(i * 31 + k * 7 + j);
    return r;
  }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }

 private:
  asio::io_context ctx_;
  udp::socket sock_;
  std::vector<std::size_t> lengths_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Bursts of replies of many lengths (empty payloads, partial blocks, a
// plaintext of one whole block, the largest reply relayed and one too large
// in between) to several clients of one worker at once: each reply arrives
// once, and its bytes on the wire are what the method's single stream makes
// from the reply's vector.
TEST(UdpRelay, BurstsOfRepliesToSeveralClientsAreSealedAsOneByOne) {
  for (const char* method : {"aes-256-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(method);
    ServerWithPorts server(udpSettings(), 1, withMethod(method));
    const std::string portText = openUdpPort(server, "pw");
    ASSERT_FALSE(portText.empty());
    const std::uint16_t port = udpPortOf(server, portText);
    ASSERT_NE(port, 0);
    constexpr int kClients = 6;
    const std::size_t tooLarge = ostrel::kLeakyBufSize + 1;
    const std::vector<std::size_t> lengths{0, 1, 9, 25, tooLarge, 1000, ostrel::kLeakyBufSize, 0, 16, 333};
    BurstTarget target(kClients, lengths);
    const Bytes head = ipv4Header(target.port());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>("pw", method));
      clients.back()->send(port, head, {static_cast<std::uint8_t>(i)});
    }
    const auto before = server.udpTables.droppedTooLarge.load();
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE(testing::Message() << "client " << i);
      Client& c = *clients[static_cast<std::size_t>(i)];
      std::vector<Bytes> want, got;
      for (std::size_t k = 0; k < lengths.size(); ++k)
        if (lengths[k] != tooLarge)
          want.push_back(concat(head, target.reply(static_cast<std::uint8_t>(i), k)));
      const auto ivLen = c.cipher().info().ivBytes();
      while (got.size() < want.size()) {
        std::optional<Bytes> wire = c.recvSealed();
        if (!wire) break;
        Bytes plain = *wire;
        ostrel::Result<std::size_t> n = ostrel::openPacket(c.cipher(), plain);
        ASSERT_TRUE(n);
        plain.resize(*n);
        ASSERT_EQ(wire->size(), ivLen + plain.size());
        auto single = c.cipher().info().newStream(c.cipher().key(), std::span(*wire).first(ivLen),
                                                  ostrel::DecOrEnc::Encrypt);
        ASSERT_TRUE(single);
        Bytes sealed(plain.size());
        ASSERT_TRUE((*single)->xorKeyStream(sealed, plain));
        EXPECT_TRUE(
            std::equal(sealed.begin(), sealed.end(), wire->begin() + static_cast<std::ptrdiff_t>(ivLen)))
            << "a reply of " << plain.size() << " bytes";
        got.push_back(std::move(plain));
      }
      EXPECT_FALSE(c.recv(50ms));  // nothing more, the one too large included
      std::ranges::sort(want);
      std::ranges::sort(got);
      EXPECT_EQ(got, want);
    }
    EXPECT_TRUE(eventually([&] { return server.udpTables.droppedTooLarge.load() - before == kClients; }));
    closeAll(server, portText);
  }
}

// No memory for a datagram's buffer: the receive loop drops what comes
// meanwhile (without spinning on it), keeps its port and relays again once
// memory can be had.
TEST(UdpRelay, DatagramsThatFindNoBufferAreDroppedAndThePortGoesOn) {
  ServerWithPorts server(udpSettings(), 2, withMethod("aes-256-cfb"));
  std::optional<FailingBuffers> failing;
  failing.emplace();  // before the port's receive loops take their first buffer
  const std::string portText = openUdpPort(server, "pw");
  ASSERT_FALSE(portText.empty());
  const std::uint16_t port = udpPortOf(server, portText);
  ASSERT_NE(port, 0);
  UdpEcho echo;
  Client c("pw");
  c.send(port, ipv4Header(echo.port()), Bytes(10, 1));  // finds no buffer
  // Well past the next try of every loop of the port, each of which drops
  // the datagram waiting in its socket.
  const int seen = FailingBuffers::refused();
  ASSERT_TRUE(eventually([&] { return FailingBuffers::refused() >= seen + 20; }));
  failing.reset();
  const Bytes payload(20, 2);
  c.send(port, ipv4Header(echo.port()), payload);
  EXPECT_EQ(c.recv(), concat(ipv4Header(echo.port()), payload));
  EXPECT_EQ(echo.received(), 1);  // the dropped one never went out
  closeAll(server, portText);
}

int datagramsInFlight(Server& server) {
  std::lock_guard lock(server.udpTables.groupsMu);
  int n = 0;
  for (const auto& [sock, weak] : server.udpTables.groups)
    if (auto group = weak.lock()) n += group->inFlight.load();
  return n;
}

// No memory for a reply's buffer: that association ends (its replies are
// not relayed, its entry goes); another client's association goes on, and
// the client's next datagram gets a fresh one.
TEST(UdpRelay, AReplyThatFindsNoBufferEndsOnlyItsAssociation) {
  ServerWithPorts server(udpSettings(), 1, withMethod("aes-256-cfb"));
  const std::string portText = openUdpPort(server, "pw");
  ASSERT_FALSE(portText.empty());
  const std::uint16_t port = udpPortOf(server, portText);
  ASSERT_NE(port, 0);
  asio::io_context ctx;
  udp::socket target(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Bytes head = ipv4Header(target.local_endpoint().port());
  // Each client's association as the target sees it.
  auto associationOf = [&](Client& c, std::uint8_t tag) {
    c.send(port, head, {tag});
    EXPECT_TRUE(readable(target.native_handle(), 3000ms));
    Bytes buf(64);
    udp::endpoint from;
    EXPECT_EQ(target.receive_from(asio::buffer(buf), from), 1u);
    EXPECT_EQ(buf[0], tag);
    return from;
  };
  Client c("pw"), other("pw");
  const udp::endpoint failing = associationOf(c, 1);
  const udp::endpoint going = associationOf(other, 2);
  ASSERT_EQ(server.udpTables.natList.size(), 2u);
  // Once the datagram tasks gave their buffers back, none is idle.
  ASSERT_TRUE(eventually([&] { return datagramsInFlight(server) == 0; }));
  while (server.udpTables.leakyBuf.idle() > 0) (void)server.udpTables.leakyBuf.get();
  {
    FailingBuffers noMemory;
    target.send_to(asio::buffer(Bytes{9}), failing);
    EXPECT_TRUE(eventually([&] { return server.udpTables.natList.size() == 1; }));
  }
  EXPECT_FALSE(c.recv(50ms));
  target.send_to(asio::buffer(Bytes{8}), going);
  EXPECT_EQ(other.recv(), concat(head, Bytes{8}));
  EXPECT_NE(associationOf(c, 3), failing);  // a fresh association
  EXPECT_EQ(server.udpTables.natList.size(), 2u);
  closeAll(server, portText);
}

}  // namespace
