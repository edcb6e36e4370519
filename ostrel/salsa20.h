// The Salsa20/20 key stream. The primitive (libsodium) XORs runs that start on
// a 64-byte block boundary; this adapter counts the bytes it has processed and
// lines each call up with the block grid, so that calls of any length form one
// continuous stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ostrel/encrypt.h"

namespace ostrel {

class SalsaStreamCipher final : public KeyStream {
 public:
  // key: its first 32 bytes; nonce: its first 8 bytes (the caller checks sizes).
  SalsaStreamCipher(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce);
  ~SalsaStreamCipher() override;

  // dst.size() is the room offered: when it holds the bytes from the start of
  // the current block up to the end of the output, the work is done in dst and
  // up to 63 bytes past the output are left as scratch. Otherwise a pool buffer
  // (work up to kLeakyBufSize bytes) or a new buffer serves. Never fails when
  // dst.size() >= src.size().
  Error xorKeyStream(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) override;

  std::int64_t counter() const { return counter_; }  // bytes processed so far

 private:
  std::array<std::uint8_t, 8> nonce_;
  std::array<std::uint8_t, 32> key_;
  std::int64_t counter_ = 0;
};

// Which work area the last non-empty xorKeyStream on this thread used; a test
// hook for the choice between the destination, the pool and a new buffer.
enum class SalsaWorkArea { None, Destination, Pool, Fresh };
SalsaWorkArea salsaLastWorkArea();

}  // namespace ostrel
