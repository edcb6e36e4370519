/*
 * Builds AES-CFB streams, and CFB decrypters for a block cipher given by its ECB algorithm.
 * newAESCFB chooses between the AES-NI streams and OpenSSL, while a prepared key goes straight to
 * AES-NI. The decrypter finishes the block left open by the last call, decrypts whole blocks a
 * scratch buffer at a time, and keeps a partial block's state for the next call, so calls must
 * come in stream order.
 */
#include "ostrel/crypto/cfb.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/evp.h>

#include "ostrel/crypto/aes_cfb.h"
#include "ostrel/crypto/cfb_feedback.h"

namespace ostrel {

namespace {

// Bytes of ciphertext fed to one ECB call. Large enough to keep the AES-NI
// pipeline full and the per-call cost small, small enough for the stack.
constexpr std::size_t kScratchSize = 4096;
constexpr std::size_t kMaxBlock = 16;

// Goes through memcpy because the pointers need not be aligned. Each word is read before it is
// written, so dst may equal a. For n = 20 the words at 0 and 8 are done first, then bytes 16 to 19
// singly.
void xorInto(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(dst + i, &x, 8);
  }
  for (; i < n; ++i) dst[i] = a[i] ^ b[i];
}

class FastCFBDecrypter final : public KeyStream {
 public:
  FastCFBDecrypter(EvpCtx ecb, std::span<const std::uint8_t> iv) : ecb_(std::move(ecb)), block_(iv.size()) {
    std::memcpy(reg_.data(), iv.data(), block_);
  }

  Result<void> xorKeyStream(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) override {
    if (dst.size() < src.size()) return std::unexpected(Error("cipher: output shorter than input"));
    std::uint8_t* out = dst.data();
    const std::uint8_t* in = src.data();
    std::size_t n = src.size();

    // With 5 of 16 bytes done and n = 50, head is 11, two whole blocks follow and tail is 7.
    const CfbSplit split = cfbSplit(num_, block_, n);
    // Finish the block begun by an earlier call.
    if (split.head > 0) {
      if (Result<void> r = decryptBytes(out, in, split.head); !r) return r;
      out += split.head;
      in += split.head;
      n -= split.head;
    }
    // Whole blocks, a scratch area at a time. Here num_ is 0 and reg_ holds
    // the previous ciphertext block.
    while (n >= block_) {
      // Rounded down to whole blocks: 5000 bytes in 16-byte blocks run as 4096, then 896, and
      // leave 8 for the tail.
      const std::size_t run = std::min(n, kScratchSize) / block_ * block_;
      alignas(16) std::uint8_t scratch[kScratchSize];
      std::memcpy(scratch, reg_.data(), block_);
      std::memcpy(scratch + block_, in, run - block_);
      // A failure returns before this run has changed reg_ or written any output.
      if (Result<void> r = ecbEncrypt(scratch, run); !r) return r;
      // Keep the last ciphertext block before out (maybe == in) overwrites it.
      std::memcpy(reg_.data(), in + run - block_, block_);
      xorInto(out, in, scratch, run);
      out += run;
      in += run;
      n -= run;
    }
    // A partial block: make its key stream and go byte by byte.
    if (split.tail > 0) return decryptBytes(out, in, split.tail);
    return {};
  }

 private:
  // len must be a whole number of blocks: EVP holds back a partial one, so outl would differ from
  // len and the call would count as failed.
  Result<void> ecbEncrypt(std::uint8_t* buf, std::size_t len) {
    int outl = 0;
    if (EVP_EncryptUpdate(ecb_.get(), buf, &outl, buf, static_cast<int>(len)) != 1 ||
        static_cast<std::size_t>(outl) != len)
      return std::unexpected(Error(opensslError("cfb: block encryption")));
    return {};
  }

  // Byte-wise CFB decryption within one block (cfb_feedback.h).
  Result<void> decryptBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    return cfbBytes<false>(reg_.data(), num_, block_, out, in, n,
                           [this] { return ecbEncrypt(reg_.data(), block_); });
  }

  // CFB uses the cipher's encrypting direction for decryption too. ECB chains nothing between
  // calls, so the stream's position lies wholly in reg_ and num_.
  EvpCtx ecb_;
  std::size_t block_;
  std::size_t num_ = 0;  // bytes of the current block already decrypted
  alignas(16) std::array<std::uint8_t, kMaxBlock> reg_{};
};

}  // namespace

StreamResult newFastCFBDecrypter(EvpAlgorithm ecb, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> iv) {
  auto ctx = newEvpContext(ecb, key, {}, true);
  if (!ctx) return std::unexpected(ctx.error());
  const auto block = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(ctx->get()));
  // Must come before the constructor, which takes the IV's length as the block size and copies
  // that many bytes into the 16-byte register unchecked.
  if (block > kMaxBlock || iv.size() != block)
    return std::unexpected(Error(fmt::format("cfb: invalid IV length {}, want {}", iv.size(), block)));
  return std::make_unique<FastCFBDecrypter>(std::move(*ctx), iv);
}

StreamResult newAESCFB(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, DecOrEnc doe,
                       AesCFBPath path) {
  EvpAlgorithm cfb, ecb;
  switch (key.size()) {
    case 16: cfb = EvpAlgorithm::Aes128Cfb, ecb = EvpAlgorithm::Aes128Ecb; break;
    case 24: cfb = EvpAlgorithm::Aes192Cfb, ecb = EvpAlgorithm::Aes192Ecb; break;
    case 32: cfb = EvpAlgorithm::Aes256Cfb, ecb = EvpAlgorithm::Aes256Ecb; break;
    default: return std::unexpected(Error(fmt::format("aes: invalid key size {}", key.size())));
  }
  if (path == AesCFBPath::AesNi || (path == AesCFBPath::Auto && aesNiEnabled())) {
    auto keys = AesKeySchedule::shared(key);
    if (!keys) return std::unexpected(keys.error());
    return doe == DecOrEnc::Encrypt ? newAesNiCFBEncrypter(std::move(*keys), iv)
                                    : newAesNiCFBDecrypter(std::move(*keys), iv);
  }
  if (doe == DecOrEnc::Encrypt) return newEvpStream(cfb, key, iv, true);
  return newFastCFBDecrypter(ecb, key, iv);
}

// An empty PreparedKey is a success: Cipher::newStream sees null and falls back to the method's
// ordinary constructor. The key's length is examined only on the AES-NI path.
Result<PreparedKey> prepareAESCFBKey(std::span<const std::uint8_t> key) {
  if (!aesNiEnabled()) return PreparedKey();
  auto keys = AesKeySchedule::make(key);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return PreparedKey(std::move(*keys));
}

// prepared must be a non-null result of prepareAESCFBKey, since the cast checks nothing. It shares
// ownership of the schedule instead of copying it.
StreamResult newPreparedAESCFBStream(const PreparedKey& prepared, std::span<const std::uint8_t> iv,
                                     DecOrEnc doe) {
  auto keys = std::static_pointer_cast<const AesKeySchedule>(prepared);
  return doe == DecOrEnc::Encrypt ? newAesNiCFBEncrypter(std::move(keys), iv)
                                  : newAesNiCFBDecrypter(std::move(keys), iv);
}

}  // namespace ostrel
