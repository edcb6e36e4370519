// Limits on the name lookups of one kind of caller, so that a flood of
// lookups from one source can never take the resolver from the others:
//
//  - LookupShare: at most `cap` lookups of its holders at a time (a counter,
//    no lock). A caller takes a ticket before it looks a name up and drops
//    the lookup when there is none.
//  - RecentFailures: the names whose lookup failed in the last few seconds,
//    bounded, so that a name repeated by a flood costs one lookup.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ostrel {

class LookupShare {
 public:
  explicit LookupShare(std::size_t cap) : cap_(cap) {}
  LookupShare(const LookupShare&) = delete;
  LookupShare& operator=(const LookupShare&) = delete;

  // A place in the share, given back when the ticket ends. Empty (false)
  // when the share was used up.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        share_ = std::exchange(other.share_, nullptr);
      }
      return *this;
    }
    ~Ticket() { release(); }
    explicit operator bool() const { return share_ != nullptr; }

   private:
    friend class LookupShare;
    explicit Ticket(LookupShare* share) : share_(share) {}
    void release() {
      if (share_ != nullptr) share_->inUse_.fetch_sub(1, std::memory_order_relaxed);
      share_ = nullptr;
    }
    LookupShare* share_ = nullptr;
  };

  // A ticket when fewer than cap are out, else an empty one. The share must
  // outlive its tickets.
  Ticket tryTake();
  std::size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> inUse_{0};
};

// How long a failed name is remembered, and how many are.
inline constexpr std::chrono::seconds kFailedNameMemory{5};
inline constexpr std::size_t kMaxFailedNames = 4096;

class RecentFailures {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RecentFailures(Clock::duration memory = kFailedNameMemory, std::size_t maxNames = kMaxFailedNames)
      : memory_(memory), maxNames_(maxNames) {}

  // True while name failed within the memory time.
  bool failedRecently(std::string_view name, Clock::time_point now = Clock::now()) const;
  // Remembers that name failed now. When the table is full, the expired
  // names go first; when none has expired, the table starts afresh.
  void add(std::string name, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const Clock::duration memory_;
  const std::size_t maxNames_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point, Hash, std::equal_to<>> until_;
};

}  // namespace ostrel
