// Debug checks of thread affinity: an object that belongs to an io_context
// (a socket's stream, its watchdog, a worker's batch) is used only on the
// thread that is running that context. That holds for a bound context (a
// worker pool binds its contexts as it starts them, and unbinds each once its
// thread has been joined); one that is bound to
// none (a test's, driven by hand between its steps) holds its objects to
// nothing, except where a check says "runs". The checks are on in builds with
// OSTREL_THREAD_CHECKS defined (debug builds, or the CMake option
// OSTREL_THREAD_CHECKS=ON) and compiled out otherwise; a failed one writes the
// object's name and the place and aborts.
#pragma once

#include <typeinfo>
#include <utility>

#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

namespace ostrel::affinity {

#if defined(OSTREL_THREAD_CHECKS)
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

// Writes "<what> used off its context's thread (<file>:<line>)" and aborts.
[[noreturn]] void fail(const char* what, const char* file, int line);

// The io_context behind an executor: an io_context's own, or a polymorphic
// one that holds one (as sockets' do); null for any other.
template <class Executor>
asio::io_context* contextOf(const Executor& ex) {
  if constexpr (requires { ex.running_in_this_thread(); }) {
    return &asio::query(ex, asio::execution::context);
  } else {
    using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::outstanding_work.tracked));
    // asio 1.22's target() casts without looking: the type is asked first.
    if (ex.target_type() == typeid(asio::io_context::executor_type))
      return &asio::query(*ex.template target<asio::io_context::executor_type>(), asio::execution::context);
    if (ex.target_type() == typeid(Tracked))
      return &asio::query(*ex.template target<Tracked>(), asio::execution::context);
    return nullptr;
  }
}

// From now on ctx's objects are used only by the thread that runs it (one
// thread runs it: a worker's). Safe from any thread.
void bind(asio::io_context& ctx);
// Ends the binding once ctx's thread has been joined: from then on the thread
// that tears ctx down (shutting it down drops its pending operations, and
// what they held closes with them) may use its objects. Safe from any thread.
void unbind(asio::io_context& ctx);
// Whether ctx is bound to a thread.
bool bound(asio::io_context& ctx);

// Whether the calling thread runs ex's context now: an io_context's, and
// running on this thread (any other executor fails).
template <class Executor>
bool runsContext(const Executor& ex) {
  asio::io_context* io = contextOf(ex);
  return io != nullptr && io->get_executor().running_in_this_thread();
}

// Whether the calling thread may use an object of ex's context: it runs
// that context, or the context is bound to no thread, or (stoppedToo) it is
// stopped: then no thread runs it, and the one that tears it down
// (destroying what its queued operations held) may.
template <class Executor>
bool onContext(const Executor& ex, bool stoppedToo = false) {
  asio::io_context* io = contextOf(ex);
  if (io == nullptr || io->get_executor().running_in_this_thread()) return io != nullptr;
  return !bound(*io) || (stoppedToo && io->stopped());
}

}  // namespace ostrel::affinity

#if defined(OSTREL_THREAD_CHECKS)
#define OSTREL_AFFINITY_CHECK(ok, what) \
  ((ok) ? (void)0 : ::ostrel::affinity::fail((what), __FILE__, __LINE__))
#else
#define OSTREL_AFFINITY_CHECK(ok, what) ((void)0)
#endif
// An object of ex's context used here: see onContext.
#define OSTREL_ASSERT_ON_CONTEXT(ex, what) OSTREL_AFFINITY_CHECK(::ostrel::affinity::onContext(ex), what)
#define OSTREL_ASSERT_ON_CONTEXT_OR_STOPPED(ex, what) \
  OSTREL_AFFINITY_CHECK(::ostrel::affinity::onContext(ex, true), what)
// The caller runs ex's io_context, bound or not: see runsContext.
#define OSTREL_ASSERT_RUNS_CONTEXT(ex, what) OSTREL_AFFINITY_CHECK(::ostrel::affinity::runsContext(ex), what)
