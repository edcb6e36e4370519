/*
 * Pins down the text form of network addresses and the parsing that takes it apart again. Tables
 * pair an input with the exact text, or the exact failure, expected of it. Splitting judges only
 * the form of a host and port; the range of the port is left to the port parser, whose accepted
 * syntax depends on the mode passed in. The round-trip test ties both directions together by
 * splitting what the formatter printed.
 */
#include "ostrel/net/addr.h"

#include <net/if.h>

#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Each group is stored high byte first, so 0x2001 becomes 0x20, 0x01. Groups left out stay zero,
// which makes v6({}) the address ::. The 16 bytes hold at most eight groups.
asio::ip::address v6(std::initializer_list<unsigned> groups) {
  asio::ip::address_v6::bytes_type b{};
  std::size_t i = 0;
  for (unsigned g : groups) {
    b[i++] = static_cast<unsigned char>(g >> 8);
    b[i++] = static_cast<unsigned char>(g & 0xff);
  }
  return asio::ip::address_v6(b);
}

struct TextCase {
  const char* what;
  asio::ip::address addr;
  std::uint16_t port;
  const char* host;
  const char* text;
};

TEST(AddrText, Table) {
  // One run of two or more zero groups shrinks to ::, the longest or, on a tie, the leftmost. In
  // 2001:0:0:1:0:0:0:1 the runs are two and three groups long, so the second is replaced:
  // 2001:0:0:1::1.
  const TextCase cases[] = {
      {"ipv4", asio::ip::make_address_v4("192.0.2.7"), 443, "192.0.2.7", "192.0.2.7:443"},
      {"ipv4 zeros", asio::ip::make_address_v4("10.0.0.1"), 0, "10.0.0.1", "10.0.0.1:0"},
      {"ipv4-mapped", v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0207}), 443, "192.0.2.7", "192.0.2.7:443"},
      {"ipv4-mapped any", v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), 1, "0.0.0.0", "0.0.0.0:1"},
      {"ipv4-compatible: no dotted form", v6({0, 0, 0, 0, 0, 0, 0xc000, 0x0207}), 80, "::c000:207",
       "[::c000:207]:80"},
      {"all zero", v6({}), 0, "::", "[::]:0"},
      {"loopback", v6({0, 0, 0, 0, 0, 0, 0, 1}), 65535, "::1", "[::1]:65535"},
      {"trailing run", v6({1, 0, 0, 0, 0, 0, 0, 0}), 5, "1::", "[1::]:5"},
      {"tie: leftmost wins", v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 443, "2001:db8::1:0:0:1",
       "[2001:db8::1:0:0:1]:443"},
      {"single zero group kept", v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), 443, "2001:db8:0:1:1:1:1:1",
       "[2001:db8:0:1:1:1:1:1]:443"},
      {"longer run wins over earlier", v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), 7, "2001:0:0:1::1",
       "[2001:0:0:1::1]:7"},
      {"longer run at the end", v6({0, 0, 1, 0, 0, 0, 0, 0}), 7, "0:0:1::", "[0:0:1::]:7"},
      {"lower-case hex, no leading zeros", v6({0xFE80, 0, 0, 0, 0x0ABC, 0xDEF, 0x00f, 0xF}), 9,
       "fe80::abc:def:f:f", "[fe80::abc:def:f:f]:9"},
      {"no zero at all", v6({1, 2, 3, 4, 5, 6, 7, 8}), 9, "1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]:9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostText(c.addr), c.host) << c.what;
    EXPECT_EQ(addrText(c.addr, c.port), c.text) << c.what;
    EXPECT_EQ(addrText(tcp::endpoint(c.addr, c.port)), c.text) << c.what;
    EXPECT_EQ(addrText(udp::endpoint(c.addr, c.port)), c.text) << c.what;
  }
}

TEST(AddrText, ScopedHostShowsItsZoneInAddressTextOnly) {
  auto b = v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}).to_v6().to_bytes();
  // The zone prints as an interface name, so the index must be a real one; 0 means that no lo was
  // found.
  const unsigned index = if_nametoindex("lo");
  ASSERT_NE(index, 0u);
  const asio::ip::address scoped = asio::ip::address_v6(b, index);
  EXPECT_EQ(hostText(scoped), "fe80::1");
  EXPECT_EQ(addrText(scoped, 80), "[fe80::1%lo]:80");
}

