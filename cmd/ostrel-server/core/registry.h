// The port registry: for every port text, its stream listener and password,
// its datagram socket and password (option -u), and its traffic total.
//
// One mutex guards the three maps together and is held only for the map work
// of one operation. Records are never changed after they are stored, so a
// record from get/getUDP stays valid after the lock is released. The listener
// and socket belong to the tasks that opened them; the registry only keeps
// references so that it can close them, and every close is posted to the
// object's own executor (asio objects are touched only on their own context).
//
// Traffic totals: each registered port's total is an atomic counter of its
// own, so the data path (trafficHook) adds without the mutex; the map of
// totals changes only under it. Registering keeps the port's counter and sets
// it to 0, so connections accepted before a re-key count on into the new
// total, as for a total keyed by the port text. Removal takes the counter out
// of the map and marks it removed; hooks still holding it then fall back to
// addTraffic, which makes the total appear again from the bytes counted since.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/net/tcp_stream.h"
#include "ostrel/protocol/manager_protocol.h"
#include "ostrel/stream/pipe.h"

// A port's stream listeners: one per worker (fewer when descriptors are
// short, see the controller), all bound to the port with
// SO_REUSEPORT, opened and closed as one group. `listener` is the first.
struct PortListener {
  std::string password;
  std::shared_ptr<ostrel::tcp::acceptor> listener;
  std::vector<std::shared_ptr<ostrel::tcp::acceptor>> others;  // the rest of the group
};

// A port's datagram record: its password and its socket (a listener in the
// sense of the socket that receives the port's datagrams).
struct UDPListener {
  std::string password;
  std::shared_ptr<ostrel::udp::socket> listener;  // null when the socket failed to open
};

// The totals as the manager's reports carry them.
using ostrel::manager::TrafficStats;

// The port registry described at the top of this file. Its name is the one the
// protocol's design gives the registry: it holds ports (passwords among their
// records), opened by start-up, updates, reloads and the manager.
class PasswdManager {
 public:
  // udp: option -u, under which del closes and forgets the datagram side too.
  explicit PasswdManager(bool udp = false) : udp_(udp) {}

  // Stores a new stream entry for the port (replacing any earlier one) and
  // sets the port's traffic total to 0.
  void add(const std::string& port, const std::string& password,
           std::shared_ptr<ostrel::tcp::acceptor> listener,
           std::vector<std::shared_ptr<ostrel::tcp::acceptor>> others = {});
  // Stores a new datagram entry for the port; the traffic total is untouched.
  void addUDP(const std::string& port, const std::string& password,
              std::shared_ptr<ostrel::udp::socket> listener);

  std::optional<PortListener> get(const std::string& port) const;
  std::optional<UDPListener> getUDP(const std::string& port) const;
  // The ports that have a stream entry, in byte order of their texts.
  std::vector<std::string> ports() const;

  // Removes the port: closes its listeners (and with option -u its datagram socket) and
  // forgets all its entries and its total. An unknown port: nothing happens.
  // Not atomic as a whole; each of its map accesses is.
  void del(const std::string& port);

  // Adds n to the port's total, creating it at n when there is none.
  // One lookup under the lock; the data path uses trafficHook instead.
  void addTraffic(std::string_view port, std::int64_t n);
  // The traffic hook of one of the port's connections: adds to the port's
  // counter without the lock while the port stays registered (re-keys
  // included), and through addTraffic once it was removed (or before it was
  // registered). Safe to call from any number of threads at once; the hook
  // must not outlive the registry.
  ostrel::TrafficHook trafficHook(const std::string& port);
  // A copy of every total at one moment; reading does not reset them.
  TrafficStats getTrafficStats() const;

 private:
  const bool udp_;
  mutable std::mutex mu_;
  std::map<std::string, PortListener, std::less<>> portListener_;
  std::map<std::string, UDPListener, std::less<>> udpListener_;

  struct Total {
    Total(PasswdManager& r, std::string p, bool gone) : registry(r), port(std::move(p)), removed(gone) {}
    PasswdManager& registry;
    const std::string port;
    std::atomic<std::int64_t> bytes{0};
    std::atomic<bool> removed;  // out of the map: adds go through addTraffic
  };
  // Present while the port's total exists; a counter leaves it only in del.
  std::map<std::string, std::shared_ptr<Total>, std::less<>> trafficStats_;
};
