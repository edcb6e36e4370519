#include "ostrel/encrypt_batch.h"

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/aes_cfb.h"
#include "ostrel/cfb.h"
#include "ostrel/encrypt.h"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// A worker-like thread: this test's thread runs the context alone.
class EncryptBatchTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!aesNiSupported()) GTEST_SKIP() << "this CPU has no AES-NI";
    encrypt_batch::enableOnThisThread();
  }
};

TEST_F(EncryptBatchTest, ConnectionsOfOneThreadShareBatchesAndGetTheirOwnStreamsBytes) {
  // Several "pumps", each holding a chunk like a turn of the relay and
  // encrypting pieces of its own lengths (partial blocks included) through
  // the batch; one is not AES-NI CFB. Every pump's bytes must equal its
  // stream's bytes through OpenSSL alone, and batches must have formed.
  std::mt19937 rng(4242);
  struct Pump {
    std::unique_ptr<KeyStream> batched, alone;
    std::vector<Bytes> pieces;
    Bytes out;
  };
  std::vector<Pump> pumps;
  const std::size_t keyLens[] = {16, 24, 32};
  for (int i = 0; i < 11; ++i) {
    const Bytes key = randomBytes(keyLens[i % 3], rng), iv = randomBytes(16, rng);
    Pump p;
    p.batched = *newAESCFB(key, iv, Encrypt, i == 4 ? AesCFBPath::OpenSSL : AesCFBPath::AesNi);
    p.alone = *newAESCFB(key, iv, Encrypt, AesCFBPath::OpenSSL);
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k)
      p.pieces.push_back(randomBytes(rng() % 3 == 0 ? rng() % 50 : rng() % 32768, rng));
    pumps.push_back(std::move(p));
  }
  std::size_t mostQueued = 0;
  asio::io_context ctx(1);
  for (Pump& p : pumps) {
    asio::co_spawn(
        ctx,
        [&p, &mostQueued, &ctx]() -> asio::awaitable<void> {
          for (Bytes& piece : p.pieces) {
            Bytes data = piece;
            Result<void> r;
            if (encrypt_batch::joins(*p.batched)) {
              mostQueued = std::max(mostQueued, encrypt_batch::pending() + 1);
              r = co_await encrypt_batch::encrypt(*p.batched, data);
            } else {
              r = encrypt_batch::encryptNow(*p.batched, data);
            }
            EXPECT_TRUE(r);
            p.out.insert(p.out.end(), data.begin(), data.end());
            co_await asio::post(ctx, asio::use_awaitable);  // the write, as it were
          }
        },
        asio::detached);
  }
  ctx.run();
  EXPECT_EQ(encrypt_batch::pending(), 0u);
  EXPECT_GE(mostQueued, 3u);  // batches of several formed
  for (std::size_t i = 0; i < pumps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "pump " << i);
    Bytes all;
    for (const Bytes& piece : pumps[i].pieces) all.insert(all.end(), piece.begin(), piece.end());
    Bytes want(all.size());
    ASSERT_TRUE(pumps[i].alone->xorKeyStream(want, all));
    EXPECT_EQ(pumps[i].out, want);
  }
}

TEST_F(EncryptBatchTest, ALoneStreamNeverWaitsAndOnlyInterleavingStreamsJoin) {
  const Bytes key(32, 1), iv(16, 2);
  auto a = *newAESCFB(key, iv, Encrypt, AesCFBPath::AesNi);
  auto b = *newAESCFB(key, iv, Encrypt, AesCFBPath::AesNi);
  auto openssl = *newAESCFB(key, iv, Encrypt, AesCFBPath::OpenSSL);
  auto dec = *newAESCFB(key, iv, Decrypt, AesCFBPath::AesNi);
  Bytes data(1000, 9);
  auto batchOf = [&](std::vector<KeyStream*> streams) {
    asio::io_context ctx(1);
    for (KeyStream* s : streams)
      asio::co_spawn(
          ctx,
          [s, &data]() -> asio::awaitable<void> { EXPECT_TRUE(co_await encrypt_batch::encrypt(*s, data)); },
          asio::detached);
    ctx.run();
  };

  ASSERT_TRUE(encrypt_batch::encryptNow(*a, data));
  EXPECT_FALSE(encrypt_batch::joins(*a));  // alone: encrypted at once, again and again
  ASSERT_TRUE(encrypt_batch::encryptNow(*a, data));
  EXPECT_FALSE(encrypt_batch::joins(*a));
  EXPECT_TRUE(encrypt_batch::joins(*b));  // a second stream is busy now
  batchOf({a.get(), b.get()});
  EXPECT_TRUE(encrypt_batch::joins(*a));  // after a batch of several, both join
  EXPECT_TRUE(encrypt_batch::joins(*b));
  batchOf({b.get()});
  EXPECT_FALSE(encrypt_batch::joins(*b));  // a batch of one: b is alone again
  EXPECT_TRUE(encrypt_batch::joins(*a));
  // Only AES-NI CFB encrypters gain from a batch.
  EXPECT_FALSE(encrypt_batch::joins(*openssl));
  EXPECT_FALSE(encrypt_batch::joins(*dec));
}

TEST_F(EncryptBatchTest, APieceWhoseCoroutineIsDestroyedLeavesTheQueue) {
  const Bytes key(16, 3), iv(16, 4);
  auto s = *newAESCFB(key, iv, Encrypt, AesCFBPath::AesNi);
  Bytes data(100, 7);
  {
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await encrypt_batch::encrypt(*s, data);
          ADD_FAILURE() << "resumed after its context stopped";
        },
        asio::detached);
    ctx.run_one();  // queued and suspended in its yield
    EXPECT_EQ(encrypt_batch::pending(), 1u);
    ctx.stop();
  }  // the context goes with the suspended frame
  EXPECT_EQ(encrypt_batch::pending(), 0u);
  EXPECT_EQ(data, Bytes(100, 7));
}

TEST_F(EncryptBatchTest, ACoroutineThatThrowsStrandsNoOtherPieceOfItsBatch) {
  const Bytes key(24, 5), iv(16, 6);
  auto a = *newAESCFB(key, iv, Encrypt, AesCFBPath::AesNi);
  auto b = *newAESCFB(key, iv, Encrypt, AesCFBPath::AesNi);
  Bytes da(300, 1), db(300, 1);
  bool bDone = false;
  asio::io_context ctx(1);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await encrypt_batch::encrypt(*a, da));
        throw std::runtime_error("a handler's fault");
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await encrypt_batch::encrypt(*b, db));
        bDone = true;
      },
      asio::detached);
  EXPECT_THROW(ctx.run(), std::runtime_error);
  EXPECT_TRUE(bDone);
  EXPECT_EQ(da, db);  // one key and vector: the same bytes
  EXPECT_NE(da, Bytes(300, 1));
  EXPECT_EQ(encrypt_batch::pending(), 0u);
  ASSERT_TRUE(encrypt_batch::encryptNow(*a, da));
  EXPECT_FALSE(encrypt_batch::joins(*a));  // no flush left half-done
}

}  // namespace
}  // namespace ostrel
