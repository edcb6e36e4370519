#include "ostrel/crypto/aes_cfb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "ostrel/crypto/cfb_feedback.h"

#if defined(__x86_64__) || defined(__i386__)
#define OSTREL_HAVE_AESNI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace ostrel {

constexpr std::size_t kBlock = 16;

bool aesNiSupported() {
#ifdef OSTREL_HAVE_AESNI
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  }();
  return has;
#else
  return false;
#endif
}

bool vaesEnabled() {
  static const bool on = [] {
#ifdef OSTREL_HAVE_AESNI
    // VAES is CPUID leaf 7's ECX bit 9 (not a feature name every compiler's
    // __builtin_cpu_supports knows); "avx2" includes the OS's YMM support.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool vaes = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1U << 9)) != 0;
    const char* v = std::getenv("OSTREL_VAES");
    return aesNiSupported() && vaes && __builtin_cpu_supports("avx2") &&
           !(v != nullptr && std::string_view(v) == "0");
#else
    return false;
#endif
  }();
  return on;
}

bool aesNiEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("OSTREL_AESNI");
    return aesNiSupported() && !(v != nullptr && std::string_view(v) == "0");
  }();
  return on;
}

#ifdef OSTREL_HAVE_AESNI

namespace {

#define OSTREL_AES_TARGET __attribute__((target("aes,sse4.1")))

// FIPS-197 SubWord of the four bytes of w, with AESKEYGENASSIST (its low
// word is SubWord of word 1 of its operand).
OSTREL_AES_TARGET std::uint32_t subWord(std::uint32_t w) {
  const __m128i v = _mm_set_epi32(0, 0, static_cast<int>(w), 0);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(v, 0)));
}

// The FIPS-197 key expansion, word by word (words as little-endian loads of
// their four bytes, so RotWord is a rotation right by 8 bits).
OSTREL_AES_TARGET void expandKey(std::span<const std::uint8_t> key, std::uint8_t* out, int rounds) {
  const std::size_t nk = key.size() / 4;
  const std::size_t words = 4 * static_cast<std::size_t>(rounds + 1);
  std::uint32_t w[60];
  std::memcpy(w, key.data(), key.size());
  std::uint32_t rcon = 1;
  for (std::size_t i = nk; i < words; ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = subWord((t >> 8) | (t << 24)) ^ rcon;
      rcon = (rcon << 1) ^ ((rcon & 0x80) != 0 ? 0x11b : 0);
    } else if (nk > 6 && i % nk == 4) {
      t = subWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  std::memcpy(out, w, words * 4);
}

template <int R>
struct Keys {
  __m128i k[R + 1];
  OSTREL_AES_TARGET explicit Keys(const std::uint8_t* rk) {
    for (int i = 0; i <= R; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
  }
};

// Rounds 1 .. R-1 of x (round 0's XOR already applied).
template <int R>
OSTREL_AES_TARGET inline __attribute__((always_inline)) __m128i middleRounds(const Keys<R>& keys, __m128i x) {
#pragma GCC unroll 16
  for (int i = 1; i < R; ++i) x = _mm_aesenc_si128(x, keys.k[i]);
  return x;
}

// Whole blocks of CFB encryption; reg is the feedback block in and the last
// ciphertext block out. Per block the chain is the R rounds alone: the last
// round's key carries the plaintext (its output is the ciphertext) and, in a
// second last round run beside it, also the next block's round-0 key.
template <int R>
OSTREL_AES_TARGET void encryptBlocks(const std::uint8_t* rk, std::uint8_t* reg, std::uint8_t* out,
                                     const std::uint8_t* in, std::size_t blocks) {
  const Keys<R> keys(rk);
  const __m128i last0 = _mm_xor_si128(keys.k[R], keys.k[0]);
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reg));
  __m128i x = _mm_xor_si128(c, keys.k[0]);
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + kBlock * b));
    const __m128i s = middleRounds(keys, x);
    c = _mm_aesenclast_si128(s, _mm_xor_si128(p, keys.k[R]));
    x = _mm_aesenclast_si128(s, _mm_xor_si128(p, last0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kBlock * b), c);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(reg), c);
}

