// The two tables of the datagram relay, each an object with its own mutex
// held for one map operation (tests make their own):
//
//  - NatTable: port and client address text -> the client's association on
//    that port, the outbound socket its datagrams go out on and its targets'
//    replies come back on.
//  - RequestHeaderList: port and target address text -> the target header a
//    client of that port last named that target with, so that replies keep
//    the client's form.
//
// Both are keyed by the port as well: a client socket that uses two ports
// (two passwords, perhaps two users) gets an association on each, so that
// each port's replies go out through that port's socket under its key and
// count to it, and the header one port's client chose never reaches
// another port's clients. The bounds are totals over all ports.
//
// An Association lives on one worker's context (the one it was opened on) and
// is used only there; the tables themselves are safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/basic_datagram_socket.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel/base/error.h"
#include "ostrel/net/addr.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/net/watchdog.h"

namespace ostrel {

// The pause between two clearings of the header cache.
inline constexpr std::chrono::seconds kReqListRefreshTime{300};

// "[udp]too many associations": NatTable::get when the table is full.
inline const Error kErrTooManyAssociations("[udp]too many associations", Errc::TooManyAssociations);

// One client's outbound socket: dual-stack (IPv6 any, not v6-only; IPv4 any
// on a kernel without IPv6), non-blocking, with a watchdog read deadline: one
// timer sleeps until the stored deadline, so renewing it is one store.
class Association : public std::enable_shared_from_this<Association> {
 public:
  // Bound to the io_context itself rather than a polymorphic executor: an
  // idle association holds one of each, so their size counts.
  using Socket = asio::basic_datagram_socket<udp, asio::io_context::executor_type>;

  // Opens the socket on ctx, bound to any local address and a system-chosen port.
  // The last hold given up on another thread (a datagram task of another
  // worker, which sent through it) hands the destruction to ctx, since the
  // watchdog and the socket are touched only there; on ctx's own thread, or
  // once ctx is stopped or where it is bound to none, it is destroyed at once.
  static Result<std::shared_ptr<Association>> open(asio::io_context& ctx);
  explicit Association(Socket s);
  ~Association();

  // The receive and send deadline (now + udpTimeout on every use).
  void setDeadline(Clock::time_point t);
  // The deadline last set (Clock::time_point::max() before the first).
  Clock::time_point deadline() const;
  // Waits until a datagram can be received, as an asio operation for any
  // completion token with the signature void(std::error_code) (an idle reply
  // task waits on it without a coroutine frame of its own). Check first with
  // waitPrecheck; map the outcome with waitResult.
  template <class Token>
  auto asyncWaitReadable(Token&& token) {
    watchdog_->clearFired(0);
    return socket_.async_wait(Socket::wait_read,
                              asio::bind_cancellation_slot(readCancel_.slot(), std::forward<Token>(token)));
  }
  // Fails with Error::closed() after close, Error::timeout() once the
  // deadline passed.
  Result<void> waitPrecheck() const;
  // The wait's outcome: success, or Error::timeout(), Error::closed() or the
  // system cause.
  Result<void> waitResult(std::error_code ec) const;
  // waitPrecheck, then asyncWaitReadable, then waitResult.
  asio::awaitable<Result<void>> waitReadable();
  // One datagram without waiting: its whole length, or would_block. A
  // length above b.size() means it was cut to fit b.
  std::size_t receiveNow(std::span<std::uint8_t> b, udp::endpoint& from, std::error_code& ec);
  // Sends b to dst (an IPv4 target goes out IPv4-mapped); waits only when the
  // send buffer is full. n is what was sent.
  asio::awaitable<IoResult> sendTo(std::span<const std::uint8_t> b, udp::endpoint dst);
  // Closes the socket and stops the watchdog; a pending wait or send fails.
  // On the association's context only.
  void close();
  // close() from any thread: at once on the association's own, else posted
  // to it (a hold on the association goes with it).
  static void closeOnItsContext(std::shared_ptr<Association> a);
  bool closed() const { return closed_; }

