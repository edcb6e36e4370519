/*
 * Drives lookups through coroutines on an io_context and checks the results, the threads they use
 * and the thread they resume on. Most tests replace the real lookup with a hook, installed before
 * the first coroutine runs. The hook blocks resolver threads while the context goes on running, so
 * what it changes is atomic or under a lock; what a coroutine writes after its co_await is plain
 * data. Hook and thread cap outlive a single test, so the fixture resets both.
 */
#include "ostrel/net/resolver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "ostrel/net/tcp_stream.h"
#include "ostrel/net/workers.h"
#include "tests/unit/loopback.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Addresses = std::vector<asio::ip::address>;
using testing_loopback::drain;
using testing_loopback::runFor;

// Takes the host by value because an awaitable starts only when the context runs it; a reference
// to a caller's temporary could be dead by then.
asio::awaitable<Result<Addresses>> lookup(std::string host) {
  co_return co_await lookupHost(std::move(host));
}

class ResolverTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, so a hook that captured them by reference must
  // have no lookup left by then. Without the reset, the localhost and descriptor limit tests would
  // see settings of an earlier test.
  ~ResolverTest() override {
    setHostLookupForTesting(nullptr);
    setResolverThreadCapForTesting(0);
  }
  asio::io_context ctx_{1};
};

// The hook counts its calls and fails, so a numeric host that reached it would show up both as an
// error and in the count.
TEST_F(ResolverTest, NumericAndEmptyHostsSkipTheLookup) {
  std::atomic<int> lookups = 0;
  setHostLookupForTesting([&](const std::string&) -> Result<Addresses> {
    ++lookups;
    return std::unexpected(Error("unexpected lookup"));
  });
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::ffff:192.0.2.7", "192.0.2.7"}, {"", "0.0.0.0"}};
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    auto r = runFor(ctx_, lookup(host));
    // Two layers: r says whether runFor produced a result at all, r->has_value() whether the
    // lookup succeeded.
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value()) << host << ": " << r->error().message();
    ASSERT_EQ((*r)->size(), 1u);
    EXPECT_EQ(hostText((**r)[0]), want);
  }
  EXPECT_EQ(lookups, 0);

  // The length is given because the constructor without it stops at the zero byte: 9 characters of
  // address, 1 zero and 5 of ".evil" make 15. Cut short, the host would be a valid address and
  // succeed.
  auto r = runFor(ctx_, lookup(std::string("127.0.0.1\0.evil", 15)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());  // never cut short at the zero byte
  EXPECT_EQ(lookups, 0);
}

TEST_F(ResolverTest, LocalhostFromTheHostsFile) {
  auto r = runFor(ctx_, lookup("localhost"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value()) << r->error().message();
  bool sawLoopback = false;
  for (const auto& a : **r) sawLoopback = sawLoopback || a.is_loopback();
  EXPECT_TRUE(sawLoopback);
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string host, std::string port) {
  co_return co_await resolveTcp(std::move(host), std::move(port));
}
asio::awaitable<Result<std::vector<udp::endpoint>>> resolveU(std::string host, std::string port) {
  co_return co_await resolveUdp(std::move(host), std::move(port));
}

TEST_F(ResolverTest, EndpointsCarryThePortAndErrorsPassThrough) {
  // Returns one address of each family, so the checks below cover order, port and the brackets
  // around IPv6 text.
  setHostLookupForTesting([](const std::string& host) -> Result<Addresses> {
    if (host == "two.test")
      return Addresses{asio::ip::make_address("192.0.2.1"), asio::ip::make_address("2001:db8::1")};
    return std::unexpected(Error(fmt::format("lookup {}: no such host", host)));
  });
  auto t = runFor(ctx_, resolve("two.test", "443"));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->has_value());
  ASSERT_EQ((*t)->size(), 2u);
  EXPECT_EQ(addrText((**t)[0]), "192.0.2.1:443");
  EXPECT_EQ(addrText((**t)[1]), "[2001:db8::1]:443");
  auto u = runFor(ctx_, resolveU("two.test", "53"));
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ(addrText((**u)[1]), "[2001:db8::1]:53");

  t = runFor(ctx_, resolve("none.test", "80"));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->has_value());
  EXPECT_EQ(t->error().message(), "lookup none.test: no such host");
  // A numeric host keeps the hook out of it, so the error can only come from the port: 65536 is
  // one above the largest, 65535.
  t = runFor(ctx_, resolve("127.0.0.1", "65536"));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->has_value());
  EXPECT_EQ(t->error().message(), "lookup tcp/65536: invalid port");
}

