#include "ostrel/base/affinity.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/crypto/cfb.h"
#include "ostrel/crypto/cipher.h"
#include "ostrel/crypto/encrypt_batch.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/net/watchdog.h"
#include "ostrel/net/workers.h"
#include "ostrel/stream/conn.h"
#include "tests/unit/loopback.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Objects of a worker's context (one pool of one worker, running), to be
// used from the test's own thread or on the worker.
struct OnAWorker {
  WorkerPool pool{1};
  std::unique_ptr<TcpStream> stream;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Watchdog<1>> watchdog;
  asio::cancellation_signal signal;
  std::vector<tcp::socket> peers;

  OnAWorker() {
    asio::io_context& ctx = pool.at(0);
    auto [a, b] = testing_loopback::loopbackPair(ctx);
    stream = std::make_unique<TcpStream>(std::move(a));
    peers.push_back(std::move(b));
    auto [c, d] = testing_loopback::loopbackPair(ctx);
    Result<Cipher> cipher = newCipher("aes-256-cfb", "affinity test");
    EXPECT_TRUE(cipher);
    conn = newConn(std::make_unique<TcpStream>(std::move(c)), cipher->copy());
    peers.push_back(std::move(d));
    watchdog = std::make_shared<Watchdog<1>>(ctx.get_executor(), Watchdog<1>::Signals{&signal});
    pool.start();
  }
  ~OnAWorker() {
    // They go on the worker, then the pool.
    onTheWorker([this] {
      watchdog->stop();
      watchdog.reset();
      stream.reset();
      conn.reset();
      peers.clear();
    });
  }

  template <class F>
  void onTheWorker(F f) {
    std::promise<void> done;
    asio::post(pool.at(0), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

struct Use {
  const char* name;  // as the check names the object
  void (*use)(OnAWorker&);
};

const Use kUses[] = {
    {"TcpStream", [](OnAWorker& w) { w.stream->setReadDeadline(Clock::now() + 1h); }},
    {"TcpStream",
     [](OnAWorker& w) {
       std::uint8_t b[16];
       (void)w.stream->readNow(b);
     }},
    {"Conn",
     [](OnAWorker& w) {
       std::uint8_t b[16];
       (void)w.conn->readNow(b);
     }},
    {"Conn", [](OnAWorker& w) { w.conn->setReadDeadline(Clock::now() + 1h); }},
    {"Watchdog", [](OnAWorker& w) { Watchdog<1>::set(w.watchdog, 0, Clock::now() + 1h); }},
};

// Once a pool has stopped and joined its workers, the thread that tears it
// down may use their objects: the connection that a read dropped at the
// contexts' shutdown held is closed there (as a pump closes its end), and so
// is one closed by hand after the stop.
TEST(Affinity, AStoppedPoolsObjectsBelongToTheThreadThatTearsItDown) {
  struct CloseWhenDropped {
    std::shared_ptr<Conn> conn;
    ~CloseWhenDropped() { (void)conn->close(); }
  };
  std::vector<tcp::socket> peers;
  WorkerPool pool{1};
  asio::io_context& ctx = pool.at(0);
  auto [a, b] = testing_loopback::loopbackPair(ctx);
  auto [c, d] = testing_loopback::loopbackPair(ctx);
  peers.push_back(std::move(b));
  peers.push_back(std::move(d));
  Result<Cipher> cipher = newCipher("aes-256-cfb", "affinity test");
  ASSERT_TRUE(cipher);
  auto stream = std::make_unique<TcpStream>(std::move(a));
  tcp::socket& socket = stream->socket();
  std::shared_ptr<Conn> dropped = newConn(std::move(stream), cipher->copy());
  std::shared_ptr<Conn> byHand = newConn(std::make_unique<TcpStream>(std::move(c)), cipher->copy());
  pool.start();
  std::promise<void> waiting;
  asio::post(ctx, [&] {
    // Its peer never writes: the wait is pending until the shutdown drops it.
    socket.async_wait(tcp::socket::wait_read,
                      [held = std::make_shared<CloseWhenDropped>(std::move(dropped))](std::error_code) {});
    waiting.set_value();
  });
  waiting.get_future().wait();
  pool.stop();
  EXPECT_TRUE(byHand->close());
  byHand.reset();
  peers.clear();
}  // the pool goes: its shutdown drops the wait, which closes `dropped`

// A worker's stream, connection and watchdog, used on the worker, pass; used
// from another thread while the worker runs their context, the process ends
// naming the object.
TEST(Affinity, AnObjectOfAWorkersContextUsedFromAnotherThreadAborts) {
  if (!affinity::kChecked) GTEST_SKIP() << "thread checks are off in this build (OSTREL_THREAD_CHECKS)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Use& u : kUses) {
    SCOPED_TRACE(u.name);
    {
      OnAWorker w;
      w.onTheWorker([&] { u.use(w); });
    }
    EXPECT_DEATH(
        {
          OnAWorker w;
          u.use(w);
        },
        std::string(u.name) + " used off its context's thread");
  }
}

// A batched encryption must run on the io_context of the thread whose batch
// it joins: one on a thread pool's executor aborts.
TEST(Affinity, ABatchedEncryptionOffAnIoContextAborts) {
  if (!affinity::kChecked) GTEST_SKIP() << "thread checks are off in this build (OSTREL_THREAD_CHECKS)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::uint8_t> key(32, 1), iv(16, 2);
  auto stream = newAESCFB(key, iv, DecOrEnc::Encrypt);
  ASSERT_TRUE(stream);
  const auto encryptOn = [&](auto& ctx) {
    auto done = std::make_shared<std::promise<bool>>();
    asio::co_spawn(
        ctx,
        [&stream, done]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> data(64, 3);
          done->set_value(static_cast<bool>(co_await encrypt_batch::encrypt(**stream, data)));
        },
        asio::detached);
    return done->get_future();
  };
  {
    asio::io_context ctx;
    std::future<bool> ok = encryptOn(ctx);
    ctx.run();
    EXPECT_TRUE(ok.get());
  }
  EXPECT_DEATH(
      {
        asio::thread_pool tp(1);
        std::future<bool> ok = encryptOn(tp);
        ok.wait_for(10s);
      },
      "encrypt_batch used off its context's thread");
}

}  // namespace
}  // namespace ostrel