// One chain of a batch: its round keys, its feedback block and where its
// blocks are.
struct Chain {
  const std::uint8_t* rk;
  std::uint8_t* reg;
  std::uint8_t* out;
  const std::uint8_t* in;
  std::size_t blocks;  // left to do
};

// `blocks` whole blocks of each of L chains, interleaved: the same per-block
// work as encryptBlocks, L blocks in flight. The states stay in registers;
// the round keys are memory operands (each chain may have its own key).
template <int R, int L>
OSTREL_AES_TARGET void encryptChains(Chain* chains, std::size_t blocks) {
  auto key = [](const std::uint8_t* rk, int i) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
  };
  auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  __m128i x[L], c[L];
  const std::uint8_t* rk[L];
  const std::uint8_t* in[L];
  std::uint8_t* out[L];
#pragma GCC unroll 8
  for (int j = 0; j < L; ++j) {
    rk[j] = chains[j].rk;
    c[j] = load(chains[j].reg);
    x[j] = _mm_xor_si128(c[j], key(rk[j], 0));
    in[j] = chains[j].in;
    out[j] = chains[j].out;
  }
  for (std::size_t b = 0; b < blocks; ++b) {
#pragma GCC unroll 16
    for (int i = 1; i < R; ++i) {
#pragma GCC unroll 8
      for (int j = 0; j < L; ++j) x[j] = _mm_aesenc_si128(x[j], key(rk[j], i));
    }
#pragma GCC unroll 8
    for (int j = 0; j < L; ++j) {
      const __m128i p = _mm_xor_si128(load(in[j] + kBlock * b), key(rk[j], R));
      c[j] = _mm_aesenclast_si128(x[j], p);
      x[j] = _mm_aesenclast_si128(x[j], _mm_xor_si128(p, key(rk[j], 0)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[j] + kBlock * b), c[j]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < L; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chains[j].reg), c[j]);
    chains[j].in += kBlock * blocks;
    chains[j].out += kBlock * blocks;
    chains[j].blocks -= blocks;
  }
}

using ChainsFn = void (*)(Chain*, std::size_t);
constexpr int kMaxChains = 8;

template <int R>
constexpr std::array<ChainsFn, kMaxChains + 1> kChainsFns{nullptr,
                                                          encryptChains<R, 1>,
                                                          encryptChains<R, 2>,
                                                          encryptChains<R, 3>,
                                                          encryptChains<R, 4>,
                                                          encryptChains<R, 5>,
                                                          encryptChains<R, 6>,
                                                          encryptChains<R, 7>,
                                                          encryptChains<R, 8>};

// Whole blocks of CFB decryption: every block's key stream is the encryption
// of the ciphertext block before it, all known, so eight run at once. reg is
// the ciphertext block before in[0] on entry and the last one on exit.
template <int R>
OSTREL_AES_TARGET void decryptBlocks(const std::uint8_t* rk, std::uint8_t* reg, std::uint8_t* out,
                                     const std::uint8_t* in, std::size_t blocks) {
  auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto key = [rk](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * i)); };
  __m128i prev = load(reg);
  std::size_t b = 0;
  constexpr std::size_t kWay = 8;
  // Eight states in registers, the round keys as memory operands; each
  // ciphertext block is loaded again for the last round rather than kept.
  for (; b + kWay <= blocks; b += kWay) {
    const std::uint8_t* at = in + kBlock * b;
    __m128i x[kWay];
    const __m128i k0 = key(0);
    x[0] = _mm_xor_si128(prev, k0);
#pragma GCC unroll 8
    for (std::size_t j = 1; j < kWay; ++j) x[j] = _mm_xor_si128(load(at + kBlock * (j - 1)), k0);
    prev = load(at + kBlock * (kWay - 1));
#pragma GCC unroll 16
    for (int i = 1; i < R; ++i) {
      const __m128i k = key(i);
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kWay; ++j) x[j] = _mm_aesenc_si128(x[j], k);
    }
    const __m128i kr = key(R);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kWay; ++j)
      x[j] = _mm_aesenclast_si128(x[j], _mm_xor_si128(load(at + kBlock * j), kr));
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kWay; ++j)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kBlock * (b + j)), x[j]);
  }
  const Keys<R> keys(rk);
  for (; b < blocks; ++b) {
    const __m128i c = load(in + kBlock * b);
    const __m128i s = middleRounds(keys, _mm_xor_si128(prev, keys.k[0]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kBlock * b),
                     _mm_aesenclast_si128(s, _mm_xor_si128(c, keys.k[R])));
    prev = c;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(reg), prev);
}

