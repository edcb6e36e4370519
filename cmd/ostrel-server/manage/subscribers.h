// The manager's subscribers: the addresses that asked for traffic reports,
// keyed by their address text, each held once however often it pings.
//
// The set is capped: a sender, spoofed or not, cannot make the server send
// reports to an unbounded number of addresses. When it is full, a ping from a
// new address takes the place of the subscriber whose last ping is the
// oldest, so an operator can always subscribe and a flood has to keep pinging
// to hold its places. Safe from any thread (one mutex, held only for the map
// work).
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/net/addr.h"

class SubscriberSet {
 public:
  static constexpr std::size_t kMaxSubscribers = 1024;

  enum class Added { New, Known, Replaced };

  SubscriberSet() { index_.reserve(kMaxSubscribers); }

  // Subscribes the address, or renews its place when it is subscribed
  // already (Known). When it is new and the set holds kMaxSubscribers, the
  // subscriber pinged longest ago leaves (Replaced; its address in
  // `replaced` when given).
  Added add(const ostrel::udp::endpoint& subscriber, ostrel::udp::endpoint* replaced = nullptr);
  // Takes in the subscribers of the process this one replaces, latest ping
  // first, as pinged before every subscriber here; the addresses subscribed
  // already and those beyond kMaxSubscribers are left out. Returns how many
  // were added.
  std::size_t restore(const std::vector<ostrel::udp::endpoint>& latestFirst);
  // Ends the address's subscription; true when it had one.
  bool remove(const ostrel::udp::endpoint& subscriber);
  // The subscribers at one moment, the latest ping first.
  std::vector<ostrel::udp::endpoint> list() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    ostrel::udp::endpoint at;
  };
  mutable std::mutex mu_;
  std::list<Entry> byPing_;  // the latest ping first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};
