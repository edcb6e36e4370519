// The association table, the header cache with its clearing task, and an
// association's watchdog deadline.
#include "ostrel/datagram/associations.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/base/affinity.h"
#include "tests/unit/loopback.h"

namespace {

using namespace std::chrono_literals;
using ostrel::udp;
using testing_loopback::runFor;

TEST(NatTable, GetDeleteAndTheCompareDelete) {
  asio::io_context ctx;
  ostrel::NatTable t;
  auto first = t.get("8388", "127.0.0.1:1000", ctx);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->existed);
  auto again = t.get("8388", "127.0.0.1:1000", ctx);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->conn, first->conn);
  EXPECT_TRUE(first->conn->socket().local_endpoint().address().is_v6());  // dual-stack

  EXPECT_FALSE(t.delIfHolds("8388", "[::1]:9", first->conn.get()));  // no entry: nothing changes
  EXPECT_EQ(t.size(), 1u);

  EXPECT_TRUE(t.delIfHolds("8388", "127.0.0.1:1000", first->conn.get()));
  auto fresh = t.get("8388", "127.0.0.1:1000", ctx);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->existed);
  EXPECT_NE(fresh->conn->socket().local_endpoint().port(), first->conn->socket().local_endpoint().port());

  // An ending association removes only its own entry, never a newer one.
  EXPECT_FALSE(t.delIfHolds("8388", "127.0.0.1:1000", first->conn.get()));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.delIfHolds("8388", "127.0.0.1:1000", fresh->conn.get()));
  EXPECT_EQ(t.size(), 0u);
}

TEST(NatTable, FullTableRefusesNewClientsOnly) {
  asio::io_context ctx;
  ostrel::NatTable t(2);
  ASSERT_TRUE(t.get("8388", "a", ctx));
  ASSERT_TRUE(t.get("8388", "b", ctx));
  auto third = t.get("8388", "c", ctx);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code(), ostrel::Errc::TooManyAssociations);
  EXPECT_EQ(third.error().message(), ostrel::kErrTooManyAssociations.message());
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.get("8388", "a", ctx)->existed);  // known clients go on
  ASSERT_TRUE(t.delIfHolds("8388", "a", t.get("8388", "a", ctx)->conn.get()));
  EXPECT_TRUE(t.get("8388", "c", ctx));
}

// One client address on two ports: an association on each, and each port's
// own entry removed; the bound counts both.
TEST(NatTable, AnAssociationBelongsToOnePort) {
  asio::io_context ctx;
  ostrel::NatTable t(3);
  auto onA = t.get("8388", "127.0.0.1:1000", ctx);
  auto onB = t.get("8389", "127.0.0.1:1000", ctx);
  ASSERT_TRUE(onA && onB);
  EXPECT_FALSE(onB->existed);
  EXPECT_NE(onA->conn, onB->conn);
  EXPECT_EQ(t.get("8388", "127.0.0.1:1000", ctx)->conn, onA->conn);
  EXPECT_EQ(t.get("8389", "127.0.0.1:1000", ctx)->conn, onB->conn);
  // Another port's entry, or a port text that is a prefix of this one, is
  // not this association.
  EXPECT_FALSE(t.delIfHolds("838", "127.0.0.1:1000", onA->conn.get()));
  EXPECT_FALSE(t.delIfHolds("8389", "127.0.0.1:1000", onA->conn.get()));
  ASSERT_TRUE(t.get("8390", "127.0.0.1:1001", ctx));
  EXPECT_FALSE(t.get("8391", "127.0.0.1:1000", ctx));  // the bound is a total
  EXPECT_TRUE(t.delIfHolds("8388", "127.0.0.1:1000", onA->conn.get()));
  EXPECT_EQ(t.get("8389", "127.0.0.1:1000", ctx)->conn, onB->conn);
  // A key longer than the inline room is the same key every time.
  const std::string longPort(100, '9');
  auto onLong = t.get(longPort, "[2001:db8:1:2:3:4:5:6]:65535", ctx);
  ASSERT_TRUE(onLong);
  EXPECT_TRUE(t.get(longPort, "[2001:db8:1:2:3:4:5:6]:65535", ctx)->existed);
  EXPECT_TRUE(t.delIfHolds(longPort, "[2001:db8:1:2:3:4:5:6]:65535", onLong->conn.get()));
}

// The header one port's client named a target with is not another port's.
TEST(RequestHeaderList, HeadersAreKeptPerPort) {
  ostrel::RequestHeaderList l;
  l.put("8388", "127.0.0.1:53", "by name on 8388");
  EXPECT_EQ(l.get("8389", "127.0.0.1:53"), nullptr);
  l.put("8389", "127.0.0.1:53", "by address on 8389");
  EXPECT_EQ(*l.get("8388", "127.0.0.1:53"), "by name on 8388");
  EXPECT_EQ(*l.get("8389", "127.0.0.1:53"), "by address on 8389");
  EXPECT_EQ(l.size(), 2u);
}

TEST(RequestHeaderList, GetPutRefresh) {
  ostrel::RequestHeaderList l;
  EXPECT_EQ(l.get("8388", "127.0.0.1:53"), nullptr);
  l.refresh();  // empty: no effect
  l.put("8388", "127.0.0.1:53", "first");
  l.put("8388", "127.0.0.1:53", "second");
  l.put("8388", "[::1]:53", "other");
  ASSERT_NE(l.get("8388", "127.0.0.1:53"), nullptr);
  EXPECT_EQ(*l.get("8388", "127.0.0.1:53"), "second");
  ostrel::CachedHeader held = l.get("8388", "[::1]:53");
  l.refresh();
  EXPECT_EQ(l.get("8388", "127.0.0.1:53"), nullptr);
  EXPECT_EQ(l.get("8388", "[::1]:53"), nullptr);
  EXPECT_EQ(*held, "other");  // a header taken out stays valid
}

