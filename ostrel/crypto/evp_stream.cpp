#include "ostrel/crypto/evp_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace ostrel {

namespace {

struct AlgorithmName {
  const char* name;
  bool legacy;  // served by the legacy provider
};

constexpr std::array<AlgorithmName, static_cast<int>(EvpAlgorithm::Count)> kAlgorithmNames{{
    {"AES-128-CFB", false},
    {"AES-192-CFB", false},
    {"AES-256-CFB", false},
    {"AES-128-CTR", false},
    {"AES-192-CTR", false},
    {"AES-256-CTR", false},
    {"AES-128-ECB", false},
    {"AES-192-ECB", false},
    {"AES-256-ECB", false},
    {"DES-CFB", true},
    {"DES-ECB", true},
    {"BF-CFB", true},
    {"BF-ECB", true},
    {"CAST5-CFB", true},
    {"CAST5-ECB", true},
    {"RC4", true},
    {"ChaCha20", false},
}};

// Providers and fetched algorithms for the life of the process. Never
// destroyed: worker threads may still run ciphers while the process exits.
struct Algorithms {
  Algorithms() {
    // Loading any provider explicitly turns off the implicit default one, so
    // both are loaded. A missing legacy module only costs its four methods.
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (legacy == nullptr) legacyError = opensslError("cannot load the OpenSSL legacy provider");
    defaults = OSSL_PROVIDER_load(nullptr, "default");
    for (std::size_t i = 0; i < kAlgorithmNames.size(); ++i) {
      const AlgorithmName& a = kAlgorithmNames[i];
      ciphers[i] = EVP_CIPHER_fetch(nullptr, a.name, nullptr);
      if (ciphers[i] != nullptr) continue;
      std::string cause =
          a.legacy && legacy == nullptr ? legacyError : opensslError("cannot fetch the cipher");
      errors[i] = std::string(a.name) + " is unavailable: " + cause;
      ERR_clear_error();
    }
    md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md5 == nullptr) {
      std::fputs("OpenSSL provides no MD5; no key can be derived\n", stderr);
      std::abort();
    }
  }

  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* defaults = nullptr;
  std::string legacyError;
  std::array<EVP_CIPHER*, kAlgorithmNames.size()> ciphers{};
  std::array<std::string, kAlgorithmNames.size()> errors;
  EVP_MD* md5 = nullptr;
};

const Algorithms& algorithms() {
  static const Algorithms* all = new Algorithms();
  return *all;
}

// Fetch at library initialisation, before any task can race for it.
[[maybe_unused]] const bool kFetchedAtStart = (algorithms(), true);

}  // namespace

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

Result<const EVP_CIPHER*> evpCipher(EvpAlgorithm alg) {
  const auto i = static_cast<std::size_t>(alg);
  const Algorithms& all = algorithms();
  if (all.ciphers[i] == nullptr) return std::unexpected(Error(all.errors[i]));
  return all.ciphers[i];
}

const EVP_MD* evpMd5() {
  return algorithms().md5;
}