TEST(JoinHostPort, BracketsAHostWithAColon) {
  EXPECT_EQ(joinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(joinHostPort("", "80"), ":80");
  EXPECT_EQ(joinHostPort("2001:db8::5", "80"), "[2001:db8::5]:80");
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;  // on failure: the reason
  };
  // "host:65536" and "a b:80" succeed because splitting looks at colons and brackets, not at port
  // ranges or host names.
  const Case cases[] = {
      {"example.com:80", true, "example.com", "80"},
      {"127.0.0.1:443", true, "127.0.0.1", "443"},
      {"[::1]:80", true, "::1", "80"},
      {"[2001:db8::5]:80", true, "2001:db8::5", "80"},
      {":80", true, "", "80"},
      {"host:", true, "host", ""},
      {"[]:1", true, "", "1"},
      {"[fe80::1%lo]:22", true, "fe80::1%lo", "22"},
      {"host", false, "", "missing port in address"},
      {"", false, "", "missing port in address"},
      {"a:b:80", false, "", "too many colons in address"},
      {"::1:80", false, "", "too many colons in address"},
      {"[::1]", false, "", "missing port in address"},
      {"[::1]x:80", false, "", "missing port in address"},
      {"[::1]:80:90", false, "", "too many colons in address"},
      {"[::1:80", false, "", "missing ']' in address"},
      {"ho[st:80", false, "", "unexpected '[' in address"},
      {"host]:80", false, "", "unexpected ']' in address"},
      {"[a]b]:80", false, "", "missing port in address"},
      {"host:0", true, "host", "0"},
      {"host:65536", true, "host", "65536"},
      {"a b:80", true, "a b", "80"},
      {"h:8]0", false, "", "unexpected ']' in address"},
      {"[::1]:8[0", false, "", "unexpected '[' in address"},
      {"host]:8[0", false, "", "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    const Result<HostPort> parts = splitHostPort(c.text);
    EXPECT_EQ(parts.has_value(), c.ok) << c.text;
    // A case whose outcome differs from c.ok has already failed above; testing both here keeps it
    // from reading a value or an error that is not there.
    if (c.ok && parts) {
      EXPECT_EQ(parts->host, c.host) << c.text;
      EXPECT_EQ(parts->port, c.port) << c.text;
    } else if (!parts) {
      EXPECT_EQ(parts.error().message(), c.port) << c.text;
    }
  }
}

// The code of a failure names the part at fault; a host in brackets says so.
TEST(SplitHostPort, FaultsNameTheirPart) {
  // "host" and "[::1]" both lack a port, yet the bracketed one counts as a malformed host.
  // "host]:8[0" is wrong on both sides of its colon: the code blames the host, although the
  // message in the table above is about the '['.
  const std::pair<const char*, Errc> faults[] = {
      {"host", Errc::AddressWithoutPort}, {"", Errc::AddressWithoutPort},
      {"::1:80", Errc::MalformedHost},    {"[::1]", Errc::MalformedHost},
      {"[::1:80", Errc::MalformedHost},   {"[a]b]:80", Errc::MalformedHost},
      {"host]:8[0", Errc::MalformedHost}, {"h:8]0", Errc::MalformedPort},
      {"[::1]:8[0", Errc::MalformedPort},
  };
  for (const auto& [text, part] : faults) {
    const Result<HostPort> parts = splitHostPort(text);
    ASSERT_FALSE(parts) << text;
    EXPECT_EQ(parts.error().code(), part) << text;
  }
  // The flag records how the text was written, not whether the host needed brackets, so [name]
  // sets it too.
  EXPECT_TRUE(splitHostPort("[::1]:80")->bracketed);
  EXPECT_TRUE(splitHostPort("[name]:80")->bracketed);
  EXPECT_FALSE(splitHostPort("name:80")->bracketed);
  EXPECT_FALSE(splitHostPort(":80")->bracketed);
}

TEST(SplitHostPort, RoundTripsAddressText) {
  const auto a = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  const Result<HostPort> parts = splitHostPort(addrText(a, 8388));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->host, "2001:db8::1");
  EXPECT_EQ(parts->port, "8388");
}

TEST(ParsePort, DecimalAndServiceNames) {
  EXPECT_EQ(parsePort("8388", PortSyntax::ServiceTCP).value(), 8388);
  EXPECT_EQ(parsePort("0", PortSyntax::ServiceTCP).value(), 0);
  EXPECT_EQ(parsePort("", PortSyntax::ServiceTCP).value(), 0);
  EXPECT_EQ(parsePort("65535", PortSyntax::ServiceUDP).value(), 65535);
  EXPECT_EQ(parsePort("008388", PortSyntax::ServiceTCP).value(), 8388);
  EXPECT_EQ(parsePort("http", PortSyntax::ServiceTCP).value(), 80);
  // 65536 is one past the 16-bit range, and the twenty nines would overflow even a 64-bit integer,
  // so a wrapped result would show up here.
  for (const char* bad : {"65536", "99999999999999999999", "-1", "+", "8a", "no-such-service"}) {
    const auto r = parsePort(bad, PortSyntax::ServiceTCP);
    ASSERT_FALSE(r) << bad;
    // Either message will do, as text that is no number may be refused as a port or as an unknown
    // service name.
    EXPECT_TRUE(r.error().message() == "invalid port" || r.error().message() == "unknown port")
        << bad << ": " << r.error().message();
  }
  // The explicit length keeps the NUL inside the view; a plain literal would end at "80" and
  // parse.
  EXPECT_FALSE(parsePort(std::string_view("80\0", 3), PortSyntax::ServiceTCP));
}

// The operator tool's port: what the manager knows a port as, nothing else.
TEST(ParsePort, PlainNonZero) {
  for (const char* good : {"1", "8388", "65535"})
    EXPECT_EQ(parsePort(good, PortSyntax::PlainNonZero).value(), std::stoi(good)) << good;
  // The empty text, "0", "08388" and "http" are valid under ServiceTCP above; this syntax refuses
  // them all.
  for (const char* bad : {"", "0", "08388", "+80", "-1", "65536", "999999", "8a", " 80", "http"}) {
    const auto r = parsePort(bad, PortSyntax::PlainNonZero);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid port") << bad;
  }
}

}  // namespace
}  // namespace ostrel
