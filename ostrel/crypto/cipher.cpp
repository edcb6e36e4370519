/*
 * Turns a method name and password into a Cipher, and gives each connection's copy its own
 * encrypting and decrypting streams. newCipher looks the method up in a table that lives as long
 * as the process, derives the key with MD5 and prepares it once where the method allows.
 * initEncrypt draws a random vector from the thread's pool and initDecrypt takes the peer's; both
 * then build a stream through the table's constructors. encrypt and decrypt fail until the
 * matching init call has succeeded.
 */
#include "ostrel/crypto/cipher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include "ostrel/crypto/cfb.h"
#include "ostrel/crypto/evp_stream.h"
#include "ostrel/crypto/salsa20.h"

namespace ostrel {

namespace {

// The shared tail of the CFB constructors: the OpenSSL CFB encrypter for
// Encrypt, the parallel decrypter of cfb.h for anything else.
StreamResult newStream(EvpAlgorithm cfb, EvpAlgorithm ecb, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> iv, DecOrEnc doe) {
  // cfb is used only for encryption and ecb only for decryption, so the two ids must name the same
  // block cipher.
  if (doe == DecOrEnc::Encrypt) return newEvpStream(cfb, key, iv, true);
  return newFastCFBDecrypter(ecb, key, iv);
}

struct AesModes {
  EvpAlgorithm cfb, ctr, ecb;
};

Result<AesModes> aesModes(std::size_t keyLen) {
  switch (keyLen) {
    case 16: return AesModes{EvpAlgorithm::Aes128Cfb, EvpAlgorithm::Aes128Ctr, EvpAlgorithm::Aes128Ecb};
    case 24: return AesModes{EvpAlgorithm::Aes192Cfb, EvpAlgorithm::Aes192Ctr, EvpAlgorithm::Aes192Ecb};
    case 32: return AesModes{EvpAlgorithm::Aes256Cfb, EvpAlgorithm::Aes256Ctr, EvpAlgorithm::Aes256Ecb};
    default: return std::unexpected(Error(fmt::format("aes: invalid key size {}", keyLen)));
  }
}

// Vectors come from a pool of each thread's, refilled from OpenSSL's
// generator 4 KiB at a time: one call to the generator (its lock, its fork
// check, which is a getpid, and its re-seed test) for about 250 vectors
// rather than one per connection. A forked child never hands out its
// parent's bytes: a fork moves the generation on, and a pool filled under an
// older generation is dropped.
class VectorPool {
 public:
  // Hands out the next unused slice of the pool. A remainder too short for the request is dropped
  // by the refill: 12-byte vectors use 341 * 12 = 4092 bytes, and the last 4 are never handed out.
  Result<void> take(std::span<std::uint8_t> out) {
    // A request larger than the pool could not be met even by a refill, so it goes straight to the
    // generator.
    if (out.size() > kSize) {
      if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return std::unexpected(randomFailed());
      return {};
    }
    // Relaxed order is enough: only the number itself is compared, and no other data is published
    // through it.
    const std::uint32_t gen = generation().load(std::memory_order_relaxed);
    if (gen != filledIn_ || kSize - used_ < out.size()) {
      // Registered before this pool is first filled, and once for the process. Only the child's
      // handler is set, so the parent's pools stay valid after a fork.
      std::call_once(atForkOnce(),
                     [] { pthread_atfork(nullptr, nullptr, [] { generation().fetch_add(1); }); });
      if (RAND_bytes(bytes_.data(), static_cast<int>(kSize)) != 1) {
        // Marks the pool empty, as a failed fill may have left its bytes in any state. The next
        // call tries to refill again.
        used_ = kSize;
        return std::unexpected(randomFailed());
      }
      filledIn_ = gen;
      used_ = 0;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    // Nothing handed out stays behind to be handed out again or read later.
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), std::uint8_t{0});
    used_ += out.size();
    return {};
  }