  std::string localAddr() const { return addrText(local_); }
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  // Bound to every wait; the watchdog emits on it when the deadline passes.
  asio::cancellation_signal readCancel_;
  std::shared_ptr<Watchdog<1>> watchdog_;
  udp::endpoint local_;
  bool v6_ = true;
  bool closed_ = false;
};

// The key of both tables: "PORT ADDR", held inline when it fits.
class TableKey {
 public:
  TableKey(std::string_view port, std::string_view addr);
  TableKey(const TableKey&) = delete;
  TableKey& operator=(const TableKey&) = delete;
  std::string_view view() const { return heap_.empty() ? std::string_view(inline_.data(), n_) : heap_; }

 private:
  std::array<char, 80> inline_;
  std::size_t n_ = 0;
  std::string heap_;
};

// Hash of a table's text keys that also takes a string_view.
struct TextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class NatTable {
 public:
  // At most maxEntries associations at a time.
  explicit NatTable(std::size_t maxEntries = std::numeric_limits<std::size_t>::max())
      : maxEntries_(maxEntries) {}

  struct Found {
    std::shared_ptr<Association> conn;
    bool existed = false;
  };
  // The client's association on the port, opened on ctx when it has none
  // (under the lock, so that two datagrams of a new client make one socket).
  // Fails with the open's error, or kErrTooManyAssociations when the table
  // holds maxEntries of all ports together; the table is then unchanged.
  Result<Found> get(std::string_view port, std::string_view client, asio::io_context& ctx);
  // Removes the entry only while it still holds `held`: an ending
  // association never drops a newer one of the same client.
  bool delIfHolds(std::string_view port, std::string_view client, const Association* held);
  std::size_t size() const;
  // Calls fn(association) for each entry, under the table's lock: fn must
  // not use the table, nor keep or touch the association off its worker.
  template <class Fn>
  void forEach(Fn&& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [key, conn] : conns_) fn(conn);
  }

 private:
  const std::size_t maxEntries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Association>, TextKeyHash, std::equal_to<>> conns_;
};

// A cached header: the bytes exactly as a client sent them, never changed.
using CachedHeader = std::shared_ptr<const std::string>;

// The most headers the cache holds by default: about 200 bytes each, so a
// flood of distinct targets costs at most about 13 MiB.
inline constexpr std::size_t kMaxCachedHeaders = 65536;

// The header cache, bounded in two generations: new entries go into the
// current one; when it holds half the bound it becomes the previous one and
// the previous one is dropped. A header found in the previous generation
// moves back into the current one, so the targets that keep replying stay
// cached while a flood of new targets only evicts targets gone quiet.
class RequestHeaderList {
 public:
  explicit RequestHeaderList(std::size_t maxEntries = kMaxCachedHeaders)
      : generationSize_(std::max<std::size_t>(1, maxEntries / 2)) {}

  // The header a client of the port named the target with, or null.
  CachedHeader get(std::string_view port, std::string_view dstAddr) const;
  // Stores req under the port and dstAddr, replacing any entry.
  void put(std::string_view port, std::string_view dstAddr, std::string req);
  // Removes every entry.
  void refresh();
  std::size_t size() const;

  // Starts the clearing task on ctx: refresh, `period` after the previous
  // one ended, for as long as ctx runs. The list must outlive ctx's run.
  void startClearing(asio::io_context& ctx, std::chrono::steady_clock::duration period = kReqListRefreshTime);

 private:
  using Map = std::unordered_map<std::string, CachedHeader, TextKeyHash, std::equal_to<>>;

  // Makes room for one entry in current_; returns what it drops, to be freed
  // after the lock.
  Map rotateIfFull() const;

  const std::size_t generationSize_;
  mutable std::mutex mu_;
  mutable Map current_;
  mutable Map previous_;
};

}  // namespace ostrel
