#include "ostrel/crypto/encrypt_batch.h"

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/crypto/aes_cfb.h"
#include "ostrel/crypto/cfb.h"
#include "ostrel/crypto/cipher.h"
#include "ostrel/datagram/packet.h"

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
    p.batched = *newAESCFB(key, iv, DecOrEnc::Encrypt, i == 4 ? AesCFBPath::OpenSSL : AesCFBPath::AesNi);
    p.alone = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::OpenSSL);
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
  auto a = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::AesNi);
  auto b = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::AesNi);
  auto openssl = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::OpenSSL);
  auto dec = *newAESCFB(key, iv, DecOrEnc::Decrypt, AesCFBPath::AesNi);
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
  auto s = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::AesNi);
  Bytes data(100, 7);
  {
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          (void)co_await encrypt_batch::encrypt(*s, data);  // it must never resume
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
  auto a = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::AesNi);
  auto b = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::AesNi);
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

// A batch down to its last chain lets the completions already due on its
// thread run first: a piece queued by one of them joins the chain still
// running, and every stream still gets its own bytes.
TEST_F(EncryptBatchTest, ABatchDownToItsLastChainLetsDueCompletionsJoinIt) {
  std::mt19937 rng(77);
  const Bytes key = randomBytes(32, rng);
  struct Job {
    std::unique_ptr<KeyStream> batched, alone;
    Bytes data, want;
    bool done = false;
  };
  Job jobs[3];
  const std::size_t sizes[] = {32000, 200, 20000};
  for (int i = 0; i < 3; ++i) {
    const Bytes iv = randomBytes(16, rng);
    jobs[i].batched = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::AesNi);
    jobs[i].alone = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::OpenSSL);
    jobs[i].data = randomBytes(sizes[i], rng);
    jobs[i].want = jobs[i].data;
    ASSERT_TRUE(jobs[i].alone->xorKeyStream(jobs[i].want, jobs[i].want));
  }
  asio::io_context ctx(1);
  bool longRunningWhenCQueued = false;
  const auto encrypting = [&](int i) -> asio::awaitable<void> {
    Result<void> ok = co_await encrypt_batch::encrypt(*jobs[i].batched, jobs[i].data);
    EXPECT_TRUE(ok);
    jobs[i].done = true;
  };
  asio::co_spawn(ctx, encrypting(0), asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await encrypting(1);
        // Due on the thread once the short piece is done, as a socket that
        // became readable meanwhile would be.
        asio::post(ctx, [&] {
          longRunningWhenCQueued = !jobs[0].done;
          asio::co_spawn(ctx, encrypting(2), asio::detached);
        });
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(longRunningWhenCQueued) << "the long chain ran to its end before the due completion ran";
  for (const Job& j : jobs) {
    EXPECT_TRUE(j.done);
    EXPECT_EQ(j.data, j.want);
  }
  EXPECT_EQ(encrypt_batch::pending(), 0u);
}

// A stream left alone after a batch of several goes back to the single-stream
// path within a turn or two of its pump (a pump lets the scheduler run after
// a turn of chunks), and a batch of one source never pauses.
TEST_F(EncryptBatchTest, AStreamLeftAloneGoesBackToEncryptingAtOnce) {
  std::mt19937 rng(79);
  const Bytes key = randomBytes(32, rng), ivA = randomBytes(16, rng), ivB = randomBytes(16, rng);
  auto a = *newAESCFB(key, ivA, DecOrEnc::Encrypt, AesCFBPath::AesNi);
  auto aAlone = *newAESCFB(key, ivA, DecOrEnc::Encrypt, AesCFBPath::OpenSSL);
  auto b = *newAESCFB(key, ivB, DecOrEnc::Encrypt, AesCFBPath::AesNi);
  constexpr int kTurns = 6, kChunksPerTurn = 4;
  std::vector<Bytes> chunks;
  for (int i = 0; i < kTurns * kChunksPerTurn; ++i) chunks.push_back(randomBytes(8000 + 16 * i + 3, rng));
  const std::vector<Bytes> plains = chunks;
  std::vector<bool> joined;
  Bytes shortOne(100, 9);
  asio::io_context ctx(1);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int t = 0; t < kTurns; ++t) {
          for (int c = 0; c < kChunksPerTurn; ++c) {
            Bytes& chunk = chunks[(static_cast<std::size_t>(t) * kChunksPerTurn) + c];
            joined.push_back(encrypt_batch::joins(*a));
            Result<void> ok = joined.back() ? co_await encrypt_batch::encrypt(*a, chunk)
                                            : encrypt_batch::encryptNow(*a, chunk);
            EXPECT_TRUE(ok);
          }
          co_await asio::post(ctx, asio::use_awaitable);  // the end of a turn
        }
      },
      asio::detached);
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await encrypt_batch::encrypt(*b, shortOne)); },
      asio::detached);
  ctx.run();
  ASSERT_EQ(joined.size(), chunks.size());
  EXPECT_TRUE(joined.front());  // B was there
  for (int c = 0; c < 2 * kChunksPerTurn; ++c)
    EXPECT_FALSE(joined[joined.size() - 1 - static_cast<std::size_t>(c)])
        << "still batched alone, chunk from the end " << c;
  Bytes sent, want;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    sent.insert(sent.end(), chunks[i].begin(), chunks[i].end());
    want.insert(want.end(), plains[i].begin(), plains[i].end());
  }
  ASSERT_TRUE(aAlone->xorKeyStream(want, want));
  EXPECT_EQ(sent, want);
}