// A flood of new targets stays within the bound, and a target that keeps
// being looked up (a client whose replies keep coming) keeps its header.
TEST(RequestHeaderList, BoundedAndKeepsTheTargetsInUse) {
  constexpr std::size_t kMax = 64;
  ostrel::RequestHeaderList l(kMax);
  l.put("8388", "live", "steady-client-header");
  for (int i = 0; i < 10000; ++i) {
    l.put("8388", "127.0.0." + std::to_string(i) + ":53", "flood");
    ASSERT_LE(l.size(), kMax) << "after " << i << " new targets";
    if (i % 8 == 0) {
      ostrel::CachedHeader h = l.get("8388", "live");
      ASSERT_NE(h, nullptr) << "after " << i << " new targets";
      EXPECT_EQ(*h, "steady-client-header");
    }
  }
  // The oldest flood entries are gone, the newest are there.
  EXPECT_EQ(l.get("8388", "127.0.0.0:53"), nullptr);
  EXPECT_NE(l.get("8388", "127.0.0.9999:53"), nullptr);
  // A replaced entry is found with its new bytes wherever it lived.
  l.put("8388", "live", "renamed");
  EXPECT_EQ(*l.get("8388", "live"), "renamed");
  l.refresh();
  EXPECT_EQ(l.size(), 0u);
}

TEST(RequestHeaderList, ClearingTaskEmptiesTheListEveryPeriod) {
  asio::io_context ctx;
  ostrel::RequestHeaderList l;
  l.startClearing(ctx, 20ms);
  l.put("8388", "x", "1");
  auto waitEmpty = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && l.size() != 0; ++i) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return l.size() == 0;
  };
  EXPECT_EQ(runFor(ctx, waitEmpty()), std::optional<bool>(true));
  l.put("8388", "y", "2");  // and again, on the next round
  EXPECT_EQ(runFor(ctx, waitEmpty()), std::optional<bool>(true));
}

TEST(Association, DeadlineReadinessAndClose) {
  asio::io_context ctx;
  auto opened = ostrel::Association::open(ctx);
  ASSERT_TRUE(opened);
  std::shared_ptr<ostrel::Association> a = *opened;
  const udp::endpoint at(asio::ip::address_v6::loopback(), a->socket().local_endpoint().port());

  // A datagram before the deadline: readable, and it can be taken at once.
  udp::socket peer(ctx, udp::endpoint(udp::v6(), 0));
  peer.send_to(asio::buffer("hi", 2), at);
  a->setDeadline(ostrel::Clock::now() + 5s);
  auto ready = runFor(ctx, a->waitReadable());
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  std::uint8_t buf[16];
  udp::endpoint from;
  std::error_code ec;
  EXPECT_EQ(a->receiveNow(buf, from, ec), 2u);
  EXPECT_FALSE(ec);

  // Renewed while waiting: the wait ends at the later deadline, as a time-out.
  const auto start = ostrel::Clock::now();
  a->setDeadline(start + 30ms);
  a->setDeadline(start + 80ms);
  auto idle = runFor(ctx, a->waitReadable());
  ASSERT_TRUE(idle);
  ASSERT_FALSE(*idle);
  EXPECT_TRUE(idle->error().isTimeout()) << idle->error().message();
  EXPECT_GE(ostrel::Clock::now() - start, 80ms);

  // Sending to an IPv4 target through the dual-stack socket.
  udp::socket v4peer(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto sent = runFor(ctx, a->sendTo(std::span<const std::uint8_t>(buf, 2), v4peer.local_endpoint()));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->err) << sent->err.message();
  EXPECT_EQ(v4peer.receive(asio::buffer(buf)), 2u);

  // Close ends a pending wait.
  a->setDeadline(ostrel::Clock::now() + 5s);
  asio::steady_timer later(ctx, 10ms);
  later.async_wait([a](std::error_code) { a->close(); });
  auto closed = runFor(ctx, a->waitReadable());
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().kind(), ostrel::Error::Kind::Closed);
}

// An association of a worker's context (bound to its thread, as a worker
// pool's are) that a task on another thread holds, sent through and then
// ends: closed and destroyed on the worker, never on the holder's thread
// (which a checked build would abort on).
TEST(Association, HeldFromAnotherThreadIsClosedAndDestroyedOnItsOwn) {
  asio::io_context ctx;
  ostrel::affinity::bind(ctx);
  auto work = asio::make_work_guard(ctx);
  std::thread worker([&] { ctx.run(); });
  // Runs f on the worker and returns what it gives.
  const auto onWorker = [&](auto f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ctx, [&task] { task(); });
    return result.get();
  };
  for (const bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closed, then let go" : "let go while open");
    std::shared_ptr<ostrel::Association> a = onWorker([&] {
      auto opened = ostrel::Association::open(ctx);
      EXPECT_TRUE(opened);
      // A pending watchdog wait, as an association in use has.
      if (opened) (*opened)->setDeadline(ostrel::Clock::now() + 1h);
      return opened ? *opened : nullptr;
    });
    ASSERT_TRUE(a);
    const std::weak_ptr<ostrel::Association> seen = a;
    if (closeFirst) {
      ostrel::Association::closeOnItsContext(a);
      EXPECT_TRUE(onWorker([&] { return a->closed(); }));
    }
    a.reset();
    // Everything posted before has run on the worker by now.
    EXPECT_TRUE(onWorker([&] { return seen.expired(); }));
  }
  work.reset();
  worker.join();
}

}  // namespace
