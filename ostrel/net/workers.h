// The worker pool: N threads, each running its own io_context. A connection
// and everything it does live on one worker, so its objects need no locks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

namespace ostrel {

class WorkerPool {
 public:
  // Run on each worker thread before it runs its context: what a thread that
  // alone runs its context sets up for itself (the program's encryption
  // schedulers). May be empty.
  using ThreadSetup = std::function<void()>;

  // n == 0: hardware concurrency (at least 1).
  explicit WorkerPool(std::size_t n, ThreadSetup setup = {});
  // stop(), then destroys the contexts.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the threads (once; later calls do nothing). Work guards keep each
  // context running with nothing to do. A handler that throws does not end its
  // worker: the context is run again.
  void start();
  // Stops every context and joins the threads; the contexts stay until the
  // pool is destroyed, so the objects bound to them can go first. Idempotent.
  void stop();
  // The contexts are never destroyed, the pool's destructor leaves them (and
  // what is queued on them) as they are: for a process that ends while
  // something outside the pool may still post to one. Call after stop().
  void keepContexts();
  asio::io_context& next();  // round-robin, safe from any thread
  asio::io_context& at(std::size_t i);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
