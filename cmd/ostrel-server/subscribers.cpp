/*
 * Keeps one endpoint per address text under one mutex; list returns a copy, so its caller can walk
 * it without the lock.
 */
#include "subscribers.h"

SubscriberSet::Added SubscriberSet::add(const ostrel::udp::endpoint& subscriber) {
  std::string key = ostrel::addrText(subscriber);
  std::lock_guard lock(mu_);
  // Looked up before the cap is checked, so with 1024 entries held a known address still gets
  // Known and only a new one Full.
  if (auto it = subscribers_.find(key); it != subscribers_.end()) {
    it->second = subscriber;
    return Added::Known;
  }
  if (subscribers_.size() >= kMaxSubscribers) return Added::Full;
  subscribers_.emplace(std::move(key), subscriber);
  return Added::New;
}

bool SubscriberSet::remove(const ostrel::udp::endpoint& subscriber) {
  const std::string key = ostrel::addrText(subscriber);
  std::lock_guard lock(mu_);
  return subscribers_.erase(key) > 0;
}

std::vector<ostrel::udp::endpoint> SubscriberSet::list() const {
  std::lock_guard lock(mu_);
  std::vector<ostrel::udp::endpoint> out;
  out.reserve(subscribers_.size());
  for (const auto& [key, subscriber] : subscribers_) out.push_back(subscriber);
  return out;
}

std::size_t SubscriberSet::size() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}
