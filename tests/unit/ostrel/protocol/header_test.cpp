// The target header on byte spans: lengths from the first bytes, decoding,
// and the headers the server writes for IP addresses.
#include "ostrel/protocol/header.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HeaderLength, FromTheFirstBytes) {
  struct Case {
    Bytes prefix;
    std::size_t want;  // 0: more bytes needed
  };
  const Case cases[] = {
      {{}, 0},     {{0x01}, 7},    {{0xf1}, 7},        {{0x04}, 19},          {{0x14, 9}, 19},
      {{0x03}, 0}, {{0x03, 1}, 5}, {{0x03, 255}, 259}, {{0x33, 11, 'e'}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "prefix of " << c.prefix.size() << " bytes, type "
                                      << (c.prefix.empty() ? -1 : int{c.prefix[0]}));
    auto n = headerLength(c.prefix);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
  for (std::uint8_t t : {0x00, 0x02, 0x05, 0x25, 0xf7, 0x0f}) {
    auto n = headerLength(Bytes{t, 0, 0});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "addr type " + std::to_string(t & 15) + " not supported");
  }
  // A name of length 0 is refused as soon as its length byte is there, in
  // parsing too, whatever the high bits of the type.
  for (const Bytes& empty : {Bytes{0x03, 0}, Bytes{0x03, 0, 0, 80}, Bytes{0xf3, 0, 0x01, 0xbb, 'x'}}) {
    auto n = headerLength(empty);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "empty domain name");
    auto r = parseHeader(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty domain name");
  }
}

TEST(ParseHeader, TypedTargetsAndShortInput) {
  auto v4 = parseHeader(Bytes{0x11, 192, 0, 2, 7, 0x01, 0xbb, 'x'});
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->isName());
  EXPECT_EQ(v4->ip(), asio::ip::make_address("192.0.2.7"));
  EXPECT_EQ(v4->port, 443);
  EXPECT_EQ(v4->text(), "192.0.2.7:443");

  auto name = parseHeader(Bytes{0x03, 3, 'a', ':', 'b', 0xff, 0xff});
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->isName());
  EXPECT_EQ(name->name(), "a:b");
  EXPECT_EQ(name->port, 65535);
  EXPECT_EQ(name->text(), "[a:b]:65535");

  for (const Bytes& cut :
       {Bytes{0x01, 1, 2, 3, 4, 5}, Bytes{0x03}, Bytes{0x03, 2, 'a', 0, 80}, Bytes{0x04, 0, 0}}) {
    auto r = parseHeader(cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "short header");
  }
}

// IPv4 and IPv4-mapped addresses get the 7-byte header, every other IPv6
// address the 19-byte one; parsing it gives the address back.
TEST(BuildHeader, ForIpAddressesAndRoundTrips) {
  struct Case {
    const char* ip;
    std::size_t len;
    const char* parsedBack;
  };
  const Case cases[] = {
      {"192.0.2.7", 7, "192.0.2.7:8388"},
      {"::ffff:192.0.2.7", 7, "192.0.2.7:8388"},
      {"2001:db8::1", 19, "[2001:db8::1]:8388"},
      {"::1", 19, "[::1]:8388"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    std::array<std::uint8_t, kLenIPv6> out{};
    const std::size_t n = buildHeader(asio::ip::make_address(c.ip), 8388, out);
    ASSERT_EQ(n, c.len);
    EXPECT_EQ(out[0], n == 7 ? kTypeIPv4 : kTypeIPv6);
    EXPECT_EQ(out[n - 2], 8388 >> 8);
    EXPECT_EQ(out[n - 1], 8388 & 0xff);
    auto back = parseHeader(std::span(out).first(n));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text(), c.parsedBack);
  }
}

// The header of a datagram reply, from the sender's address as the
// association's socket reports it.
TEST(BuildHeader, ForAReplySender) {
  struct Case {
    const char* ip;
    unsigned long scope;
    std::uint16_t port;
    Bytes want;
  };
  const Case cases[] = {
      {"192.0.2.7", 0, 443, {1, 192, 0, 2, 7, 0x01, 0xbb}},
      {"::ffff:192.0.2.7", 0, 53, {1, 192, 0, 2, 7, 0, 53}},
      {"2001:db8::1", 0, 8388, {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0xc4}},
      // A scoped sender's address text carries a zone ("[fe80::1%lo]:53") and
      // names no plain address: zero address bytes, the port kept.
      {"fe80::1", 1, 53, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 53}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    asio::ip::address ip = asio::ip::make_address(c.ip);
    if (c.scope != 0) {
      asio::ip::address_v6 v6 = ip.to_v6();
      v6.scope_id(c.scope);
      ip = v6;
    }
    std::array<std::uint8_t, kLenIPv6> out{};
    const std::size_t n = buildHeader(asio::ip::udp::endpoint(ip, c.port), out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.want);
  }
}

TEST(EncodeHeader, NamesOf1To255Bytes) {
  auto h = encodeHeader(Target{std::string("example.com"), 80});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, std::string("\x03\x0b"
                            "example.com\x00\x50",
                            15));
  auto ip = encodeHeader(Target{asio::ip::make_address("10.0.0.1"), 80});
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, std::string("\x01\x0a\x00\x00\x01\x00\x50", 7));
  EXPECT_TRUE(encodeHeader(Target{std::string(255, 'a'), 1}));
  EXPECT_FALSE(encodeHeader(Target{std::string(256, 'a'), 1}));
  EXPECT_FALSE(encodeHeader(Target{std::string(), 1}));
}

}  // namespace
}  // namespace ostrel
