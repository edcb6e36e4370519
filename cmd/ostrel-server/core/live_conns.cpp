#include "ostrel-server/core/live_conns.h"

#include <functional>
#include <thread>
#include <vector>

#include <time.h>

#include <asio/post.hpp>

std::int64_t LiveConns::nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::unique_ptr<LiveConns::Handle> LiveConns::add(asio::any_io_executor ex,
                                                  std::weak_ptr<ostrel::StreamConn> client) {
  auto e = std::make_shared<Entry>();
  e->ex = std::move(ex);
  e->client = std::move(client);
  e->touch();
  const std::size_t shard = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards;
  Shard& s = shards_[shard];
  std::lock_guard lock(s.mu);
  s.entries.push_front(std::move(e));
  return std::make_unique<Handle>(*this, shard, s.entries.begin());
}

LiveConns::Handle::~Handle() {
  Shard& s = owner_.shards_[shard_];
  std::lock_guard lock(s.mu);
  s.entries.erase(it_);
}

std::size_t LiveConns::closeIdle(std::chrono::milliseconds idle) {
  const std::int64_t before = nowMs() - idle.count();
  std::vector<std::shared_ptr<Entry>> chosen;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (const auto& e : s.entries)
      if (idle.count() == 0 || e->lastActiveMs.load(std::memory_order_relaxed) <= before) chosen.push_back(e);
  }
  for (auto& e : chosen)
    asio::post(e->ex, [e] {
      if (auto c = e->client.lock()) (void)c->close();
      if (auto t = e->target.lock()) (void)t->close();
    });
  return chosen.size();
}
