#include "ostrel/net/resolver.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "ostrel/net/addr.h"

namespace ostrel {
namespace {

using Addresses = std::vector<asio::ip::address>;
using LookupResult = Result<Addresses>;

// An idle resolver thread beyond the first kKeptResolverThreads exits at
// once; the kept ones exit after this long without work.
constexpr auto kIdleRetire = std::chrono::seconds(60);

// The stack of a resolver thread: getaddrinfo with the files and dns sources
// touches about 16 KiB; the rest is reserve for other NSS modules and is only
// address space. The sanitizers' instrumentation needs more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kThreadStack = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kThreadStack = std::size_t{1} << 20;
#else
constexpr std::size_t kThreadStack = std::size_t{128} << 10;
#endif
#else
constexpr std::size_t kThreadStack = std::size_t{128} << 10;
#endif

std::atomic<std::size_t> testCap = 0;

// One lookup: the host and what to do with its result.
struct Job {
  std::string host;
  std::move_only_function<void(LookupResult)> complete;
};

LookupResult blockingLookup(const std::string& host);

// The resolver threads. A job never waits for another while the cap allows a
// new thread: one is started whenever every thread is busy. Leaked on
// purpose: detached threads may still wait on it at exit.
class ResolverThreads {
 public:
  void submit(Job job) {
    const std::size_t cap = resolverThreadCap();
    std::unique_lock lock(mu_);
    ++inFlight_;
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_ || threads_ >= cap) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    const int rc = startThread();
    if (rc == 0) return;
    // No new thread to be had: a running one takes the job later. With none
    // at all, fail the lookup rather than block the caller (a worker).
    lock.lock();
    --threads_;
    if (threads_ > 0 || jobs_.empty()) return;
    {
      Job failed = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      failed.complete(std::unexpected(
          Error::system(fmt::format("lookup {}", failed.host), std::error_code(rc, std::system_category()))));
    }
    finished();
  }

  bool waitIdle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return idleCv_.wait_for(lock, limit, [this] { return inFlight_ == 0; });
  }

 private:
  int startThread() {
    pthread_attr_t attr;
    if (const int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, kThreadStack);  // on failure the default size serves
    pthread_t id;
    const int rc = ::pthread_create(
        &id, &attr,
        [](void* self) -> void* {
          static_cast<ResolverThreads*>(self)->run();
          return nullptr;
        },
        this);
    ::pthread_attr_destroy(&attr);
    return rc;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (idle_ >= kKeptResolverThreads) break;
        ++idle_;
        const bool got = cv_.wait_for(lock, kIdleRetire, [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) break;
      }
      {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job.complete(blockingLookup(job.host));
      }  // the job's state is dropped outside the lock
      lock.lock();
      if (--inFlight_ == 0) idleCv_.notify_all();
    }
    --threads_;
  }

  // One job fewer in flight: its completion has been posted and its state dropped.
  void finished() {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0) idleCv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;  // inFlight_ reached 0
  std::deque<Job> jobs_;
  std::size_t inFlight_ = 0;  // submitted and not yet completed
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

ResolverThreads& resolverThreads() {
  static ResolverThreads* threads = new ResolverThreads;
  return *threads;
}

std::mutex lookupMu;
HostLookup& testLookup() {
  static HostLookup* f = new HostLookup;
  return *f;
}

LookupResult systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      const int err = errno;
      return std::unexpected(
          Error::system(fmt::format("lookup {}", host), std::error_code(err, std::system_category())));
    }
    return std::unexpected(Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
  }
  Addresses out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    asio::ip::address a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      a = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      a = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return std::unexpected(Error(fmt::format("lookup {}: no such host", host)));
  return out;
}

LookupResult blockingLookup(const std::string& host) {
  HostLookup fake;
  {
    std::lock_guard lock(lookupMu);
    fake = testLookup();
  }
  return fake ? fake(host) : systemLookup(host);
}

// Runs the lookup on a resolver thread and completes the handler on its own
// executor. The job holds the handler and a tracked executor, nothing else.
struct LookupInitiation {
  template <class Handler>
  void operator()(Handler&& handler, std::string host) const {
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    resolverThreads().submit(Job{std::move(host), [h = std::forward<Handler>(handler),
                                                   work = std::move(work)](LookupResult result) mutable {
                                   // The tracked executor travels with the completion. post() still
                                   // touches the context after queueing (it wakes a thread once it has
                                   // unlocked), and a completion that ran meanwhile may have let the
                                   // owner destroy the context; so the completion first waits for
                                   // post() to have returned here.
                                   auto target =
                                       asio::prefer(work, asio::execution::outstanding_work.untracked);
                                   auto posting = std::make_shared<std::mutex>();
                                   std::lock_guard hold(*posting);
                                   asio::post(target, [h = std::move(h), work = std::move(work), posting,
                                                       result = std::move(result)]() mutable {
                                     { std::lock_guard posted(*posting); }
                                     std::move(h)(std::move(result));
                                   });
                                 }});
  }
};

template <class Token>
auto asyncLookup(std::string host, Token&& token) {
  return asio::async_initiate<Token, void(LookupResult)>(LookupInitiation{}, token, std::move(host));
}

template <class Endpoint>
asio::awaitable<Result<std::vector<Endpoint>>> resolveEndpoints(std::string host, std::string port) {
  constexpr bool kDatagram = std::is_same_v<Endpoint, asio::ip::udp::endpoint>;
  const Result<std::uint16_t> number =
      parsePort(port, kDatagram ? PortSyntax::ServiceUDP : PortSyntax::ServiceTCP);
  if (!number)
    co_return std::unexpected(
        Error(fmt::format("lookup {}/{}: {}", kDatagram ? "udp" : "tcp", port, number.error())));
  LookupResult addrs = co_await lookupHost(std::move(host));
  if (!addrs) co_return std::unexpected(std::move(addrs.error()));
  std::vector<Endpoint> out;
  out.reserve(addrs->size());
  for (const auto& a : *addrs) out.emplace_back(a, *number);
  co_return out;
}

}  // namespace

bool waitForLookups(std::chrono::steady_clock::duration limit) {
  return resolverThreads().waitIdle(limit);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHost(std::string host) {
  if (host.find('\0') != std::string::npos)  // would be cut short by the C interfaces
    co_return std::unexpected(Error(fmt::format("lookup {}: invalid name", host)));
  if (host.empty()) co_return Addresses{asio::ip::address_v4::any()};
  std::error_code ec;
  const asio::ip::address numeric = asio::ip::make_address(host, ec);
  if (!ec) co_return Addresses{numeric};
  co_return co_await asyncLookup(std::move(host), asio::use_awaitable);
}

asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolveTcp(std::string host, std::string port) {
  return resolveEndpoints<asio::ip::tcp::endpoint>(std::move(host), std::move(port));
}

asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>>> resolveUdp(std::string host, std::string port) {
  return resolveEndpoints<asio::ip::udp::endpoint>(std::move(host), std::move(port));
}

std::size_t resolverThreadCap() {
  if (const std::size_t cap = testCap.load(std::memory_order_relaxed); cap != 0) return cap;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxResolverThreads;
  return std::clamp(static_cast<std::size_t>(lim.rlim_cur / 4), kMinResolverThreads, kMaxResolverThreads);
}

void setResolverThreadCapForTesting(std::size_t cap) {
  testCap.store(cap);
}

void setHostLookupForTesting(HostLookup lookup) {
  std::lock_guard lock(lookupMu);
  testLookup() = std::move(lookup);
}

}  // namespace ostrel
