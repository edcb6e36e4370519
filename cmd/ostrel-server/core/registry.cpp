#include "ostrel-server/core/registry.h"

void PasswdManager::add(const std::string& port, const std::string& password,
                        std::shared_ptr<ostrel::tcp::acceptor> listener,
                        std::vector<std::shared_ptr<ostrel::tcp::acceptor>> others) {
  PortListener record{password, std::move(listener), std::move(others)};
  std::shared_ptr<ostrel::tcp::acceptor> replaced;  // released after the lock
  std::vector<std::shared_ptr<ostrel::tcp::acceptor>> replacedOthers;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = portListener_.try_emplace(port);
    replaced = std::move(it->second.listener);
    replacedOthers = std::move(it->second.others);
    it->second = std::move(record);
    // The same counter back to 0: hooks of earlier connections keep adding to it.
    auto [total, fresh] = trafficStats_.try_emplace(port);
    if (fresh) total->second = std::make_shared<Total>(*this, port, false);
    else total->second->bytes.store(0, std::memory_order_relaxed);
  }
}

void PasswdManager::addUDP(const std::string& port, const std::string& password,
                           std::shared_ptr<ostrel::udp::socket> listener) {
  UDPListener record{password, std::move(listener)};
  std::shared_ptr<ostrel::udp::socket> replaced;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = udpListener_.try_emplace(port);
    replaced = std::move(it->second.listener);
    it->second = std::move(record);
  }
}

std::optional<PortListener> PasswdManager::get(const std::string& port) const {
  std::lock_guard lock(mu_);
  auto it = portListener_.find(port);
  if (it == portListener_.end()) return std::nullopt;
  return it->second;
}

std::optional<UDPListener> PasswdManager::getUDP(const std::string& port) const {
  std::lock_guard lock(mu_);
  auto it = udpListener_.find(port);
  if (it == udpListener_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> PasswdManager::ports() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(portListener_.size());
  for (const auto& [port, entry] : portListener_) out.push_back(port);
  return out;
}

void PasswdManager::del(const std::string& port) {
  std::optional<PortListener> pl = get(port);
  if (!pl) return;
  if (udp_) {
    std::optional<UDPListener> ul = getUDP(port);
    if (ul && ul->listener) ostrel::postClose(ul->listener);
  }
  // Ends the port's listener task at its pending accept; the connections it
  // accepted are not touched.
  if (pl->listener) ostrel::postClose(pl->listener);
  for (const auto& other : pl->others) ostrel::postClose(other);

  std::shared_ptr<ostrel::tcp::acceptor> droppedListener;
  std::vector<std::shared_ptr<ostrel::tcp::acceptor>> droppedOthers;
  std::shared_ptr<ostrel::udp::socket> droppedSocket;
  {
    std::lock_guard lock(mu_);
    if (auto it = portListener_.find(port); it != portListener_.end()) {
      droppedListener = std::move(it->second.listener);
      droppedOthers = std::move(it->second.others);
      portListener_.erase(it);
    }
    if (auto it = trafficStats_.find(port); it != trafficStats_.end()) {
      // Adds racing with this land in the counter being dropped: they count
      // as made before the removal.
      it->second->removed.store(true, std::memory_order_release);
      trafficStats_.erase(it);
    }
    if (udp_) {
      if (auto it = udpListener_.find(port); it != udpListener_.end()) {
        droppedSocket = std::move(it->second.listener);
        udpListener_.erase(it);
      }
    }
  }
}

void PasswdManager::addTraffic(std::string_view port, std::int64_t n) {
  std::lock_guard lock(mu_);
  auto it = trafficStats_.find(port);
  if (it == trafficStats_.end())
    it = trafficStats_.emplace(std::string(port), std::make_shared<Total>(*this, std::string(port), false))
             .first;
  it->second->bytes.fetch_add(n, std::memory_order_relaxed);
}

ostrel::TrafficHook PasswdManager::trafficHook(const std::string& port) {
  std::shared_ptr<Total> total;
  {
    std::lock_guard lock(mu_);
    if (auto it = trafficStats_.find(port); it != trafficStats_.end()) total = it->second;
  }
  // No total yet (the port was removed already): a counter outside the map,
  // so that the first add creates the total, as addTraffic does.
  if (!total) total = std::make_shared<Total>(*this, port, true);
  return [total = std::move(total)](std::int64_t n) {
    if (!total->removed.load(std::memory_order_acquire)) {
      total->bytes.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    total->registry.addTraffic(total->port, n);  // rare: a removed port's connection
  };
}

TrafficStats PasswdManager::getTrafficStats() const {
  TrafficStats copy;
  std::lock_guard lock(mu_);
  for (const auto& [port, total] : trafficStats_)
    copy.emplace_hint(copy.end(), port, total->bytes.load(std::memory_order_relaxed));
  return copy;
}