// A context that goes while its batch waits to go on destroys the waiting
// coroutines, and the thread's next batch starts clean.
TEST_F(EncryptBatchTest, AContextThatGoesMidBatchLeavesNothingBehind) {
  std::mt19937 rng(78);
  const Bytes key = randomBytes(16, rng), iv = randomBytes(16, rng);
  auto longOne = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::AesNi);
  auto shortOne = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::AesNi);
  Bytes longData(30000, 1), shortData(100, 2);
  bool shortDone = false;
  {
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          (void)co_await encrypt_batch::encrypt(*longOne, longData);  // it must never resume
          ADD_FAILURE() << "resumed after its context stopped";
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          (void)co_await encrypt_batch::encrypt(*shortOne, shortData);  // only its resumption is tested
          shortDone = true;
        },
        asio::detached);
    while (!shortDone && ctx.run_one() > 0) {
    }
    ASSERT_TRUE(shortDone);
    ctx.stop();
  }  // the context goes with the long piece's frame and the flush still due
  EXPECT_EQ(encrypt_batch::pending(), 0u);
  auto next = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::AesNi);
  auto reference = *newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::OpenSSL);
  Bytes a(5000, 3), b(5000, 3);
  asio::io_context again(1);
  asio::co_spawn(
      again, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await encrypt_batch::encrypt(*next, a)); },
      asio::detached);
  again.run();
  ASSERT_TRUE(reference->xorKeyStream(b, b));
  EXPECT_EQ(a, b);
}

// The datagram reply path: each "association" takes a few replies at a time
// (one stream per reply, a fresh vector each), seals them through the batch
// as one piece and "sends" them; the replies are of many lengths, with
// partial blocks, a plaintext of exactly one block and empty payloads behind
// headers of every kind. Every datagram must be byte for byte what the single
// path (the method's own stream, and OpenSSL's CFB) makes from its vector.
TEST_F(EncryptBatchTest, RepliesOfSeveralAssociationsSealedTogetherMatchTheSinglePath) {
  std::mt19937 rng(2718);
  const std::size_t heads[] = {7, 19, 4 + 11};        // IPv4, IPv6 and a name's header
  const std::size_t payloads[] = {0, 1, 9, 16, 25, 1000, 4070};  // 7 + 9: one whole block
  struct Assoc {
    std::string method;
    std::optional<Cipher> cipher;
    // A turn's worth of replies each: header length and plaintext (header, payload).
    std::vector<std::vector<std::pair<std::size_t, Bytes>>> rounds;
    std::vector<Bytes> sent;
  };
  const char* methods[] = {"aes-256-cfb",   "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                           "chacha20-ietf", "aes-256-cfb", "aes-256-cfb"};
  std::vector<Assoc> assocs;
  for (const char* m : methods) {
    Assoc a;
    a.method = m;
    a.cipher.emplace(std::move(*newCipher(m, "reply-pw-" + std::to_string(assocs.size()))));
    const int rounds = 1 + static_cast<int>(rng() % 5);
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::pair<std::size_t, Bytes>> turn;
      const int k = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < k; ++i) {
        const std::size_t head = heads[rng() % std::size(heads)];
        turn.emplace_back(head, randomBytes(head + payloads[rng() % std::size(payloads)], rng));
      }
      a.rounds.push_back(std::move(turn));
    }
    assocs.push_back(std::move(a));
  }
  std::size_t mostQueued = 0;
  asio::io_context ctx(1);
  for (Assoc& a : assocs) {
    asio::co_spawn(
        ctx,
        [&a, &mostQueued, &ctx]() -> asio::awaitable<void> {
          for (const auto& turn : a.rounds) {
            std::vector<SealingPacket> packets;
            for (const auto& [head, plain] : turn) {
              Result<SealingPacket> p =
                  startSeal(*a.cipher, std::span(plain).first(head), std::span(plain).subspan(head));
              EXPECT_TRUE(p);
              if (p) packets.push_back(std::move(*p));
            }
            std::vector<KeyStreamJob> jobs;
            for (SealingPacket& p : packets) jobs.push_back(KeyStreamJob{p.stream(), p.plain(), {}});
            if (encrypt_batch::joins(&a, jobs)) {
              mostQueued = std::max(mostQueued, encrypt_batch::pending() + 1);
              co_await encrypt_batch::encrypt(&a, jobs);
            } else {
              encrypt_batch::encryptNow(&a, jobs);
            }
            for (std::size_t i = 0; i < jobs.size(); ++i) {
              EXPECT_TRUE(jobs[i].result);
              a.sent.push_back(packets[i].take());
            }
            co_await asio::post(ctx, asio::use_awaitable);  // the sends, as it were
          }
        },
        asio::detached);
  }
  ctx.run();
  EXPECT_EQ(encrypt_batch::pending(), 0u);
  EXPECT_GE(mostQueued, 3u);  // associations' replies were sealed together
  for (std::size_t i = 0; i < assocs.size(); ++i) {
    Assoc& a = assocs[i];
    std::vector<Bytes> plains;
    for (const auto& turn : a.rounds)
      for (const auto& reply : turn) plains.push_back(reply.second);
    ASSERT_EQ(a.sent.size(), plains.size());
    const auto ivLen = a.cipher->info().ivBytes();
    for (std::size_t k = 0; k < plains.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "association " << i << " (" << a.method << "), reply " << k << " of "
                                      << plains[k].size() << " bytes");
      const Bytes& wire = a.sent[k];
      ASSERT_EQ(wire.size(), ivLen + plains[k].size());
      const std::span<const std::uint8_t> iv = std::span(wire).first(ivLen);
      Bytes want(plains[k].size());
      auto single = a.cipher->info().newStream(a.cipher->key(), iv, DecOrEnc::Encrypt);
      ASSERT_TRUE(single);
      ASSERT_TRUE((*single)->xorKeyStream(want, plains[k]));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), wire.begin() + static_cast<std::ptrdiff_t>(ivLen)));
      if (a.method.starts_with("aes-")) {
        auto openssl = *newAESCFB(a.cipher->key(), iv, DecOrEnc::Encrypt, AesCFBPath::OpenSSL);
        Bytes ref(plains[k].size());
        ASSERT_TRUE(openssl->xorKeyStream(ref, plains[k]));
        EXPECT_EQ(ref, want);
      }
      Bytes opened = wire;
      Result<std::size_t> n = openPacket(*a.cipher, opened);
      ASSERT_TRUE(n);
      opened.resize(*n);
      EXPECT_EQ(opened, plains[k]);
    }
  }
}

