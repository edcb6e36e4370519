// The manager's subscribers: the addresses that asked for traffic reports,
// keyed by their address text, each held once however often it pings.
//
// The set is capped: a sender, spoofed or not, cannot make the server send
// reports to an unbounded number of addresses. Safe from any thread (one
// mutex, held only for the map work).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/addr.h"

class SubscriberSet {
 public:
  static constexpr std::size_t kMaxSubscribers = 1024;

  enum class Added { New, Known, Full };

  SubscriberSet() { subscribers_.reserve(kMaxSubscribers); }

  // Subscribes the address; Full (and nothing stored) when it is new and the
  // set already holds kMaxSubscribers.
  Added add(const ostrel::udp::endpoint& subscriber);
  // Ends the address's subscription; true when it had one.
  bool remove(const ostrel::udp::endpoint& subscriber);
  // The subscribers at one moment, in no particular order.
  std::vector<ostrel::udp::endpoint> list() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ostrel::udp::endpoint> subscribers_;
};