#define OSTREL_VAES_TARGET __attribute__((target("vaes,avx2,aes,sse4.1")))

OSTREL_VAES_TARGET inline __attribute__((always_inline)) __m256i loadTwo(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// decryptBlocks with VAES: sixteen blocks per step, two to a 256-bit
// register (the block and its feedback block side by side), then the rest
// through decryptBlocks. Every load of a step comes before its stores, so in
// and out may be the same bytes.
template <int R>
OSTREL_VAES_TARGET void decryptBlocksWide(const std::uint8_t* rk, std::uint8_t* reg, std::uint8_t* out,
                                          const std::uint8_t* in, std::size_t blocks) {
  constexpr std::size_t kWay = 8;  // registers, two blocks each
  constexpr std::size_t kStep = 2 * kWay;
  std::size_t b = 0;
  if (blocks >= kStep) {
    __m256i keys[R + 1];
    for (int i = 0; i <= R; ++i)
      keys[i] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * i)));
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reg));
    for (; b + kStep <= blocks; b += kStep) {
      const std::uint8_t* at = in + kBlock * b;
      __m256i x[kWay];
      x[0] =
          _mm256_xor_si256(_mm256_inserti128_si256(_mm256_castsi128_si256(prev),
                                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), 1),
                           keys[0]);
#pragma GCC unroll 8
      for (std::size_t j = 1; j < kWay; ++j)
        x[j] = _mm256_xor_si256(loadTwo(at + kBlock * (2 * j - 1)), keys[0]);
      prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + kBlock * (kStep - 1)));
#pragma GCC unroll 16
      for (int i = 1; i < R; ++i) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kWay; ++j) x[j] = _mm256_aesenc_epi128(x[j], keys[i]);
      }
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kWay; ++j)
        x[j] = _mm256_aesenclast_epi128(x[j], _mm256_xor_si256(loadTwo(at + 2 * kBlock * j), keys[R]));
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kWay; ++j)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kBlock * b + 2 * kBlock * j), x[j]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(reg), prev);
  }
  decryptBlocks<R>(rk, reg, out + kBlock * b, in + kBlock * b, blocks - b);
}

template <int R>
OSTREL_AES_TARGET void encryptBlock(const std::uint8_t* rk, std::uint8_t* block) {
  const Keys<R> keys(rk);
  const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), keys.k[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_aesenclast_si128(middleRounds(keys, x), keys.k[R]));
}

template <int R>
OSTREL_AES_TARGET void latencyChain(const std::uint8_t* rk, std::uint8_t* block, std::size_t blocks) {
  const Keys<R> keys(rk);
  const __m128i last0 = _mm_xor_si128(keys.k[R], keys.k[0]);
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), keys.k[0]);
  for (std::size_t b = 0; b < blocks; ++b) x = _mm_aesenclast_si128(middleRounds(keys, x), last0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_xor_si128(x, keys.k[0]));
}

using BlocksFn = void (*)(const std::uint8_t*, std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                          std::size_t);
using BlockFn = void (*)(const std::uint8_t*, std::uint8_t*);

template <template <int> class F>
auto byRounds(int rounds) {
  switch (rounds) {
    case 10: return F<10>::kFn;
    case 12: return F<12>::kFn;
    default: return F<14>::kFn;
  }
}
template <int R>
struct EncryptBlocksFn {
  static constexpr BlocksFn kFn = encryptBlocks<R>;
};
template <int R>
struct DecryptBlocksFn {
  static constexpr BlocksFn kFn = decryptBlocks<R>;
};
template <int R>
struct DecryptBlocksWideFn {
  static constexpr BlocksFn kFn = decryptBlocksWide<R>;
};
template <int R>
struct EncryptBlockFn {
  static constexpr BlockFn kFn = encryptBlock<R>;
};

