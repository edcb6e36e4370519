// The server's own metrics: per-port counters that the relay tasks add to
// without a lock, the server-wide datagram drops, and the text that a scrape
// of /metrics (option -metrics-address) serves.
//
// A port's counters exist from the moment its stream side opens until it is
// removed (a re-key keeps them, so its counters never go down); only the
// ports in the table are served, so a removed port's series go away.
// Connections that outlive their port's removal keep adding to counters that
// nothing serves any more.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

struct UdpTables;

// Why a client's target header could not be had. To count another reason,
// add an enumerator before Count and its label at the same place in
// kHandshakeFailureLabels; every port then serves it (0 until it happens).
enum class HandshakeFailure : std::size_t {
  Header,   // the decrypted header is invalid: a wrong key, or garbage
  Timeout,  // nothing (or not all of it) within the idle time-out
  Closed,   // the client went before its header was complete
  Replay,   // its vector was seen before on the port (a replay, or a reflection)
  Count
};
inline constexpr std::array<std::string_view, static_cast<std::size_t>(HandshakeFailure::Count)>
    kHandshakeFailureLabels = {"header", "timeout", "closed", "replay"};

// Why a stream's target could not be reached.
enum class DialFailure : std::size_t { Lookup, Connect, Count };
inline constexpr std::array<std::string_view, static_cast<std::size_t>(DialFailure::Count)>
    kDialFailureLabels = {"lookup", "connect"};

// Why a client datagram was not sent on to its target; open in the same way
// as HandshakeFailure.
enum class DatagramDrop : std::size_t {
  Header,        // the decrypted header is invalid
  Lookup,        // the target's name did not resolve
  Associations,  // the association table is full
  InFlight,      // too many datagrams of the port in flight
  Lookups,       // too many name lookups at once (of the port or of all)
  Send,          // the send to the target failed
  TooLarge,      // larger than the relay's buffers (a request or a reply; counted
                 // by the datagram relay in UdpTables::droppedTooLarge)
  Replay,        // its vector was seen before on the port
  TooShort,      // shorter than the method's vector: nothing to decrypt
  Count
};
inline constexpr std::array<std::string_view, static_cast<std::size_t>(DatagramDrop::Count)>
    kDatagramDropLabels = {"header", "lookup",    "associations", "in_flight", "lookups",
                           "send",   "too_large", "replay",       "too_short"};

enum class Proto : std::size_t { Tcp, Udp };
// Up: client to target (bytes written to the target); down: target to client
// (bytes read from it). Payload only: no vectors, headers or cipher overhead.
enum class Direction : std::size_t { Up, Down };

// One port's counters: atomics only, added to with relaxed order from any
// worker; a scrape reads each on its own.
struct PortCounters {
  void addBytes(Proto p, Direction d, std::uint64_t n) {
    bytes[static_cast<std::size_t>(p)][static_cast<std::size_t>(d)].fetch_add(n, std::memory_order_relaxed);
  }
  void count(HandshakeFailure r) {
    handshakeFailures[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
  void count(DialFailure r) {
    dialFailures[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> bytes[2][2] = {};  // [Proto][Direction]
  std::atomic<std::uint64_t> connections{0};    // accepted, over the port's life
  std::atomic<std::int64_t> active{0};          // handlers running now
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(HandshakeFailure::Count)>
      handshakeFailures = {};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(DialFailure::Count)> dialFailures = {};
  std::atomic<bool> udpOpen{false};  // the port's datagram sockets are open (option -u)
};

class Metrics {
 public:
  // udp: whether the ports have datagram sides (option -u), fixed at start-up.
  explicit Metrics(bool udp) : udp_(udp) {}

  // The port's counters, made when its stream side opened. A port that is
  // not open (removed meanwhile) gets counters of its own that no scrape
  // serves. One map lookup under the lock: call once per connection or
  // socket, never per read.
  std::shared_ptr<PortCounters> port(std::string_view port) const;
  // Called by the controller when the port's stream side has opened; a port
  // that already has counters (a re-key) keeps them.
  void openPort(const std::string& port);
  // The port is gone: its series are no longer served.
  void closePort(std::string_view port);

  void count(DatagramDrop r) { drops_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }

  // A port of the configuration that could not be opened and is tried
  // again (ostrel_ports_failed), until unfailPort.
  void failPort(const std::string& port);
  void unfailPort(std::string_view port);
  // A hang-up reload that was refused or left a port closed.
  void countReloadFailure() { reloadFailures_.fetch_add(1, std::memory_order_relaxed); }

  // Every family a scrape serves, from the counters and the datagram
  // relay's tables at this moment. Safe from any thread while they live.
  std::vector<prometheus::MetricFamily> collect(const UdpTables& udpTables) const;

 private:
  const bool udp_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PortCounters>, std::less<>> ports_;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(DatagramDrop::Count)> drops_ = {};
  std::set<std::string, std::less<>> failed_;  // under mu_
  std::atomic<std::uint64_t> reloadFailures_{0};
};

// The standard process metrics of the calling process, as Prometheus'
// client libraries name them: process_open_fds, process_max_fds,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_start_time_seconds, process_cpu_seconds_total (from /proc).
std::vector<prometheus::MetricFamily> processMetrics();
