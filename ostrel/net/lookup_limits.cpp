#include "ostrel/net/lookup_limits.h"

#include <utility>

namespace ostrel {

LookupShare::Ticket LookupShare::tryTake() {
  std::size_t now = inUse_.load(std::memory_order_relaxed);
  do {
    if (now >= cap_) return Ticket{};
  } while (!inUse_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return Ticket(this);
}

bool RecentFailures::failedRecently(std::string_view name, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = until_.find(name);
  return it != until_.end() && now < it->second;
}

void RecentFailures::add(std::string name, Clock::time_point now) {
  decltype(until_) dropped;  // freed after the lock
  std::lock_guard lock(mu_);
  if (until_.size() >= maxNames_ && !until_.contains(name)) {
    std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
    if (until_.size() >= maxNames_) dropped.swap(until_);
  }
  until_.insert_or_assign(std::move(name), now + memory_);
}

std::size_t RecentFailures::size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace ostrel
