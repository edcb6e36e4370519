#include "ostrel/crypto/salsa20.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

namespace ostrel {

namespace {
// Lets libsodium pick its fastest Salsa20 code for this CPU, at library
// initialisation (idempotent and thread-safe).
[[maybe_unused]] const int kSodiumReady = sodium_init();

void xorInto(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* key, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ key[i]);
}
}  // namespace

SalsaStreamCipher::SalsaStreamCipher(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  std::memcpy(key_.data(), key.data(), key_.size());
  std::memcpy(nonce_.data(), nonce.data(), nonce_.size());
}

SalsaStreamCipher::~SalsaStreamCipher() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(tail_.data(), tail_.size());
}

// Three steps, each optional: the rest of the current block from tail_, the
// whole blocks straight through libsodium, and the start of a new block whose
// key stream is kept in tail_ for the next call.
Result<void> SalsaStreamCipher::xorKeyStream(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  if (dst.size() < src.size()) return std::unexpected(Error("salsa20: output shorter than input"));
  std::size_t done = 0;
  const std::size_t total = src.size();

  if (const auto pos = static_cast<std::size_t>(counter_ % kBlock); pos != 0 && total > 0) {
    const std::size_t n = std::min(kBlock - pos, total);
    xorInto(dst.data(), src.data(), tail_.data() + pos, n);
    done = n;
  }
  auto block = static_cast<std::uint64_t>(counter_ + static_cast<std::int64_t>(done)) / kBlock;

  if (const std::size_t whole = (total - done) / kBlock * kBlock; whole > 0) {
    crypto_stream_salsa20_xor_ic(dst.data() + done, src.data() + done, whole, nonce_.data(), block,
                                 key_.data());
    done += whole;
    block += whole / kBlock;
  }

  if (const std::size_t rest = total - done; rest > 0) {
    tail_.fill(0);
    crypto_stream_salsa20_xor_ic(tail_.data(), tail_.data(), kBlock, nonce_.data(), block, key_.data());
    xorInto(dst.data() + done, src.data() + done, tail_.data(), rest);
  }
  counter_ += static_cast<std::int64_t>(total);
  return {};
}

StreamResult newSalsa20Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                              DecOrEnc /*doe: the same XOR serves both directions*/) {
  if (key.size() < 32 || iv.size() < 8)
    return std::unexpected(Error(
        fmt::format("salsa20: key of {} bytes and IV of {} bytes, want 32 and 8", key.size(), iv.size())));
  return std::make_unique<SalsaStreamCipher>(key, iv);
}

}  // namespace ostrel
