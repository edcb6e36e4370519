// The client side of each benchmark case. Every case runs its connections on
// the tool's own context pool and reports through a Tally that the main
// thread samples: bytes or completed exchanges inside a timed window that
// starts after a warm-up, so connection set-up and filling the socket buffers
// stay out of the figure.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>

#include "bench/load/link.h"
#include "bench/load/pool.h"
#include "bench/load/targets.h"

namespace bench {

struct Tally {
  std::atomic<std::uint64_t> bytes{0};   // payload bytes moved (both directions added)
  std::atomic<std::uint64_t> done{0};    // completed exchanges (connect-rate)
  std::atomic<std::uint64_t> ready{0};   // connections past their handshake
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> running{0};  // session coroutines not yet ended
  std::atomic<bool> stop{false};

  void fail(const std::string& what) {
    errors.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(m_);
    if (firstError_.empty()) firstError_ = what;
  }
  std::string firstError() {
    std::lock_guard lock(m_);
    return firstError_;
  }

 private:
  std::mutex m_;
  std::string firstError_;
};

enum class Flow { Up, Down, Both };

// Counts a session coroutine in Tally::running for as long as it lives.
struct Running {
  explicit Running(Tally* t) : t(t) { t->running.fetch_add(1); }
  ~Running() { t->running.fetch_sub(1); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  Tally* t;
};

inline asio::awaitable<void> pushBulk(std::shared_ptr<ostrel::TcpStream> s, Tally* t) {
  Running running(t);
  Tracked tracked(s.get());
  const auto& pattern = bulkPattern();
  while (!t->stop.load(std::memory_order_relaxed)) {
    auto [ec, n] = co_await asio::async_write(s->socket(), asio::buffer(pattern), kUseTuple);
    t->bytes.fetch_add(n, std::memory_order_relaxed);
    if (ec) {
      if (!t->stop) t->fail("write: " + ec.message());
      break;
    }
  }
}

inline asio::awaitable<void> pullBulk(std::shared_ptr<ostrel::TcpStream> s, Tally* t) {
  Running running(t);
  Tracked tracked(s.get());
  std::vector<std::uint8_t> buf(kBulkChunk);
  while (!t->stop.load(std::memory_order_relaxed)) {
    auto [ec, n] = co_await s->socket().async_read_some(asio::buffer(buf), kUseTuple);
    t->bytes.fetch_add(n, std::memory_order_relaxed);
    if (ec) {
      if (!t->stop) t->fail("read: " + ec.message());
      break;
    }
  }
}

// One bulk connection: handshake, then raw transfer in the given direction(s)
// until the tally says stop (and the main thread closes the sockets).
inline asio::awaitable<void> bulkSession(Route r, Flow flow, Tally* t) {
  Running running(t);
  auto opened = co_await openLink(r, {});
  if (!opened) {
    t->fail("connect: " + opened.error().message());
    co_return;
  }
  Link link = std::move(*opened);
  Tracked tracked(link.tcp.get());
  if (flow != Flow::Up && link.conn) {
    // The server's vector arrives with its first bytes; Conn takes it here.
    std::array<std::uint8_t, 4096> first;
    auto got = co_await link.conn->read(first);
    t->bytes.fetch_add(got.n, std::memory_order_relaxed);
    if (got.err) {
      t->fail("first read: " + got.err.message());
      co_return;
    }
  }
  t->ready.fetch_add(1);
  auto exec = co_await asio::this_coro::executor;
  if (flow == Flow::Both) asio::co_spawn(exec, pushBulk(link.tcp, t), asio::detached);
  if (flow == Flow::Up) co_await pushBulk(link.tcp, t);
  else co_await pullBulk(link.tcp, t);
}

// One verified upload: the length, then `total` bytes of the bulk pattern
// through the link's stream (the real cipher in ostrel mode), then the check
// target's verdict read back the same way. Counts the bytes written; `done`
// once the target found every byte right.
inline asio::awaitable<void> verifiedUpload(Route r, std::uint64_t total, Tally* t) {
  Running running(t);
  std::array<std::uint8_t, 8> head;
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  auto opened = co_await openLink(r, head);
  if (!opened) {
    t->fail("connect: " + opened.error().message());
    co_return;
  }
  Link link = std::move(*opened);
  Tracked tracked(link.tcp.get());
  t->ready.fetch_add(1);
  const auto& pattern = bulkPattern();
  std::uint64_t left = total;
  while (left > 0 && !t->stop.load(std::memory_order_relaxed)) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, pattern.size()));
    auto w = co_await link.stream().write(std::span(pattern).first(n));
    if (w.err) {
      if (!t->stop) t->fail("write: " + w.err.message());
      co_return;
    }
    t->bytes.fetch_add(n, std::memory_order_relaxed);
    left -= n;
  }
  std::array<std::uint8_t, 1> verdict{};
  auto rd = co_await link.stream().read(verdict);
  link.close();
  if (rd.n != 1 || verdict[0] != kCheckGood) {
    if (!t->stop)
      t->fail(rd.n != 1 ? "no verdict from the check target" : "the check target found a wrong byte");
    co_return;
  }
  t->done.fetch_add(1);
}

