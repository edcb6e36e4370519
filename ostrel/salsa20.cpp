#include "ostrel/salsa20.h"

#include <cstring>
#include <memory>

#include <sodium.h>

#include "ostrel/leakybuf.h"

namespace ostrel {

namespace {
thread_local SalsaWorkArea lastWorkArea = SalsaWorkArea::None;

// Lets libsodium pick its fastest Salsa20 code for this CPU, at library
// initialisation (idempotent and thread-safe).
[[maybe_unused]] const int sodiumReady = sodium_init();
}  // namespace

SalsaWorkArea salsaLastWorkArea() { return lastWorkArea; }

SalsaStreamCipher::SalsaStreamCipher(std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> nonce) {
  std::memcpy(key_.data(), key.data(), key_.size());
  std::memcpy(nonce_.data(), nonce.data(), nonce_.size());
}

SalsaStreamCipher::~SalsaStreamCipher() { sodium_memzero(key_.data(), key_.size()); }

Error SalsaStreamCipher::xorKeyStream(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  if (dst.size() < src.size()) return Error("salsa20: output shorter than input");
  if (src.empty()) return {};

  const auto padLen = static_cast<std::size_t>(counter_ % 64);
  const std::size_t dataSize = src.size() + padLen;

  // The work area starts on the boundary of the block that holds byte
  // counter_, so source byte i meets key stream byte counter_ + i.
  std::uint8_t* work;
  Buffer pooled;
  std::unique_ptr<std::uint8_t[]> fresh;
  if (dst.size() >= dataSize) {
    work = dst.data();
    lastWorkArea = SalsaWorkArea::Destination;
  } else if (dataSize <= kLeakyBufSize) {
    pooled = leakyBuf.get();
    work = pooled.data();
    lastWorkArea = SalsaWorkArea::Pool;
  } else {
    fresh = std::make_unique_for_overwrite<std::uint8_t[]>(dataSize);
    work = fresh.get();
    lastWorkArea = SalsaWorkArea::Fresh;
  }

  // The lead-in bytes work[0, padLen) keep what they held: they are encrypted
  // and thrown away. Source and work area may overlap, hence memmove.
  // (A move onto itself, in place on the block grid, is skipped.)
  if (work + padLen != src.data()) std::memmove(work + padLen, src.data(), src.size());
  crypto_stream_salsa20_xor_ic(work, work, dataSize, nonce_.data(),
                               static_cast<std::uint64_t>(counter_) / 64, key_.data());
  if (work + padLen != dst.data()) std::memmove(dst.data(), work + padLen, src.size());
  counter_ += static_cast<std::int64_t>(src.size());

  if (pooled) leakyBuf.put(std::move(pooled));
  return {};
}

StreamResult newSalsa20Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                              DecOrEnc /*doe: the same XOR serves both directions*/) {
  if (key.size() < 32 || iv.size() < 8)
    return std::unexpected(Error(fmt::format("salsa20: key of {} bytes and IV of {} bytes, want 32 and 8",
                                             key.size(), iv.size())));
  return std::make_unique<SalsaStreamCipher>(key, iv);
}

}  // namespace ostrel