// The state both directions share. With num_ 0, reg_ is the previous
// ciphertext block; otherwise reg_[0, num_) holds the current block's
// ciphertext so far and reg_[num_, 16) its unused key stream (OpenSSL's
// CFB-128 state, hence the same bytes for any split).
template <bool Encrypting>
class AesNiCFB final : public KeyStream {
 public:
  AesNiCFB(std::shared_ptr<const AesKeySchedule> keys, std::span<const std::uint8_t> iv)
      : keys_(std::move(keys)),
        blocks_(byRounds<EncryptBlocksFn>(keys_->rounds())),
        block_(byRounds<EncryptBlockFn>(keys_->rounds())) {
    if constexpr (!Encrypting)
      blocks_ = vaesEnabled() ? byRounds<DecryptBlocksWideFn>(keys_->rounds())
                              : byRounds<DecryptBlocksFn>(keys_->rounds());
    std::memcpy(reg_, iv.data(), kBlock);
  }

  Result<void> xorKeyStream(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) override {
    if (dst.size() < src.size()) return std::unexpected(Error("cipher: output shorter than input"));
    std::uint8_t* out = dst.data();
    const std::uint8_t* in = src.data();
    std::size_t n = src.size();
    const CfbSplit split = cfbSplit(num_, kBlock, n);
    if (split.head > 0) {
      bytes(out, in, split.head);
      out += split.head;
      in += split.head;
    }
    if (split.blocks > 0) {
      blocks_(keys_->roundKeys(), reg_, out, in, split.blocks);
      out += split.blocks * kBlock;
      in += split.blocks * kBlock;
    }
    if (split.tail > 0) bytes(out, in, split.tail);
    return {};
  }

  // For xorKeyStreamBatch, which runs this stream's whole blocks itself.
  const AesKeySchedule* keys() const { return keys_.get(); }
  std::uint8_t* reg() { return reg_; }
  std::size_t num() const { return num_; }

  // Within one block (cfb_feedback.h).
  void bytes(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    cfbBytes<Encrypting>(reg_, num_, kBlock, out, in, n, [this] { block_(keys_->roundKeys(), reg_); });
  }

 private:
  std::shared_ptr<const AesKeySchedule> keys_;
  BlocksFn blocks_;
  BlockFn block_;
  std::size_t num_ = 0;
  alignas(16) std::uint8_t reg_[kBlock];
};

StreamResult newAesNi(bool encrypting, std::shared_ptr<const AesKeySchedule> keys,
                      std::span<const std::uint8_t> iv) {
  if (!keys) return std::unexpected(Error("aes-cfb: no key schedule"));
  if (iv.size() != kBlock)
    return std::unexpected(Error(fmt::format("aes-cfb: invalid IV length {}, want 16", iv.size())));
  if (encrypting) return std::make_unique<AesNiCFB<true>>(std::move(keys), iv);
  return std::make_unique<AesNiCFB<false>>(std::move(keys), iv);
}

}  // namespace

Result<std::shared_ptr<const AesKeySchedule>> AesKeySchedule::make(std::span<const std::uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return std::unexpected(Error(fmt::format("aes: invalid key size {}", key.size())));
  if (!aesNiSupported()) return std::unexpected(Error("aes: this CPU has no AES-NI"));
  auto s = std::shared_ptr<AesKeySchedule>(new AesKeySchedule());
  s->rounds_ = static_cast<int>(key.size() / 4) + 6;
  expandKey(key, s->keys_.data(), s->rounds_);
  return std::shared_ptr<const AesKeySchedule>(std::move(s));
}

Result<std::shared_ptr<const AesKeySchedule>> AesKeySchedule::shared(std::span<const std::uint8_t> key) {
  // The last few schedules made here; a schedule's first round keys are its key.
  thread_local std::array<std::weak_ptr<const AesKeySchedule>, 4> recent;
  thread_local std::size_t next = 0;
  for (const auto& w : recent) {
    std::shared_ptr<const AesKeySchedule> s = w.lock();
    if (s && static_cast<std::size_t>(s->rounds_ - 6) * 4 == key.size() &&
        std::memcmp(s->keys_.data(), key.data(), key.size()) == 0)
      return s;
  }
  auto made = make(key);
  if (made) recent[next++ % recent.size()] = *made;
  return made;
}

AesKeySchedule::~AesKeySchedule() {
  OPENSSL_cleanse(keys_.data(), keys_.size());
}

