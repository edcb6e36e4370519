// Full-block CFB decryption that runs whole blocks in parallel.
//
// CFB encryption is serial (each key stream block is the block cipher applied
// to the previous ciphertext block), but in decryption all those ciphertext
// blocks are already known. So a run of whole blocks is decrypted with one ECB
// encryption of the ciphertext shifted by one block, which OpenSSL pipelines
// (several AES-NI blocks in flight), followed by an XOR.
#pragma once

#include <cstdint>
#include <span>

#include "ostrel/encrypt.h"
#include "ostrel/evp_stream.h"

namespace ostrel {

// A CFB decrypting key stream over the block cipher whose ECB algorithm is
// ecb; iv is the first feedback block (its length is the block size, 8 or 16).
// Output is byte-identical to standard CFB decryption for any split of the
// input into calls; dst may equal src. No allocation after construction.
StreamResult newFastCFBDecrypter(EvpAlgorithm ecb, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> iv);

}  // namespace ostrel
