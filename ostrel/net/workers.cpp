#include "ostrel/net/workers.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "ostrel/base/affinity.h"

namespace ostrel {

struct WorkerPool::Impl {
  // A context whose services can be shut down apart from its destruction.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };

  struct Worker {
    // Hint 1: each context is run by exactly one thread.
    Context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    std::thread thread;
  };

  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> cursor{0};
  bool started = false;
  ThreadSetup setup;

  static void serve(asio::io_context& ctx, const ThreadSetup& setup) {
    if (setup) setup();  // this thread alone runs ctx
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (...) {
        // One faulty handler must not take down every connection of this worker.
      }
    }
  }
};

WorkerPool::WorkerPool(std::size_t n, ThreadSetup setup) : impl_(std::make_unique<Impl>()) {
  impl_->setup = std::move(setup);
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
}

WorkerPool::~WorkerPool() {
  stop();
  if (!impl_) return;
  // Contexts go only now: a handler on one worker may have posted to another.
  // Every context shuts down before any is freed: an operation dropped at
  // shutdown may still touch another context's services (an accept onto
  // another worker moves its socket there as it is destroyed).
  for (auto& w : impl_->workers) w->ctx.shutdown();
  impl_->workers.clear();
}

void WorkerPool::stop() {
  if (!impl_) return;
  for (auto& w : impl_->workers) {
    w->guard.reset();
    w->ctx.stop();
  }
  // Once its thread is gone, a context's objects are the thread's that
  // tears it down (affinity.h).
  for (auto& w : impl_->workers) {
    if (w->thread.joinable()) w->thread.join();
    affinity::unbind(w->ctx);
  }
}

void WorkerPool::keepContexts() {
  // Reachable from here for the rest of the process, so a leak check does
  // not count what they hold.
  static std::vector<std::unique_ptr<Impl>>* kept = new std::vector<std::unique_ptr<Impl>>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  kept->push_back(std::move(impl_));
}

void WorkerPool::start() {
  if (impl_->started) return;
  impl_->started = true;
  // From now on each context's objects are its worker's (checked in debug builds).
  for (auto& w : impl_->workers) affinity::bind(w->ctx);
  for (auto& w : impl_->workers)
    w->thread = std::thread(&Impl::serve, std::ref(w->ctx), std::cref(impl_->setup));
}

asio::io_context& WorkerPool::next() {
  const std::size_t i = impl_->cursor.fetch_add(1, std::memory_order_relaxed);
  return impl_->workers[i % impl_->workers.size()]->ctx;
}

asio::io_context& WorkerPool::at(std::size_t i) {
  return impl_->workers.at(i)->ctx;
}

std::size_t WorkerPool::size() const {
  return impl_->workers.size();
}

}  // namespace ostrel
