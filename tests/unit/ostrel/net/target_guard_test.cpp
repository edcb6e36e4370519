/*
 * Checks how address ranges are parsed and matched, then how a TargetGuard built on them decides
 * whether an address and port may be reached. The guard refuses for three reasons: a deny list,
 * registered control endpoints, and multicast or broadcast addresses. A refusal comes back as an
 * error whose text names the target and ends with the reason, so the tests can tell which rule
 * fired. IPv4-mapped IPv6 addresses run through the tables because they must be judged like the
 * IPv4 address inside.
 */
#include "ostrel/net/target_guard.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// make_address throws on malformed text, so a typo in a table fails the test instead of passing as
// some other address. Mapped text stays an IPv6 address here; unwrapping it is left to the code
// under test.
asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(AddressRanges, ParseAndMatch) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are masked off
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.168.1.7", "192.168.1.7", true},  // a lone address
      {"192.168.1.7", "192.168.1.8", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},  // families do not mix
      {"fc00::/7", "fd12::1", true},
      {"fc00::/7", "fe00::1", false},
      {"fe80::/10", "febf::1", true},
      {"::1/128", "::1", true},
      {"::ffff:10.0.0.0/104", "10.2.3.4", true},  // mapped form of an IPv4 range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.address);
    Result<AddressRange> r = parseAddressRange(c.range);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->contains(ip(c.address)), c.inside);
  }
  // The whole text has to parse: prefixes above 32 or 128, a missing or non-numeric prefix, a host
  // name, a scope id, a second slash and a leading space all fail.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "example.com/8", "::/129",
                          "fe80::1%lo/64", "10.0.0.0/8/8", " 10.0.0.0/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseAddressRange(bad));
  }
  Result<std::vector<AddressRange>> list = parseAddressRanges("127.0.0.0/8,::1/128,10.0.0.0/8");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_TRUE(parseAddressRanges("")->empty());
  // A trailing or doubled comma leaves an empty item, which fails the whole list instead of being
  // skipped.
  EXPECT_FALSE(parseAddressRanges("10.0.0.0/8,"));
  EXPECT_FALSE(parseAddressRanges("10.0.0.0/8,,::1"));
}

