// OpenSSL EVP plumbing of the cipher layer: the algorithms fetched once per
// process, cipher contexts, and the key stream that runs one context.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "ostrel/base/error.h"
#include "ostrel/crypto/key_stream.h"

namespace ostrel {

// Every OpenSSL algorithm the method table uses.
enum class EvpAlgorithm : int {
  Aes128Cfb,
  Aes192Cfb,
  Aes256Cfb,
  Aes128Ctr,
  Aes192Ctr,
  Aes256Ctr,
  Aes128Ecb,
  Aes192Ecb,
  Aes256Ecb,
  DesCfb,
  DesEcb,
  BfCfb,
  BfEcb,
  Cast5Cfb,
  Cast5Ecb,
  Rc4,
  Chacha20,
  Count
};

// The algorithm, fetched once (thread-safe, first use loads the "legacy" and
// "default" providers) and kept for the process. When the fetch failed, e.g.
// because the legacy provider is missing for DES, Blowfish, CAST5 or RC4, the
// error says so; the other algorithms are unaffected.
Result<const EVP_CIPHER*> evpCipher(EvpAlgorithm alg);

// MD5, fetched once. Never null: a libcrypto without MD5 stops the process at
// first use with a message, since no key could be derived at all.
const EVP_MD* evpMd5();

// "what: <first queued OpenSSL error>"; clears the thread's error queue.
std::string opensslError(std::string_view what);

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};
using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree>;

// A context for alg keyed with exactly key and iv (padding off). A key of the
// wrong length is an error unless the algorithm takes variable-length keys.
Result<EvpCtx> newEvpContext(EvpAlgorithm alg, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> iv, bool encrypt);

// A key stream over one context: each call is one EVP_CipherUpdate (in
// pieces below INT_MAX), which keeps the position of CFB, CTR, RC4 and
// ChaCha20 across calls and works in place.
StreamResult newEvpStream(EvpAlgorithm alg, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> iv, bool encrypt);

// ChaCha20 streams keep no OpenSSL context of their own: one context per
// thread serves every stream on it, re-keyed per call; a stream holds the
// prepared key (shared by all streams of the key), its nonce and position.
// prepareChaCha20Key: a failure unless the key has 32 bytes.
Result<PreparedKey> prepareChaCha20Key(std::span<const std::uint8_t> key);
// "chacha20" (8-byte nonce, 64-bit block counter) and "chacha20-ietf"
// (12-byte nonce, 32-bit block counter) over a prepared key.
StreamResult newChaCha20Stream(const PreparedKey& key, std::span<const std::uint8_t> iv, DecOrEnc doe);
StreamResult newChaCha20IETFStream(const PreparedKey& key, std::span<const std::uint8_t> iv, DecOrEnc doe);

// "chacha20-ietf" (32-byte key, 12-byte nonce) whose block counter starts at
// startBlock; newChaCha20IETFStream is this with 0. Exposed so the end of the
// counter space can be tested.
StreamResult newChaCha20IETFStreamAt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                     std::uint32_t startBlock);

}  // namespace ostrel
