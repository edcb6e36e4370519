#include "ostrel-server/manage/subscribers.h"

SubscriberSet::Added SubscriberSet::add(const ostrel::udp::endpoint& subscriber,
                                        ostrel::udp::endpoint* replaced) {
  std::string key = ostrel::addrText(subscriber);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->at = subscriber;
    byPing_.splice(byPing_.begin(), byPing_, it->second);
    return Added::Known;
  }
  Added added = Added::New;
  if (index_.size() >= kMaxSubscribers) {
    // The oldest ping is at the back.
    auto oldest = std::prev(byPing_.end());
    if (replaced) *replaced = oldest->at;
    index_.erase(oldest->key);
    byPing_.erase(oldest);
    added = Added::Replaced;
  }
  byPing_.push_front(Entry{key, subscriber});
  index_.emplace(std::move(key), byPing_.begin());
  return added;
}

bool SubscriberSet::remove(const ostrel::udp::endpoint& subscriber) {
  const std::string key = ostrel::addrText(subscriber);
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  byPing_.erase(it->second);
  index_.erase(it);
  return true;
}

std::vector<ostrel::udp::endpoint> SubscriberSet::list() const {
  std::lock_guard lock(mu_);
  std::vector<ostrel::udp::endpoint> out;
  out.reserve(byPing_.size());
  for (const Entry& e : byPing_) out.push_back(e.at);
  return out;
}

std::size_t SubscriberSet::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

std::size_t SubscriberSet::restore(const std::vector<ostrel::udp::endpoint>& latestFirst) {
  std::lock_guard lock(mu_);
  std::size_t added = 0;
  for (const ostrel::udp::endpoint& at : latestFirst) {
    if (index_.size() >= kMaxSubscribers) break;
    std::string key = ostrel::addrText(at);
    if (index_.contains(key)) continue;
    byPing_.push_back(Entry{key, at});
    index_.emplace(std::move(key), std::prev(byPing_.end()));
    ++added;
  }
  return added;
}