void EvpCtxFree::operator()(EVP_CIPHER_CTX* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

Result<EvpCtx> newEvpContext(EvpAlgorithm alg, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> iv, bool encrypt) {
  auto cipher = evpCipher(alg);
  if (!cipher) return std::unexpected(cipher.error());
  const EVP_CIPHER* c = *cipher;
  const char* name = kAlgorithmNames[static_cast<std::size_t>(alg)].name;

  const auto wantIv = static_cast<std::size_t>(EVP_CIPHER_get_iv_length(c));
  if (iv.size() != wantIv)
    return std::unexpected(Error(fmt::format("{}: invalid IV length {}, want {}", name, iv.size(), wantIv)));
  const auto wantKey = static_cast<std::size_t>(EVP_CIPHER_get_key_length(c));
  if (key.size() != wantKey && (key.empty() || key.size() > INT_MAX))
    return std::unexpected(
        Error(fmt::format("{}: invalid key length {}, want {}", name, key.size(), wantKey)));

  EvpCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(Error(opensslError("EVP_CIPHER_CTX_new")));
  const int enc = encrypt ? 1 : 0;
  const unsigned char* ivp = iv.empty() ? nullptr : iv.data();
  if (key.size() != wantKey) {
    // Only algorithms with variable-length keys (RC4, Blowfish, CAST5) accept this.
    if (EVP_CipherInit_ex2(ctx.get(), c, nullptr, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) {
      ERR_clear_error();
      return std::unexpected(
          Error(fmt::format("{}: invalid key length {}, want {}", name, key.size(), wantKey)));
    }
    c = nullptr;  // keep the cipher and key length set above
  }
  if (EVP_CipherInit_ex2(ctx.get(), c, key.data(), ivp, enc, nullptr) != 1)
    return std::unexpected(Error(opensslError(fmt::format("{}: cipher init", name))));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

namespace {

// XORs through one EVP context, in pieces that fit its int lengths.
Result<void> cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  while (n > 0) {
    const std::size_t piece = n < kMaxPiece ? n : kMaxPiece;
    int outl = 0;
    if (EVP_CipherUpdate(ctx, dst, &outl, src, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(outl) != piece)
      return std::unexpected(Error(opensslError("cipher update")));
    dst += piece;
    src += piece;
    n -= piece;
  }
  return {};
}

class EvpStream final : public KeyStream {
 public:
  explicit EvpStream(EvpCtx ctx) : ctx_(std::move(ctx)) {}

  Result<void> xorKeyStream(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) override {
    if (dst.size() < src.size()) return std::unexpected(Error("cipher: output shorter than input"));
    return cipherUpdate(ctx_.get(), dst.data(), src.data(), src.size());
  }

 private:
  EvpCtx ctx_;
};

// The ChaCha20 key of one port, shared by all its streams.
struct ChaCha20Key {
  std::array<std::uint8_t, 32> bytes;
};

// The ChaCha20 context of this thread, shared by every ChaCha20 stream on
// the thread, so that a stream needs no OpenSSL context of its own (about 500
// bytes) while it waits: it keeps the shared key, its nonce and its position.
// The context remembers the stream it was keyed for last and that stream's
// position after the call: a stream that calls again at that position (a
// busy stream, chunk after chunk) goes on with the context as it is; any
// other call re-keys it (a copy of key, counter and nonce into its state,
// and the skip of a partly used block). The stream is remembered by its id,
// which no other stream of the process ever has: a stream runs on more than
// one thread (its worker's helper encrypts or decrypts ahead for it) and is freed on one
// of them, so a thread may remember a stream long gone, and one made later
// at the same address must not go on with the old key and nonce. The
// position keeps a stream that ran on another thread meanwhile from going
// on with a stale state.
struct ThreadChaCha20 {
  EvpCtx ctx;                  // made at the first use
  std::uint64_t keyedFor = 0;  // a stream's id; 0 is none
  std::uint64_t keyedTo = 0;
};

// A new ChaCha20 stream's id: one counter for the process, from 1 on (64
// bits never wrap), taken once per stream.
std::uint64_t newChaCha20Id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

ThreadChaCha20& threadChaCha20() {
  thread_local ThreadChaCha20 t;
  return t;
}

Result<EVP_CIPHER_CTX*> threadChaCha20Context() {
  ThreadChaCha20& t = threadChaCha20();
  if (!t.ctx) {
    static constexpr std::array<std::uint8_t, 32> kZeroKey{};
    static constexpr std::array<std::uint8_t, 16> kZeroIv{};
    auto made = newEvpContext(EvpAlgorithm::Chacha20, kZeroKey, kZeroIv, true);
    if (!made) return std::unexpected(made.error());
    t.ctx = std::move(*made);
  }
  return t.ctx.get();
}

// ChaCha20 over the thread's context: a call that does not continue the
// context's last one sets the key and the state words 12 to 15 for the block
// the position is in and skips the part of that block used already; then it
// XORs. The position counts from block 0 (a stream that starts at a later
// block starts at 64 times it), so its block is position / 64. "chacha20"
// counts blocks in words 12-13 and has its 8-byte nonce in 14-15 (OpenSSL carries from 12 into 13, so the
// 64-bit count is the same stream). "chacha20-ietf" has a 32-bit block
// counter: 2^32 blocks of 64 bytes per (key, nonce); OpenSSL would carry into
// the first nonce word past that and silently leave the standard stream, so
// this stream refuses, with an error and without output, any call that would
// run past the last block. The caller ends that connection; the process goes on.
class ChaCha20Stream final : public KeyStream {
 public:
  ChaCha20Stream(std::shared_ptr<const ChaCha20Key> key, std::span<const std::uint8_t> nonce, bool ietf,
                 std::uint32_t startBlock)
      : key_(std::move(key)), id_(newChaCha20Id()), pos_(std::uint64_t{startBlock} * 64), ietf_(ietf) {
    std::copy(nonce.begin(), nonce.end(), nonce_.begin());
  }
  ChaCha20Stream(const ChaCha20Stream&) = delete;
  ChaCha20Stream& operator=(const ChaCha20Stream&) = delete;

  Result<void> xorKeyStream(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) override {
    if (dst.size() < src.size()) return std::unexpected(Error("cipher: output shorter than input"));
    if (src.empty()) return {};
    if (ietf_) {
      constexpr std::uint64_t kTotal = (std::uint64_t{1} << 32) * 64;
      if (src.size() > kTotal - pos_)
        return std::unexpected(
            Error("chacha20-ietf: the 32-bit block counter is exhausted (256 GiB per direction)"));
    }
    Result<EVP_CIPHER_CTX*> ctx = threadChaCha20Context();
    if (!ctx) return std::unexpected(ctx.error());
    ThreadChaCha20& t = threadChaCha20();
    const bool continues = t.keyedFor == id_ && t.keyedTo == pos_;
    t.keyedFor = 0;  // until a call succeeds: a failed one leaves the context's state unknown
    if (!continues)
      if (Result<void> ok = keyAtPosition(*ctx); !ok) return ok;
    if (Result<void> ok = cipherUpdate(*ctx, dst.data(), src.data(), src.size()); !ok) return ok;
    pos_ += src.size();
    t.keyedFor = id_;
    t.keyedTo = pos_;
    return {};
  }

 private:
  // Sets ctx's key and state words 12 to 15 for the block pos_ is in, and
  // skips the part of that block used already.
  Result<void> keyAtPosition(EVP_CIPHER_CTX* ctx) const {
    const std::uint64_t block = pos_ / 64;
    std::array<std::uint8_t, 16> state{};
    const std::size_t counterLen = ietf_ ? 4 : 8;
    for (std::size_t i = 0; i < counterLen; ++i) state[i] = static_cast<std::uint8_t>(block >> (8 * i));
    std::copy(nonce_.begin(), nonce_.begin() + static_cast<std::ptrdiff_t>(16 - counterLen),
              state.begin() + static_cast<std::ptrdiff_t>(counterLen));
    if (EVP_CipherInit_ex2(ctx, nullptr, key_->bytes.data(), state.data(), 1, nullptr) != 1)
      return std::unexpected(Error(opensslError("chacha20: cipher init")));
    if (const std::size_t used = pos_ % 64; used > 0) {
      std::array<std::uint8_t, 64> skip{};
      if (Result<void> ok = cipherUpdate(ctx, skip.data(), skip.data(), used); !ok) return ok;
    }
    return {};
  }

  std::shared_ptr<const ChaCha20Key> key_;
  const std::uint64_t id_;                 // for the thread's context (ThreadChaCha20)
  std::uint64_t pos_;                      // the next key stream byte, counted from block 0
  std::array<std::uint8_t, 12> nonce_{};  // the first 8 bytes for "chacha20"
  bool ietf_;
};

StreamResult newChaCha20(const PreparedKey& prepared, std::span<const std::uint8_t> iv, bool ietf,
                         std::uint32_t startBlock) {
  const std::size_t want = ietf ? 12 : 8;
  if (iv.size() != want)
    return std::unexpected(Error(fmt::format("{}: invalid nonce length {}, want {}",
                                             ietf ? "chacha20-ietf" : "chacha20", iv.size(), want)));
  return std::make_unique<ChaCha20Stream>(std::static_pointer_cast<const ChaCha20Key>(prepared), iv, ietf,
                                          startBlock);
}

}  // namespace

StreamResult newEvpStream(EvpAlgorithm alg, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> iv, bool encrypt) {
  auto ctx = newEvpContext(alg, key, iv, encrypt);
  if (!ctx) return std::unexpected(ctx.error());
  return std::make_unique<EvpStream>(std::move(*ctx));
}

Result<PreparedKey> prepareChaCha20Key(std::span<const std::uint8_t> key) {
  if (key.size() != 32)
    return std::unexpected(Error(fmt::format("ChaCha20: invalid key length {}, want 32", key.size())));
  auto k = std::make_shared<ChaCha20Key>();
  std::copy(key.begin(), key.end(), k->bytes.begin());
  return PreparedKey(std::move(k));
}

StreamResult newChaCha20Stream(const PreparedKey& key, std::span<const std::uint8_t> iv, DecOrEnc) {
  return newChaCha20(key, iv, false, 0);
}

StreamResult newChaCha20IETFStream(const PreparedKey& key, std::span<const std::uint8_t> iv, DecOrEnc) {
  return newChaCha20(key, iv, true, 0);
}

StreamResult newChaCha20IETFStreamAt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                     std::uint32_t startBlock) {
  Result<PreparedKey> k = prepareChaCha20Key(key);
  if (!k) return std::unexpected(std::move(k.error()));
  return newChaCha20(*k, iv, true, startBlock);
}

}  // namespace ostrel