StreamResult newAesNiCFBEncrypter(std::shared_ptr<const AesKeySchedule> keys,
                                  std::span<const std::uint8_t> iv) {
  return newAesNi(true, std::move(keys), iv);
}

StreamResult newAesNiCFBDecrypter(std::shared_ptr<const AesKeySchedule> keys,
                                  std::span<const std::uint8_t> iv) {
  return newAesNi(false, std::move(keys), iv);
}

// A job of the batch: for an AES-NI CFB encrypter, its whole blocks after
// the bytes that finish the stream's block begun earlier.
struct BatchEntry {
  KeyStreamJob* job;
  void* tag;
  AesNiCFB<true>* stream;
  std::size_t head = 0;    // bytes before the whole blocks
  std::size_t blocks = 0;  // whole blocks
};

struct KeyStreamBatch::State {
  std::vector<void*> ended;          // ended, not yet reported
  std::vector<BatchEntry> waiting;   // started (head done), waiting for a place among the chains, in order
  std::vector<BatchEntry> blocked;   // behind an unfinished job of their stream, in order
  std::array<Chain, kMaxChains> chains{};
  std::array<BatchEntry, kMaxChains> chained{};
  int active = 0;
  int rounds = 0;  // of the active chains (one kernel serves one round count)

  bool busy(const AesNiCFB<true>* s) const {
    const auto same = [s](const BatchEntry& e) { return e.stream == s; };
    return std::ranges::any_of(waiting, same) || std::ranges::any_of(blocked, same) ||
           std::any_of(chained.begin(), chained.begin() + active, same);
  }

  // The bytes that finish the begun block, then the whole blocks wait for a
  // place among the chains; a job without whole blocks ends here.
  void start(BatchEntry e) {
    const CfbSplit split = cfbSplit(e.stream->num(), kBlock, e.job->data.size());
    e.head = split.head;
    e.blocks = split.blocks;
    if (e.head > 0) e.stream->bytes(e.job->data.data(), e.job->data.data(), e.head);
    if (e.blocks > 0) waiting.push_back(e);
    else end(e);
  }

  // The bytes after the whole blocks; then the stream's next job starts.
  void end(const BatchEntry& e) {
    const std::size_t done = e.head + e.blocks * kBlock;
    std::uint8_t* rest = e.job->data.data() + done;
    if (const std::size_t n = e.job->data.size() - done; n > 0) e.stream->bytes(rest, rest, n);
    e.job->result = {};
    ended.push_back(e.tag);
    const auto next =
        std::ranges::find_if(blocked, [&e](const BatchEntry& b) { return b.stream == e.stream; });
    if (next == blocked.end()) return;
    const BatchEntry following = *next;
    blocked.erase(next);
    start(following);
  }

  // Fills free chains from the waiting jobs of the chains' round count (any,
  // when none is active), in order.
  void fillChains() {
    for (auto it = waiting.begin(); it != waiting.end() && active < kMaxChains;) {
      const int r = it->stream->keys()->rounds();
      if (active > 0 && r != rounds) {
        ++it;
        continue;
      }
      rounds = r;
      std::uint8_t* at = it->job->data.data() + it->head;
      chains[static_cast<std::size_t>(active)] =
          Chain{it->stream->keys()->roundKeys(), it->stream->reg(), at, at, it->blocks};
      chained[static_cast<std::size_t>(active)] = *it;
      ++active;
      it = waiting.erase(it);
    }
  }

  // One call of the kernel: every active chain runs as many blocks as the
  // shortest has left; the chains that end give their places up.
  void step() {
    const std::array<ChainsFn, kMaxChains + 1>& fns = rounds == 10   ? kChainsFns<10>
                                                      : rounds == 12 ? kChainsFns<12>
                                                                     : kChainsFns<14>;
    std::size_t n = chains[0].blocks;
    for (int j = 1; j < active; ++j) n = std::min(n, chains[static_cast<std::size_t>(j)].blocks);
    fns[static_cast<std::size_t>(active)](chains.data(), n);
    int kept = 0;
    for (int j = 0; j < active; ++j) {
      const auto at = static_cast<std::size_t>(j);
      if (chains[at].blocks > 0) {
        chains[static_cast<std::size_t>(kept)] = chains[at];
        chained[static_cast<std::size_t>(kept++)] = chained[at];
      } else {
        end(chained[at]);
      }
    }
    active = kept;
  }
};

