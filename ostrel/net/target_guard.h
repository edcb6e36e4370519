// TargetGuard: the targets the relay refuses, checked on the address that
// would be dialled or sent to, after a name is resolved (so that no name can
// smuggle one in):
//
//  - the server's own control endpoints (the manager's socket, the metrics
//    listener), added as they are opened: "refusing target ADDR: the
//    server's own control address". An endpoint on a wildcard address
//    (0.0.0.0, ::) stands for every local address with its port: loopback,
//    the unspecified address and every address of the host's interfaces.
//  - multicast and broadcast addresses, always: a socket on a wildcard
//    address (the manager's, with an empty host) receives what is sent to
//    every group the host has joined and to every broadcast address of its
//    interfaces, so relaying there would reach the server's own endpoints
//    (and fan out to the whole link). Multicast is 224.0.0.0/4 and ff00::/8;
//    broadcast is 255.255.255.255 and each IPv4 interface's broadcast
//    address (the one configured, and the top of its subnet for a prefix
//    up to /30): "refusing target ADDR: a multicast address" or "...: a
//    broadcast address".
//  - the operator's deny list (-deny CIDR[,CIDR...]): "refusing target ADDR:
//    denied".
//
// IPv4-mapped IPv6 addresses are checked as the IPv4 address they carry,
// and the unspecified address (which a connect or send takes for the local
// host) as loopback.
//
// Threading: check runs on any thread. The interface addresses and
// broadcast addresses, looked at for an IPv4 target and for a target on a
// wildcard endpoint's port, are read at most once a second into a snapshot;
// a check holds a mutex only to take the snapshot, never while it is read
// (an interface added within the last second may not be known yet). The
// deny list is fixed when the guard is made; addControlEndpoint may run at
// any time, from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "ostrel/base/error.h"

namespace ostrel {

// One CIDR range: an address and a prefix length.
struct AddressRange {
  asio::ip::address base;  // masked to the prefix; IPv4-mapped stored as IPv4
  unsigned prefix = 0;
  bool contains(const asio::ip::address& a) const;  // `a` already normalised
};

// "10.0.0.0/8", "fc00::/7", or a lone address (a range of one). An error
// says why not.
Result<AddressRange> parseAddressRange(std::string_view text);
// A comma-separated list of ranges, as -deny takes it; the empty text is the
// empty list. The error names the first bad entry.
Result<std::vector<AddressRange>> parseAddressRanges(std::string_view text);

// The address as a connect to it reaches it: IPv4-mapped as IPv4, the
// unspecified address of either family as that family's loopback.
asio::ip::address reachedAddress(const asio::ip::address& a);

// Whether the message of a failure is one of the guard's refusals.
bool isRefusal(const Error& e);

class TargetGuard {
 public:
  explicit TargetGuard(std::vector<AddressRange> deny = {});
  TargetGuard(const TargetGuard&) = delete;
  TargetGuard& operator=(const TargetGuard&) = delete;

  // Adds an endpoint the relay must never reach (at most kMaxControlEndpoints;
  // more are ignored, which no program of ours needs).
  void addControlEndpoint(const asio::ip::address& address, std::uint16_t port);

  // Success when the relay may reach address:port; else the refusal, whose
  // message is the whole log line "refusing target ADDR: ..." (ADDR the
  // address text as given).
  Result<void> check(const asio::ip::address& address, std::uint16_t port) const;
  // Every address a name gave, before one is chosen: the first refusal.
  Result<void> checkAll(const std::vector<asio::ip::address>& addresses, std::uint16_t port) const;

  const std::vector<AddressRange>& denyList() const { return deny_; }

  static constexpr std::size_t kMaxControlEndpoints = 16;

 private:
  struct Endpoint {
    asio::ip::address address;  // normalised; unspecified for a wildcard
    std::uint16_t port = 0;
  };
  // What the host's interfaces had when last read, all normalised.
  struct LocalView {
    std::vector<asio::ip::address> addresses;
    std::vector<asio::ip::address_v4> broadcasts;
    std::chrono::steady_clock::time_point read;
  };
  static LocalView readLocalView(std::chrono::steady_clock::time_point now);
  // The snapshot, read again when it is a second old (by one caller; the
  // others go on with the old one meanwhile).
  std::shared_ptr<const LocalView> localView() const;
  bool isLocal(const asio::ip::address& a) const;      // `a` normalised
  bool isBroadcast(const asio::ip::address& a) const;  // `a` normalised

  const std::vector<AddressRange> deny_;
  // Written once each, then published by the count.
  std::array<Endpoint, kMaxControlEndpoints> control_{};
  std::atomic<std::size_t> controlCount_{0};
  std::mutex addMu_;

  mutable std::mutex localMu_;
  mutable std::shared_ptr<const LocalView> local_;
  mutable bool refreshing_ = false;
};

}  // namespace ostrel
