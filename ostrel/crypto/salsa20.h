// The Salsa20/20 key stream. The primitive (libsodium) XORs runs that start on
// a 64-byte block boundary; this adapter counts the bytes it has processed and
// keeps the unused rest of the last block's key stream, so that calls of any
// length form one continuous stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ostrel/crypto/key_stream.h"

namespace ostrel {

class SalsaStreamCipher final : public KeyStream {
 public:
  // key: its first 32 bytes; nonce: its first 8 bytes (the caller checks sizes).
  SalsaStreamCipher(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce);
  ~SalsaStreamCipher() override;

  // Works in dst alone (in place or not) and allocates nothing. Fails only
  // when dst is shorter than src.
  Result<void> xorKeyStream(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) override;

  std::int64_t counter() const { return counter_; }  // bytes processed so far

 private:
  static constexpr std::size_t kBlock = 64;

  std::array<std::uint8_t, 8> nonce_;
  std::array<std::uint8_t, 32> key_;
  // The key stream of the block that holds byte counter_, valid while
  // counter_ is not on a block boundary.
  std::array<std::uint8_t, kBlock> tail_{};
  std::int64_t counter_ = 0;
};

// The method table's constructor for "salsa20": key and nonce of at least 32
// and 8 bytes; the same stream serves both directions.
StreamResult newSalsa20Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                              DecOrEnc doe);

}  // namespace ostrel
