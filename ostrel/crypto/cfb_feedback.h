// The partial blocks of CFB, one routine for every CFB stream here (the
// OpenSSL decrypter, the AES-NI streams and their batch). The state is
// OpenSSL's: a feedback register `reg` of one block and `num`, the bytes of
// the current block done. With num 0, reg is the previous ciphertext block;
// otherwise reg[0, num) holds the current block's ciphertext so far and
// reg[num, block) its key stream still unused. So any split of a stream into
// calls gives the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ostrel {

// How a call's n bytes fall on blocks of `block` bytes with `num` bytes of
// the current block done: `head` bytes finish that block, then `blocks`
// whole blocks, then `tail` bytes begin the next.
struct CfbSplit {
  std::size_t head;
  std::size_t blocks;
  std::size_t tail;
};
constexpr CfbSplit cfbSplit(std::size_t num, std::size_t block, std::size_t n) {
  const std::size_t head = num > 0 ? std::min(n, block - num) : 0;
  const std::size_t blocks = (n - head) / block;
  return {head, blocks, n - head - blocks * block};
}

// Byte-wise CFB within one block (num + n <= block), encrypting or
// decrypting; out may equal in. With num 0, makeKeyStream() first turns reg
// (the previous ciphertext block) into this block's key stream, in place; it
// returns nothing, or a Result<void> whose failure is returned before any
// byte is touched. A completed block leaves num 0 and reg its ciphertext.
template <bool Encrypting, class MakeKeyStream>
auto cfbBytes(std::uint8_t* reg, std::size_t& num, std::size_t block, std::uint8_t* out,
              const std::uint8_t* in, std::size_t n, MakeKeyStream&& makeKeyStream)
    -> decltype(makeKeyStream()) {
  using Made = decltype(makeKeyStream());
  if (num == 0) {
    if constexpr (std::is_void_v<Made>) makeKeyStream();
    else if (Made made = makeKeyStream(); !made) return made;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = Encrypting ? static_cast<std::uint8_t>(in[i] ^ reg[num]) : in[i];
    out[i] = static_cast<std::uint8_t>(in[i] ^ reg[num]);
    reg[num++] = c;
  }
  if (num == block) num = 0;
  if constexpr (!std::is_void_v<Made>) return {};
}

}  // namespace ostrel