TEST(TargetGuard, DenyListIsCheckedOnTheAddressReached) {
  TargetGuard guard(*parseAddressRanges("127.0.0.0/8,::1/128,10.0.0.0/8"));
  struct Case {
    const char* address;
    bool refused;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::ffff:127.0.0.1", true},
      {"::1", true},
      {"10.0.0.9", true},
      {"::ffff:10.0.0.9", true},
      {"0.0.0.0", true},  // a connect to it reaches the local
                                                                          // host
      {"::", true},
      {"::ffff:0.0.0.0", true},
      {"192.0.2.1", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<void> allowed = guard.check(ip(c.address), 80);
    EXPECT_EQ(!allowed, c.refused);
    if (!allowed) {
      EXPECT_TRUE(isRefusal(allowed.error()));
      EXPECT_TRUE(allowed.error().message().ends_with(": denied")) << allowed.error().message();
    }
  }
  // The port follows the address directly for IPv4, while IPv6 gets brackets to keep its colons
  // apart from the port's.
  EXPECT_EQ(guard.check(ip("10.1.1.1"), 443).error().message(), "refusing target 10.1.1.1:443: denied");
  EXPECT_EQ(guard.check(ip("::1"), 443).error().message(), "refusing target [::1]:443: denied");
  // A name: every address it gave is looked at, whichever would be chosen.
  EXPECT_FALSE(guard.checkAll({ip("192.0.2.1"), ip("10.0.0.1")}, 80).has_value());
  // Passes only because both addresses do; in the line above, one denied address sinks the list
  // although the first is allowed.
  EXPECT_TRUE(guard.checkAll({ip("192.0.2.1"), ip("192.0.2.2")}, 80).has_value());
  // Without a deny list even loopback is allowed, so the refusals above come from the list.
  EXPECT_TRUE(TargetGuard().check(ip("127.0.0.1"), 80).has_value());
}

TEST(TargetGuard, ControlEndpointsOnOneAddressAndOnTheWildcard) {
  const char* own = "refusing target 127.0.0.1:6001: the server's own control address";
  TargetGuard one;
  one.addControlEndpoint(ip("127.0.0.1"), 6001);
  EXPECT_EQ(one.check(ip("127.0.0.1"), 6001).error().message(), own);
  // The mapped form and both wildcards lead to the local host, so they count as the registered
  // 127.0.0.1. The port must match as well: 6002 passes.
  EXPECT_FALSE(one.check(ip("::ffff:127.0.0.1"), 6001).has_value());
  EXPECT_FALSE(one.check(ip("0.0.0.0"), 6001).has_value());
  EXPECT_FALSE(one.check(ip("::"), 6001).has_value());
  EXPECT_TRUE(one.check(ip("127.0.0.1"), 6002).has_value());
  EXPECT_TRUE(one.check(ip("127.0.0.2"), 6001).has_value());  // not where it listens
  EXPECT_TRUE(one.check(ip("192.0.2.1"), 6001).has_value());

  TargetGuard wild;
  wild.addControlEndpoint(ip("0.0.0.0"), 9464);
  wild.addControlEndpoint(ip("::"), 6001);
  for (const char* local : {"127.0.0.1", "127.0.0.53", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(local);
    EXPECT_FALSE(wild.check(ip(local), 9464).has_value());
    EXPECT_FALSE(wild.check(ip(local), 6001).has_value());
    // No endpoint is registered on 6000, so the same local addresses pass there.
    EXPECT_TRUE(wild.check(ip(local), 6000).has_value());
  }
  EXPECT_TRUE(wild.check(ip("192.0.2.1"), 6001).has_value());  // TEST-NET: never an interface of ours
}

// Groups and broadcast addresses are refused whatever the deny list says: a
// socket on a wildcard address (the manager's) receives what is sent there.
TEST(TargetGuard, MulticastAndBroadcastAreRefusedWithoutADenyList) {
  constexpr const char* kMulticast = "a multicast address";
  constexpr const char* kBroadcast = "a broadcast address";
  struct Case {
    const char* address;
    const char* why;  // null: allowed
  } cases[] = {
      {"224.0.0.1", kMulticast},
      {"224.0.0.251", kMulticast},
      {"239.255.255.255", kMulticast},
      {"::ffff:224.0.0.1", kMulticast},  // mapped: the IPv4 group
      {"ff02::1", kMulticast},
      {"ff01::1", kMulticast},
      {"ff02::1:ff00:1", kMulticast},  // a solicited-node group
      {"ff05::1:3", kMulticast},
      {"ff0e::1", kMulticast},
      {"255.255.255.255", kBroadcast},
      {"::ffff:255.255.255.255", kBroadcast},
      {"127.255.255.255", kBroadcast},  // the top of loopback's 127.0.0.1/8
      {"223.255.255.254", nullptr},
      {"240.0.0.1", nullptr},
      {"192.0.2.1", nullptr},
      {"127.0.0.1", nullptr},
      {"fe80::1", nullptr},
      {"fec0::1", nullptr},
      {"2001:db8::1", nullptr},
      {"::ffff:192.0.2.1", nullptr},
  };
  // Has neither ranges nor endpoints, so a refusal can come only from the kind of address.
  TargetGuard guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<void> allowed = guard.check(ip(c.address), 6001);
    if (c.why == nullptr) {
      EXPECT_TRUE(allowed.has_value()) << allowed.error().message();
      continue;
    }
    // Stops here on an allowed address, because the checks below read the error.
    ASSERT_FALSE(allowed.has_value());
    EXPECT_TRUE(isRefusal(allowed.error()));
    EXPECT_TRUE(allowed.error().message().ends_with(std::string(": ") + c.why)) << allowed.error().message();
  }
  EXPECT_EQ(guard.check(ip("ff02::1"), 16010).error().message(),
            "refusing target [ff02::1]:16010: a multicast address");
  // A mapped group is reported in its IPv4 form, without brackets.
  EXPECT_EQ(guard.check(ip("::ffff:224.0.0.1"), 16010).error().message(),
            "refusing target 224.0.0.1:16010: a multicast address");
  // A name with a group among its addresses.
  EXPECT_FALSE(guard.checkAll({ip("192.0.2.1"), ip("ff02::1")}, 80).has_value());
  // Also where a wildcard control endpoint is on the port.
  TargetGuard wild;
  wild.addControlEndpoint(ip("::"), 6001);
  // The port belongs to a control endpoint too, but the reason given must still be the multicast
  // one.
  EXPECT_TRUE(wild.check(ip("ff02::1"), 6001).error().message().ends_with(kMulticast));
}

}  // namespace
}  // namespace ostrel