KeyStreamBatch::KeyStreamBatch() : state_(std::make_unique<State>()) {}
KeyStreamBatch::~KeyStreamBatch() = default;

void KeyStreamBatch::add(KeyStreamJob& job, void* tag) {
  State& st = *state_;
  auto* s = dynamic_cast<AesNiCFB<true>*>(job.stream);
  if (s == nullptr) {
    job.result = job.stream->xorKeyStream(job.data, job.data);
    st.ended.push_back(tag);
    return;
  }
  BatchEntry e{&job, tag, s};
  if (st.busy(s)) st.blocked.push_back(e);
  else st.start(e);
}

void KeyStreamBatch::runUntilSomeEnd(std::vector<void*>& ended) {
  State& st = *state_;
  while (st.ended.empty()) {
    st.fillChains();
    if (st.active == 0) return;
    st.step();
  }
  ended.insert(ended.end(), st.ended.begin(), st.ended.end());
  st.ended.clear();
}

bool KeyStreamBatch::empty() const {
  return state_->ended.empty() && state_->waiting.empty() && state_->active == 0;
}

std::size_t KeyStreamBatch::chains() const {
  return static_cast<std::size_t>(state_->active) + state_->waiting.size();
}

void KeyStreamBatch::clear() {
  state_ = std::make_unique<State>();
}

bool interleaves(const KeyStream& stream) {
  return dynamic_cast<const AesNiCFB<true>*>(&stream) != nullptr;
}

void aesLatencyChain(const AesKeySchedule& keys, std::span<std::uint8_t, 16> block, std::size_t blocks) {
  switch (keys.rounds()) {
    case 10: return latencyChain<10>(keys.roundKeys(), block.data(), blocks);
    case 12: return latencyChain<12>(keys.roundKeys(), block.data(), blocks);
    default: return latencyChain<14>(keys.roundKeys(), block.data(), blocks);
  }
}

#else  // no AES-NI on this architecture: the OpenSSL path only

Result<std::shared_ptr<const AesKeySchedule>> AesKeySchedule::make(std::span<const std::uint8_t>) {
  return std::unexpected(Error("aes: this CPU has no AES-NI"));
}
Result<std::shared_ptr<const AesKeySchedule>> AesKeySchedule::shared(std::span<const std::uint8_t> key) {
  return make(key);
}
AesKeySchedule::~AesKeySchedule() = default;
StreamResult newAesNiCFBEncrypter(std::shared_ptr<const AesKeySchedule>, std::span<const std::uint8_t>) {
  return std::unexpected(Error("aes: this CPU has no AES-NI"));
}
StreamResult newAesNiCFBDecrypter(std::shared_ptr<const AesKeySchedule>, std::span<const std::uint8_t>) {
  return std::unexpected(Error("aes: this CPU has no AES-NI"));
}
void aesLatencyChain(const AesKeySchedule&, std::span<std::uint8_t, 16>, std::size_t) {}
bool interleaves(const KeyStream&) {
  return false;
}
struct KeyStreamBatch::State {
  std::vector<void*> ended;
};
KeyStreamBatch::KeyStreamBatch() : state_(std::make_unique<State>()) {}
KeyStreamBatch::~KeyStreamBatch() = default;
void KeyStreamBatch::add(KeyStreamJob& job, void* tag) {
  job.result = job.stream->xorKeyStream(job.data, job.data);
  state_->ended.push_back(tag);
}
void KeyStreamBatch::runUntilSomeEnd(std::vector<void*>& ended) {
  ended.insert(ended.end(), state_->ended.begin(), state_->ended.end());
  state_->ended.clear();
}
bool KeyStreamBatch::empty() const {
  return state_->ended.empty();
}
std::size_t KeyStreamBatch::chains() const {
  return 0;
}
void KeyStreamBatch::clear() {
  state_->ended.clear();
}

#endif

void xorKeyStreamBatch(std::span<KeyStreamJob> jobs) {
  thread_local KeyStreamBatch batch;
  thread_local std::vector<void*> ended;
  for (KeyStreamJob& j : jobs) batch.add(j, &j);
  while (!batch.empty()) {
    ended.clear();
    batch.runUntilSomeEnd(ended);
  }
}

}  // namespace ostrel
