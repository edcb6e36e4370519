// Cipher methods, key derivation and per-connection cipher state.
//
// A port's Cipher made by newCipher is a template holding the derived key and
// the method; each connection or datagram works on a Copy, which shares the
// key (and what the method prepared from it once, such as an AES key
// schedule) and owns its own encrypting and decrypting streams, which keep
// only their position in the key stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/base/error.h"
#include "ostrel/crypto/key_stream.h"

namespace ostrel {

// A method's entry in the method table. Its lengths are signed 64-bit, as the
// protocol's method table gives them; keyBytes() and ivBytes() are the same
// lengths as sizes, for the code that cuts buffers with them.
struct CipherInfo {
  std::int64_t keyLen;
  std::int64_t ivLen;
  StreamConstructor newStream;
  // Optional, both or neither: newCipher prepares the key once, and the
  // Copies make their streams with newPreparedStream while it is not null.
  KeyPreparer prepareKey = nullptr;
  PreparedStreamConstructor newPreparedStream = nullptr;
  // Whether a lone busy stream's encryption pays for a helper thread
  // (encrypt_ahead.h): every method but the CTR ones, whose encryption is
  // faster than the hand-off of a chunk is worth.
  bool encryptsAhead = true;
  // The same for decryption: every method whose decryption is slower than
  // the relay's copying. Not the CFB ones of AES, whose decryption runs many
  // blocks at once (faster than the copy), nor CTR.
  bool decryptsAhead = true;

  // The table's lengths are small and positive (checked by the table's test).
  std::size_t keyBytes() const { return static_cast<std::size_t>(keyLen); }
  std::size_t ivBytes() const { return static_cast<std::size_t>(ivLen); }
};

// The method table, built once at library initialisation; exact, case-sensitive names.
const std::unordered_map<std::string, CipherInfo>& cipherMethod();

inline constexpr std::string_view kDefaultMethod = "aes-256-cfb";
inline constexpr std::size_t kMaxIvLen = 16;

class Cipher {
 public:
  Cipher(Cipher&&) noexcept = default;
  Cipher& operator=(Cipher&&) noexcept = default;

  // Same key and method, both streams unset.
  Cipher copy() const;

  // Fills iv (exactly info().ivLen bytes) from the secure random source and
  // sets the encrypting stream. On failure enc stays unset.
  [[nodiscard]] Result<void> initEncrypt(std::span<std::uint8_t> iv);
  // Sets the decrypting stream from the peer's vector (info().ivLen bytes).
  [[nodiscard]] Result<void> initDecrypt(std::span<const std::uint8_t> iv);
  // Require the corresponding stream to be set. dst.size() >= src.size().
  [[nodiscard]] Result<void> encrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);
  [[nodiscard]] Result<void> decrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);

  bool hasEnc() const { return enc_ != nullptr; }
  // The encrypting stream (null until initEncrypt), e.g. for a batch of
  // several connections' encryption (xorKeyStreamBatch).
  KeyStream* encStream() const { return enc_.get(); }
  bool hasDec() const { return dec_ != nullptr; }
  // The decrypting stream (null until initDecrypt), e.g. for a helper
  // thread that decrypts a lone stream ahead of its writes.
  KeyStream* decStream() const { return dec_.get(); }
  const CipherInfo& info() const { return *info_; }
  std::span<const std::uint8_t> key() const { return key_->bytes; }
  // What the method prepared from the key; null when it prepares nothing.
  const PreparedKey& preparedKey() const { return key_->prepared; }

 private:
  // The key as all Copies of one template share it.
  struct Key {
    std::vector<std::uint8_t> bytes;
    PreparedKey prepared;
  };
  friend Result<Cipher> newCipher(std::string_view method, std::string_view password);
  Cipher(std::shared_ptr<const Key> key, const CipherInfo* info) : key_(std::move(key)), info_(info) {}
  StreamResult newStream(std::span<const std::uint8_t> iv, DecOrEnc doe) const;

  std::unique_ptr<KeyStream> enc_;
  std::unique_ptr<KeyStream> dec_;
  std::shared_ptr<const Key> key_;
  const CipherInfo* info_;
};

// newCipher's error for an empty password.
inline const Error kErrEmptyPassword("empty key", Errc::EmptyPassword);

// "empty key" for an empty password (checked first), then
// "Unsupported encryption method: <method>" for a name not in the table.
Result<Cipher> newCipher(std::string_view method, std::string_view password);

// Empty means usable. An empty name is replaced by the default first.
Result<void> checkCipherMethod(std::string_view method);

// EVP_BytesToKey with MD5, one iteration, no salt: keyLen bytes of key.
std::vector<std::uint8_t> evpBytesToKey(std::string_view password, std::int64_t keyLen);
std::array<std::uint8_t, 16> md5sum(std::span<const std::uint8_t> data);

// The stream constructors of the method table (newSalsa20Stream, the
// last, is declared with its implementation in salsa20.h).
StreamResult newAESCFBStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                             DecOrEnc doe);
StreamResult newAESCTRStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                             DecOrEnc doe);
StreamResult newDESStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, DecOrEnc doe);
StreamResult newBlowFishStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               DecOrEnc doe);
StreamResult newCast5Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            DecOrEnc doe);
StreamResult newRC4MD5Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                             DecOrEnc doe);
StreamResult newChaCha20Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               DecOrEnc doe);
StreamResult newChaCha20IETFStream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                   DecOrEnc doe);

}  // namespace ostrel