// A slow lookup holds its thread until the fast one has been delivered; if
// lookups were serialised the fast one would wait behind it until the bound.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool waitOpen(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping and again at the time limit, so a release that came
    // first is not lost; false means the gate was still shut at the limit.
    return cv.wait_for(lock, limit, [this] { return open; });
  }
  void release() {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its test
    // and its sleep. All are woken because many lookups may share one gate, which never shuts
    // again.
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Appends on the context's thread, after the await, so the vector needs no lock; it must outlive
// the coroutine. A failed lookup is recorded too, as "name failed".
asio::awaitable<int> lookupInto(std::string host, std::vector<std::string>* order) {
  auto r = co_await lookupHost(host);
  order->push_back(host + (r ? "" : " failed"));
  co_return 0;
}

TEST_F(ResolverTest, ASlowLookupDoesNotDelayAnother) {
  Gate gate;
  std::atomic<bool> slowSawOpenGate = false;
  setHostLookupForTesting([&](const std::string& host) -> Result<Addresses> {
    // The 10s limit is shorter than the 15s loop below: with serialised lookups the slow one would
    // give up first and head the list, failing the test instead of hanging it.
    if (host == "slow.test") slowSawOpenGate = gate.waitOpen(10s);
    return Addresses{asio::ip::make_address("127.0.0.1")};
  });
  std::vector<std::string> order;
  asio::co_spawn(ctx_, lookupInto("slow.test", &order), asio::detached);
  asio::co_spawn(ctx_, lookupInto("fast.test", &order), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  while (order.empty() && std::chrono::steady_clock::now() - start < 15s) ctx_.run_one_for(1s);
  ASSERT_EQ(order, std::vector<std::string>{"fast.test"});
  gate.release();
  EXPECT_TRUE(drain(ctx_, 15s));
  EXPECT_EQ(order, (std::vector<std::string>{"fast.test", "slow.test"}));
  // The hook returns an address even when its wait times out, so only this flag shows that the
  // release ended it.
  EXPECT_TRUE(slowSawOpenGate);
}

TEST_F(ResolverTest, MoreLookupsThanThreadsAllComplete) {
  setHostLookupForTesting([](const std::string&) -> Result<Addresses> {
    std::this_thread::sleep_for(5ms);
    return Addresses{asio::ip::make_address("127.0.0.1")};
  });
  setResolverThreadCapForTesting(kMinResolverThreads);
  std::vector<std::string> order;
  // With three times as many lookups as threads, up to two thirds have to queue; the 5ms sleep
  // keeps threads busy long enough for that.
  const std::size_t n = 3 * kMinResolverThreads;
  for (std::size_t i = 0; i < n; ++i)
    asio::co_spawn(ctx_, lookupInto(fmt::format("h{}.test", i), &order), asio::detached);
  EXPECT_TRUE(drain(ctx_, 30s));
  // Checks the number only, since the order in which threads finish is not fixed.
  EXPECT_EQ(order.size(), n);
}

// Reads the kernel's count for this process. "Threads:" is 8 characters, so substr(8) leaves a tab
// and the number, and stoi skips the tab. Gives -1 if no such line is found.
int threadsOfProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Far more slow lookups than the old fixed pool had threads: all of them wait
// at once, a fast one is served meanwhile, and after the burst the threads
// beyond the kept ones are gone again.
TEST_F(ResolverTest, ManySlowLookupsWaitTogetherAndTheirThreadsGo) {
  // The cap is not overridden here, so 200 slow lookups and a fast one need 201 threads; at a
  // quarter of the descriptor limit that takes a soft limit of at least 804.
  constexpr int kSlow = 200;
  const int threadsBefore = threadsOfProcess();
  // Shared ownership, because the installed hook lives until the fixture is torn down, after this
  // function's locals.
  auto gate = std::make_shared<Gate>();
  auto waiting = std::make_shared<std::atomic<int>>(0);
  setHostLookupForTesting([gate, waiting](const std::string& host) -> Result<Addresses> {
    if (host != "fast.test") {
      ++*waiting;
      if (!gate->waitOpen(20s)) return std::unexpected(Error("gate never opened"));
    }
    return Addresses{asio::ip::make_address("127.0.0.1")};
  });
  std::vector<std::string> order;
  // Declared after order, hence destroyed before it: the drained coroutines still have a vector to
  // append to.
  struct Release {  // also on a failed assertion: no lookup outlives the test
    std::shared_ptr<Gate> gate;
    asio::io_context& ctx;
    ~Release() {
      gate->release();
      drain(ctx, 20s);
    }
  } release{gate, ctx_};
  for (int i = 0; i < kSlow; ++i)
    asio::co_spawn(ctx_, lookupInto(fmt::format("slow-{}.test", i), &order), asio::detached);
  // Starts the coroutines without blocking; each one runs up to its lookup and suspends.
  ctx_.poll();
  // Waits at most about 10s, well inside the gate's 20s, so a full count means 200 lookups blocked
  // at the same time, not one after another.
  for (int i = 0; i < 1000 && *waiting < kSlow; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(*waiting, kSlow);  // every slow lookup holds a thread of its own
  asio::co_spawn(ctx_, lookupInto("fast.test", &order), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  while (order.empty() && std::chrono::steady_clock::now() - start < 10s) ctx_.run_one_for(1s);
  EXPECT_EQ(order, std::vector<std::string>{"fast.test"});
  gate->release();
  EXPECT_TRUE(drain(ctx_, 20s));
  EXPECT_EQ(order.size(), kSlow + 1u);
  for (const auto& o : order) EXPECT_EQ(o.find("failed"), std::string::npos) << o;

  int threadsAfter = threadsOfProcess();
  // Surplus threads end some time after their last lookup, so the count is polled for about 5s
  // before it is judged.
  for (int i = 0; i < 500 && threadsAfter > threadsBefore + int{kKeptResolverThreads}; ++i) {
    std::this_thread::sleep_for(10ms);
    threadsAfter = threadsOfProcess();
  }
  EXPECT_LE(threadsAfter, threadsBefore + int{kKeptResolverThreads});
}

// The cap follows the descriptor limit, since every waiting lookup holds a
// socket: a quarter of it, within the floor and the ceiling.
TEST_F(ResolverTest, ThreadCapFollowsTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // 64 / 4 = 16 is raised to the floor, 400 / 4 = 100 is used as it is, and the last case gives a
  // quarter 250 above the ceiling and is cut to it.
  const std::pair<rlim_t, std::size_t> cases[] = {
      {64, kMinResolverThreads}, {400, 100}, {4 * kMaxResolverThreads + 1000, kMaxResolverThreads}};
  for (const auto& [soft, want] : cases) {
    SCOPED_TRACE(::testing::Message() << "soft limit " << soft);
    // An unprivileged process cannot raise its soft limit above the hard one, so such a case is
    // skipped.
    if (soft > saved.rlim_max) continue;
    rlimit lim = saved;
    lim.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    // Read between the two setrlimit calls and compared after the second, so a wrong value does
    // not leave the process with the lowered limit.
    const std::size_t got = resolverThreadCap();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(got, want) << soft;
  }
  // An override is taken as given: 5 is below the floor, which the first case puts at 16 or more.
  setResolverThreadCapForTesting(5);
  EXPECT_EQ(resolverThreadCap(), 5u);
}

// A context may be destroyed as soon as its run() returns after a lookup:
// the resolver thread is done with it by then. (The thread sanitizer build
// reports the fault this guards against; the loop makes the window likely.)
TEST_F(ResolverTest, ContextMayGoOnceItsLookupIsDone) {
  setHostLookupForTesting(
      [](const std::string&) -> Result<Addresses> { return Addresses{asio::ip::make_address("127.0.0.1")}; });
  for (int i = 0; i < 200; ++i) {
    // A fresh heap context each round lets reset() destroy it right after the result arrives.
    auto own = std::make_unique<asio::io_context>(1);
    auto r = runFor(*own, lookup("gone.test"));
    ASSERT_TRUE(r && r->has_value());
    own.reset();
  }
}

// Lookups from several worker contexts resume each on its own context.
asio::awaitable<int> lookupOnThread(std::string host, std::thread::id* resumedOn) {
  (void)co_await lookupHost(std::move(host));  // only where it resumes is tested
  *resumedOn = std::this_thread::get_id();
  co_return 0;
}

TEST_F(ResolverTest, ResultsComeBackOnTheAwaitingContext) {
  setHostLookupForTesting(
      [](const std::string&) -> Result<Addresses> { return Addresses{asio::ip::make_address("127.0.0.1")}; });
  std::thread::id resumed[2];
  std::thread::id runner[2];
  {
    WorkerPool pool(2);
    std::atomic<int> done = 0;
    for (int i = 0; i < 2; ++i) {
      // Queued before the coroutine on the same context, so the runner's id is stored before done
      // can count that coroutine.
      asio::post(pool.at(i), [&runner, i] { runner[i] = std::this_thread::get_id(); });
      asio::co_spawn(pool.at(i), lookupOnThread("x.test", &resumed[i]),
                     [&done](std::exception_ptr, int) { ++done; });
    }
    pool.start();
    for (int i = 0; i < 1000 && done < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(done, 2);
  }
  EXPECT_EQ(resumed[0], runner[0]);
  EXPECT_EQ(resumed[1], runner[1]);
  // Rules out one thread running both contexts, and ids that were never written, which would also
  // compare equal above.
  EXPECT_NE(resumed[0], resumed[1]);
}

}  // namespace
}  // namespace ostrel
