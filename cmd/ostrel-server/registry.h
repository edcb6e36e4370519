// The port registry: for every port text, its stream listener and password,
// its datagram socket and password (option -u), and its traffic total.
//
// One mutex guards the three maps together and is held only for the map work
// of one operation. Records are never changed after they are stored, so a
// record from get/getUDP stays valid after the lock is released. The listener
// and socket belong to the tasks that opened them; the registry only keeps
// references so that it can close them, and every close is posted to the
// object's own executor (asio objects are touched only on their own context).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ostrel/net.h"

struct PortListener {
  std::string password;
  std::shared_ptr<ostrel::tcp::acceptor> listener;
};

struct UDPListener {
  std::string password;
  std::shared_ptr<ostrel::udp::socket> listener;  // null when the socket failed to open
};

// Keys are port texts compared as texts ("8388" and "08388" are two ports).
using TrafficStats = std::map<std::string, std::int64_t, std::less<>>;

class PasswdManager {
 public:
  // udp: option -u, under which del closes and forgets the datagram side too.
  explicit PasswdManager(bool udp = false) : udp_(udp) {}

  // Stores a new stream entry for the port (replacing any earlier one) and
  // sets the port's traffic total to 0.
  void add(const std::string& port, const std::string& password,
           std::shared_ptr<ostrel::tcp::acceptor> listener);
  // Stores a new datagram entry for the port; the traffic total is untouched.
  void addUDP(const std::string& port, const std::string& password,
              std::shared_ptr<ostrel::udp::socket> listener);

  std::optional<PortListener> get(const std::string& port) const;
  std::optional<UDPListener> getUDP(const std::string& port) const;

  // Closes the port's listener (and with option -u its datagram socket) and
  // forgets all its entries and its total. An unknown port: nothing happens.
  // Not atomic as a whole; each of its map accesses is.
  void del(const std::string& port);

  // Adds n to the port's total, creating it at n when there is none.
  // On the data path: one lookup and one store under the lock.
  void addTraffic(std::string_view port, std::int64_t n);
  // A copy of every total at one moment; reading does not reset them.
  TrafficStats getTrafficStats() const;

 private:
  const bool udp_;
  mutable std::mutex mu_;
  std::map<std::string, PortListener, std::less<>> portListener_;
  std::map<std::string, UDPListener, std::less<>> udpListener_;
  TrafficStats trafficStats_;
};
