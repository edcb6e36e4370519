// The datagram relay's shared state, one of each for the whole server: the
// association table, the header cache, the buffer pool and the socket groups
// of the ports.
// Owned by the Server; the datagram tasks reach it through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

#include "ostrel/base/leakybuf.h"
#include "ostrel/datagram/associations.h"
#include "ostrel/net/lookup_limits.h"

// Datagram tasks in flight per port; past it a datagram is dropped.
inline constexpr int kMaxDatagramTasks = 4096;

// The datagram relay's share of the resolver's threads (see resolver.h): at
// most half of them wait on datagrams' names, and one port's datagrams hold
// at most a quarter of that (never fewer than kMinPortLookups), so that
// stream lookups always find a thread and one flooding client cannot take
// the share of every other port.
inline constexpr std::size_t kMinPortLookups = 8;
std::size_t datagramLookupCap();
std::size_t portLookupCap();

// The sockets of one port, the first one the registry's. Each socket is
// owned by its relay task (on its own worker); the group only closes them.
struct UdpGroup {
  explicit UdpGroup(std::size_t lookupCap = portLookupCap()) : lookups(lookupCap) {}
  ostrel::LookupShare lookups;  // name lookups of the port's datagrams
  std::vector<std::weak_ptr<asio::ip::udp::socket>> sockets;
  const asio::ip::udp::socket* registered = nullptr;
  std::atomic<int> inFlight{0};  // datagram tasks of the whole port
  int maxInFlight = kMaxDatagramTasks;
};

// The datagram relay's shared tables, and the socket groups by their
// registered socket.
struct UdpTables {
  explicit UdpTables(std::size_t maxAssociations) : natList(maxAssociations) {}
  // The association table: per port and client address, the outbound socket
  // of that client's datagrams and their replies.
  ostrel::NatTable natList;
  // The header cache: per port and target address, the header a client last
  // named that target with, put in front of the target's replies.
  ostrel::RequestHeaderList reqList;
  // The buffers of received datagrams and replies. Outlives every datagram
  // and reply task: they end with the workers, which stop first.
  ostrel::LeakyBuf leakyBuf{ostrel::kMaxNBuf, ostrel::kLeakyBufSize};
  ostrel::LookupShare nameLookups{datagramLookupCap()};  // of every port together
  ostrel::RecentFailures failedNames;
  // Datagrams and replies dropped whole because they did not fit the
  // relay's buffers (a cut datagram is never relayed).
  std::atomic<std::uint64_t> droppedTooLarge{0};  // a name that failed costs one lookup per few seconds
  // Datagram tasks in flight per port, and name lookups per port; set
  // before the first port opens.
  int maxDatagramTasks = kMaxDatagramTasks;
  std::size_t maxPortLookups = portLookupCap();

  std::mutex groupsMu;
  // Owned by the group's relay tasks: a group never outlives its workers.
  std::unordered_map<const asio::ip::udp::socket*, std::weak_ptr<UdpGroup>> groups;
};