 private:
  static Error randomFailed() { return Error(opensslError("initEncrypt: secure random source failed")); }
  static constexpr std::size_t kSize = 4096;
  // The count starts at 1 and a pool's filledIn_ at 0, so a new pool is stale from the start.
  static std::atomic<std::uint32_t>& generation() {
    static std::atomic<std::uint32_t> g{1};
    return g;
  }
  static std::once_flag& atForkOnce() {
    static std::once_flag once;
    return once;
  }
  std::array<std::uint8_t, kSize> bytes_{};
  std::size_t used_ = kSize;
  std::uint32_t filledIn_ = 0;
};

// One pool per thread, so taking bytes needs no lock.
Result<void> randomVector(std::span<std::uint8_t> iv) {
  thread_local VectorPool pool;
  return pool.take(iv);
}

// Digests a followed by b as one message; an empty b adds nothing.
std::array<std::uint8_t, 16> md5Of(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  std::array<std::uint8_t, 16> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, evpMd5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) {
    // Only an exhausted allocator gets here; a wrong key must never be used.
    std::fputs("md5: digest failed\n", stderr);
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Columns follow CipherInfo's field order. Short rows take its defaults: no key preparation, and
// both ahead flags true. newChaCha20Stream and newChaCha20IETFStream each appear twice in a row
// because they are overloaded, and the type of the field selects the raw-key or the prepared-key
// form.
std::unordered_map<std::string, CipherInfo>* buildMethodTable() {
  return new std::unordered_map<std::string, CipherInfo>{
      {"aes-128-cfb", {16, 16, newAESCFBStream, prepareAESCFBKey, newPreparedAESCFBStream, true, false}},
      {"aes-192-cfb", {24, 16, newAESCFBStream, prepareAESCFBKey, newPreparedAESCFBStream, true, false}},
      {"aes-256-cfb", {32, 16, newAESCFBStream, prepareAESCFBKey, newPreparedAESCFBStream, true, false}},
      {"aes-128-ctr", {16, 16, newAESCTRStream, nullptr, nullptr, false, false}},
      {"aes-192-ctr", {24, 16, newAESCTRStream, nullptr, nullptr, false, false}},
      {"aes-256-ctr", {32, 16, newAESCTRStream, nullptr, nullptr, false, false}},
      {"des-cfb", {8, 8, newDESStream}},
      {"bf-cfb", {16, 8, newBlowFishStream}},
      {"cast5-cfb", {16, 8, newCast5Stream}},
      {"rc4-md5", {16, 16, newRC4MD5Stream}},
      {"rc4-md5-6", {16, 6, newRC4MD5Stream}},
      {"chacha20", {32, 8, newChaCha20Stream, prepareChaCha20Key, newChaCha20Stream}},
      {"chacha20-ietf", {32, 12, newChaCha20IETFStream, prepareChaCha20Key, newChaCha20IETFStream}},
      {"salsa20", {32, 8, newSalsa20Stream}},
  };
}

// Built at library initialisation; never destroyed, so workers still running
// at exit keep a valid table.
[[maybe_unused]] const bool kTableAtStart = (cipherMethod(), true);

}  // namespace

// The static is set up on the first call, whichever initialiser makes it. Entries are never moved
// or freed, which lets each Cipher keep a plain pointer to its own.
const std::unordered_map<std::string, CipherInfo>& cipherMethod() {
  static const std::unordered_map<std::string, CipherInfo>* table = buildMethodTable();
  return *table;
}

std::array<std::uint8_t, 16> md5sum(std::span<const std::uint8_t> data) {
  return md5Of(data);
}

// The first digest is MD5(password), each later one MD5(previous digest + password), and they are
// joined and cut to length. A 32-byte key is exactly two digests, a 24-byte key two with the last
// 8 bytes dropped, an 8-byte key half of one.
std::vector<std::uint8_t> evpBytesToKey(std::string_view password, std::int64_t keyLen) {
  // Comes before the conversion to size_t, which would turn a negative length into a huge one.
  if (keyLen <= 0) return {};
  const std::span<const std::uint8_t> pw(reinterpret_cast<const std::uint8_t*>(password.data()),
                                         password.size());
  const auto want = static_cast<std::size_t>(keyLen);
  std::vector<std::uint8_t> key;
  // The loop overshoots want by at most 15 bytes, so the vector never reallocates while the key is
  // built.
  key.reserve(want + 16);
  std::array<std::uint8_t, 16> d = md5Of(pw);
  key.insert(key.end(), d.begin(), d.end());
  while (key.size() < want) {
    d = md5Of(d, pw);
    key.insert(key.end(), d.begin(), d.end());
  }
  key.resize(want);
  return key;
}

StreamResult newAESCFBStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                             DecOrEnc doe) {
  return newAESCFB(key, iv, doe);
}

// The direction is ignored, since CTR XORs the same key stream to encrypt and to decrypt.
StreamResult newAESCTRStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, DecOrEnc) {
  auto modes = aesModes(key.size());
  if (!modes) return std::unexpected(modes.error());
  return newEvpStream(modes->ctr, key, iv, true);
}

StreamResult newDESStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, DecOrEnc doe) {
  return newStream(EvpAlgorithm::DesCfb, EvpAlgorithm::DesEcb, key, iv, doe);
}

StreamResult newBlowFishStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               DecOrEnc doe) {
  return newStream(EvpAlgorithm::BfCfb, EvpAlgorithm::BfEcb, key, iv, doe);
}

