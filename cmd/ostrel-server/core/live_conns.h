// The client connections being served, for the stop's drain: which of them
// are idle (nothing relayed lately), and closing them.
//
// Each connection's handler registers one entry when it takes the client on
// and drops it when the client's end goes; its pumps mark the entry at every
// relayed read (one relaxed store of a coarse clock). Entries live in shards,
// each under its own mutex, picked by the registering thread, so the workers
// do not contend. A close is posted to the connection's own executor.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "ostrel/net/tcp_stream.h"

class LiveConns {
 public:
  struct Entry {
    asio::any_io_executor ex;
    std::weak_ptr<ostrel::StreamConn> client, target;
    std::atomic<std::int64_t> lastActiveMs{0};  // coarse monotonic clock
    void touch() { lastActiveMs.store(nowMs(), std::memory_order_relaxed); }
  };
  // Kept by the connection; its destruction drops the entry.
  class Handle {
   public:
    Handle(LiveConns& owner, std::size_t shard, std::list<std::shared_ptr<Entry>>::iterator it)
        : owner_(owner), shard_(shard), it_(it) {}
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    const std::shared_ptr<Entry>& entry() const { return *it_; }

   private:
    LiveConns& owner_;
    std::size_t shard_;
    std::list<std::shared_ptr<Entry>>::iterator it_;
  };

  std::unique_ptr<Handle> add(asio::any_io_executor ex, std::weak_ptr<ostrel::StreamConn> client);

  // Closes every connection that relayed nothing for `idle` (all of them for
  // 0), each on its own executor; returns how many were asked to close.
  std::size_t closeIdle(std::chrono::milliseconds idle);

  static std::int64_t nowMs();

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    std::mutex mu;
    std::list<std::shared_ptr<Entry>> entries;
  };
  std::array<Shard, kShards> shards_;
};
