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

#include "ostrel/crypto/evp_stream.h"
#include "ostrel/crypto/key_stream.h"

namespace ostrel {

// A CFB decrypting key stream over the block cipher whose ECB algorithm is
// ecb; iv is the first feedback block (its length is the block size, 8 or 16).
// Output is byte-identical to standard CFB decryption for any split of the
// input into calls; dst may equal src. No allocation after construction.
StreamResult newFastCFBDecrypter(EvpAlgorithm ecb, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> iv);

// Which code runs AES-CFB: Auto is AES-NI where aesNiEnabled() (aes_cfb.h),
// else OpenSSL (its CFB encryption, the decrypter above); the other two force
// one (AesNi fails without AES-NI), so that tests and benchmarks run both.
enum class AesCFBPath { Auto, OpenSSL, AesNi };

// aes-128/192/256-cfb by the key's length (16, 24 or 32 bytes); iv is 16 bytes.
StreamResult newAESCFB(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, DecOrEnc doe,
                       AesCFBPath path = AesCFBPath::Auto);

// The method table's key preparation for aes-*-cfb: on the AES-NI path (Auto
// as above) the key schedule, made once per key and shared by every stream
// of that key; null on OpenSSL's path, whose contexts keep their own; a
// failure for a key of no AES length.
Result<PreparedKey> prepareAESCFBKey(std::span<const std::uint8_t> key);
// An AES-NI stream over prepareAESCFBKey's schedule.
StreamResult newPreparedAESCFBStream(const PreparedKey& prepared, std::span<const std::uint8_t> iv,
                                     DecOrEnc doe);

}  // namespace ostrel