inline std::span<const std::uint8_t> echoPayload() {
  static const std::array<std::uint8_t, 1024> payload = [] {
    std::array<std::uint8_t, 1024> p;
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return p;
  }();
  return payload;
}

// One exchange: connect, header and 1 KB out, the same 1 KB back (checked
// byte for byte, through the real cipher both ways in ostrel mode), close.
inline asio::awaitable<bool> exchangeOnce(const Route& r, Tally* t) {
  auto payload = echoPayload();
  auto opened = co_await openLink(r, payload);
  if (!opened) {
    t->fail("connect: " + opened.error().message());
    co_return false;
  }
  Link link = std::move(*opened);
  Tracked tracked(link.tcp.get());
  std::array<std::uint8_t, 1024> got;
  std::size_t have = 0;
  while (have < got.size()) {
    auto rd = co_await link.stream().read(std::span(got).subspan(have));
    have += rd.n;
    if (rd.err) break;
  }
  link.close();
  if (have != got.size() || std::memcmp(got.data(), payload.data(), got.size()) != 0) {
    if (!t->stop) t->fail(have != got.size() ? "echo cut short" : "echo differs");
    co_return false;
  }
  co_return true;
}

inline asio::awaitable<void> connectWorker(Route r, Tally* t) {
  Running running(t);
  t->ready.fetch_add(1);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!t->stop.load(std::memory_order_relaxed)) {
    if (co_await exchangeOnce(r, t)) {
      t->done.fetch_add(1, std::memory_order_relaxed);
    } else {
      pause.expires_after(std::chrono::milliseconds(1));  // no hot loop on a refusing relay
      co_await pause.async_wait(kUseTuple);
    }
  }
}

// The small tenant's latencies (request written to echo complete), in
// microseconds, of the requests sent while `measuring` was set.
struct LatencyLog {
  std::atomic<bool> measuring{false};
  void add(double us) {
    std::lock_guard lock(m_);
    samples_.push_back(us);
  }
  std::vector<double> take() {
    std::lock_guard lock(m_);
    return std::move(samples_);
  }

 private:
  std::mutex m_;
  std::vector<double> samples_;
};

// One small-tenant connection: every `interval` a request of `size` bytes,
// then its echo read in full and checked before the next (a late echo skips
// the ticks it missed: the tenant never queues requests behind a slow one).
inline asio::awaitable<void> requestSession(Route r, Tally* t, LatencyLog* lat,
                                            std::chrono::microseconds interval, std::size_t size) {
  Running running(t);
  auto opened = co_await openLink(r, {});
  if (!opened) {
    t->fail("connect: " + opened.error().message());
    co_return;
  }
  Link link = std::move(*opened);
  Tracked tracked(link.tcp.get());
  const auto payload = echoPayload().first(std::min(size, echoPayload().size()));
  std::vector<std::uint8_t> got(payload.size());
  asio::steady_timer tick(co_await asio::this_coro::executor);
  t->ready.fetch_add(1);
  auto due = std::chrono::steady_clock::now();
  while (!t->stop.load(std::memory_order_relaxed)) {
    const bool counted = lat->measuring.load(std::memory_order_relaxed);
    const auto sent = std::chrono::steady_clock::now();
    auto w = co_await link.stream().write(payload);
    if (w.err) {
      if (!t->stop) t->fail("write: " + w.err.message());
      break;
    }
    std::size_t have = 0;
    while (have < got.size()) {
      auto rd = co_await link.stream().read(std::span(got).subspan(have));
      have += rd.n;
      if (rd.err) break;
    }
    if (have != got.size() || std::memcmp(got.data(), payload.data(), got.size()) != 0) {
      if (!t->stop) t->fail(have != got.size() ? "echo cut short" : "echo differs");
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (counted && lat->measuring.load(std::memory_order_relaxed)) {
      lat->add(std::chrono::duration<double, std::micro>(now - sent).count());
      t->done.fetch_add(1, std::memory_order_relaxed);
    }
    due += interval;
    if (due < now) due += (now - due) / interval * interval + interval;
    tick.expires_at(due);
    co_await tick.async_wait(kUseTuple);
  }
}

// Connections the idle case holds open, per thread, until the end.
inline thread_local std::vector<Link> heldLinks;

inline void closeHeldLinks() {
  for (auto& l : heldLinks) l.close();
  heldLinks.clear();
}

// Opens connections until `total` are open (or failed): each is past the
// handshake and has received the idle target's greeting through the relay.
inline asio::awaitable<void> idleOpener(Route r, Tally* t, std::atomic<std::int64_t>* next,
                                        std::int64_t total) {
  Running running(t);
  while (!t->stop && next->fetch_add(1) < total) {
    auto opened = co_await openLink(r, {});
    if (!opened) {
      t->fail("connect: " + opened.error().message());
      continue;
    }
    Link link = std::move(*opened);
    std::array<std::uint8_t, 64> greeting;
    auto rd = co_await link.stream().read(greeting);
    if (rd.n != 1 || greeting[0] != '!') {
      t->fail(rd.err ? "greeting: " + rd.err.message() : std::string("greeting: wrong bytes"));
      link.close();
      continue;
    }
    heldLinks.push_back(std::move(link));
    t->ready.fetch_add(1);
  }
}

}  // namespace bench
