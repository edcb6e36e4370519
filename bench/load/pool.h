// A fixed set of threads, each running its own io_context. The load tool's
// client and targets use it so that one busy connection never waits for
// another's thread, and so that the tool can be stopped cleanly: release()
// lets every context run out of work, join() waits for the threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace bench {

class ContextPool {
 public:
  explicit ContextPool(std::size_t n) {
    if (n == 0) n = 1;
    for (std::size_t i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
    }
  }
  ~ContextPool() {
    release();
    join();
  }
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  void start() {
    for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  // Drops the work guards: each thread ends once its context has no work left.
  void release() { guards_.clear(); }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& at(std::size_t i) { return *contexts_[i % contexts_.size()]; }
  asio::io_context& next() { return at(next_.fetch_add(1, std::memory_order_relaxed)); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace bench