StreamResult newCast5Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            DecOrEnc doe) {
  return newStream(EvpAlgorithm::Cast5Cfb, EvpAlgorithm::Cast5Ecb, key, iv, doe);
}

// RC4 takes no vector of its own, so the vector is hashed into the key and each one gives a
// different key stream. Its length does not matter to the hash, which lets rc4-md5-6 share this
// function with a 6-byte vector.
StreamResult newRC4MD5Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, DecOrEnc) {
  const std::array<std::uint8_t, 16> rc4Key = md5Of(key, iv);
  return newEvpStream(EvpAlgorithm::Rc4, rc4Key, {}, true);
}

// Not a recursion: *k is a PreparedKey, so the call picks the overload for prepared keys.
StreamResult newChaCha20Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               DecOrEnc doe) {
  Result<PreparedKey> k = prepareChaCha20Key(key);
  if (!k) return std::unexpected(std::move(k.error()));
  return newChaCha20Stream(*k, iv, doe);
}

StreamResult newChaCha20IETFStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                   DecOrEnc) {
  return newChaCha20IETFStreamAt(key, iv, 0);
}

// Shares the key by pointer, so a copy derives and prepares nothing again.
Cipher Cipher::copy() const {
  return Cipher(key_, info_);
}

// The prepared key is null when the method prepares none, when AES-NI is not in use, or when
// preparation failed; the raw key bytes then serve.
StreamResult Cipher::newStream(std::span<const std::uint8_t> iv, DecOrEnc doe) const {
  if (key_->prepared && info_->newPreparedStream) return info_->newPreparedStream(key_->prepared, iv, doe);
  return info_->newStream(key_->bytes, iv, doe);
}

// On success iv holds the vector the peer needs for its initDecrypt. enc_ is assigned last, so a
// failure leaves it as it was, though iv may already have been overwritten.
Result<void> Cipher::initEncrypt(std::span<std::uint8_t> iv) {
  const auto ivLen = info_->ivBytes();
  if (iv.size() != ivLen)
    return std::unexpected(
        Error(fmt::format("initEncrypt: IV buffer of {} bytes, want {}", iv.size(), ivLen)));
  if (Result<void> drawn = randomVector(iv); !drawn) return std::unexpected(std::move(drawn.error()));
  auto stream = newStream(iv, DecOrEnc::Encrypt);
  if (!stream) return std::unexpected(std::move(stream.error()));
  enc_ = std::move(*stream);
  return {};
}

// The length is checked before a constructor sees the vector, and dec_ changes only once the new
// stream exists.
Result<void> Cipher::initDecrypt(std::span<const std::uint8_t> iv) {
  const auto ivLen = info_->ivBytes();
  if (iv.size() != ivLen)
    return std::unexpected(Error(fmt::format("initDecrypt: IV of {} bytes, want {}", iv.size(), ivLen)));
  auto stream = newStream(iv, DecOrEnc::Decrypt);
  if (!stream) return std::unexpected(std::move(stream.error()));
  dec_ = std::move(*stream);
  return {};
}

// Each call continues the key stream where the last one stopped, so data must be passed in the
// order it is sent.
Result<void> Cipher::encrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  if (!enc_) return std::unexpected(Error("encrypt: the encrypting stream is not set"));
  return enc_->xorKeyStream(dst, src);
}

Result<void> Cipher::decrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  if (!dec_) return std::unexpected(Error("decrypt: the decrypting stream is not set"));
  return dec_->xorKeyStream(dst, src);
}

Result<Cipher> newCipher(std::string_view method, std::string_view password) {
  if (password.empty()) return std::unexpected(kErrEmptyPassword);
  const auto& table = cipherMethod();
  const auto it = table.find(std::string(method));
  if (it == table.end())
    return std::unexpected(Error("Unsupported encryption method: " + std::string(method)));
  // A reference into the table, not a copy: the Cipher returned below keeps its address.
  const CipherInfo& info = it->second;
  auto key = std::make_shared<Cipher::Key>();
  key->bytes = evpBytesToKey(password, info.keyLen);
  if (info.prepareKey && info.newPreparedStream) {
    // A key that cannot be prepared stays unprepared: the method's own
    // constructor then reports the same fault for each stream.
    if (Result<PreparedKey> prepared = info.prepareKey(key->bytes)) key->prepared = std::move(*prepared);
  }
  // The key becomes const here, so copies on several threads can read it without a lock.
  return Cipher(std::move(key), &info);
}

// Only this check replaces an empty name with the default; newCipher reports an empty method as
// unsupported.
Result<void> checkCipherMethod(std::string_view method) {
  if (method.empty()) method = kDefaultMethod;
  if (!cipherMethod().contains(std::string(method)))
    return std::unexpected(Error("Unsupported encryption method: " + std::string(method)));
  return {};
}

}  // namespace ostrel