TEST_F(EncryptBatchTest, ALoneAssociationSealsItsRepliesAtOnceAndAnotherMakesThemJoin) {
  Cipher cipher = std::move(*newCipher("aes-256-cfb", "lone-pw"));
  Cipher chacha = std::move(*newCipher("chacha20-ietf", "lone-pw"));
  const Bytes head{1, 127, 0, 0, 1, 0, 53};
  auto jobsOf = [&](const Cipher& c, std::vector<SealingPacket>& packets, int n) {
    std::vector<KeyStreamJob> jobs;
    for (int i = 0; i < n; ++i) packets.push_back(std::move(*startSeal(c, head, Bytes(100 + i, 3))));
    for (SealingPacket& p : packets) jobs.push_back(KeyStreamJob{p.stream(), p.plain(), {}});
    return jobs;
  };
  int a = 0, b = 0, c = 0;
  std::vector<SealingPacket> pa, pb, pc;
  std::vector<KeyStreamJob> ja = jobsOf(cipher, pa, 3), jb = jobsOf(cipher, pb, 2),
                            jc = jobsOf(chacha, pc, 2);
  encrypt_batch::encryptNow(&a, ja);
  EXPECT_FALSE(encrypt_batch::joins(&a, ja));  // alone: its replies go at once
  EXPECT_TRUE(encrypt_batch::joins(&b, jb));   // a second association has replies now
  EXPECT_FALSE(encrypt_batch::joins(&c, jc));  // nothing that interleaves
  EXPECT_FALSE(encrypt_batch::joins(&a, std::span<const KeyStreamJob>{}));
  asio::io_context ctx(1);
  for (auto [source, jobs] : {std::pair{&a, &ja}, std::pair{&b, &jb}})
    asio::co_spawn(
        ctx, [source, jobs]() -> asio::awaitable<void> { co_await encrypt_batch::encrypt(source, *jobs); },
        asio::detached);
  ctx.run_one();  // the first queued, suspended
  EXPECT_EQ(encrypt_batch::pending(), 1u);
  ctx.run();
  EXPECT_EQ(encrypt_batch::pending(), 0u);
  for (const KeyStreamJob& j : ja) EXPECT_TRUE(j.result);
  EXPECT_TRUE(encrypt_batch::joins(&a, ja));  // after a batch of several, both join
  EXPECT_TRUE(encrypt_batch::joins(&b, jb));
}

}  // namespace
}  // namespace ostrel
