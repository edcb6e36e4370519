// The key-stream interface every cipher method implements.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ostrel/base/error.h"

namespace ostrel {

enum class DecOrEnc : std::int64_t { Decrypt = 0, Encrypt = 1 };

// A key stream: XORs src with the next src.size() bytes of its key stream into
// dst, keeping its position across calls (any split gives the same output).
// dst.size() is the room the caller offers (at least src.size()); only the
// first src.size() bytes are output, the rest may be used as scratch space.
// dst may alias src exactly (in place). An error (e.g. a stream that reached
// the end of its counter space) means the stream cannot go on; the caller
// ends the connection.
class KeyStream {
 public:
  virtual ~KeyStream() = default;
  [[nodiscard]] virtual Result<void> xorKeyStream(std::span<std::uint8_t> dst,
                                                  std::span<const std::uint8_t> src) = 0;
};

using StreamResult = Result<std::unique_ptr<KeyStream>>;
using StreamConstructor = StreamResult (*)(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> iv, DecOrEnc doe);

// What a method prepares once per key and every stream of that key then
// shares, read-only: e.g. the AES key schedule, so that 8,000 connections of
// one port hold one schedule instead of 8,000. Null where the method has
// nothing to prepare (or cannot, e.g. the CPU lacks the instructions).
using PreparedKey = std::shared_ptr<const void>;
// A failure when the key cannot be prepared (a wrong length); a null key when
// the method has nothing to prepare on this machine.
using KeyPreparer = Result<PreparedKey> (*)(std::span<const std::uint8_t> key);
// A stream over a prepared key (never null); the stream keeps a reference to
// it. Output is the same as newStream's for the same key.
using PreparedStreamConstructor = StreamResult (*)(const PreparedKey& prepared,
                                                   std::span<const std::uint8_t> iv, DecOrEnc doe);

}  // namespace ostrel
