// Every cipher method on any text, key and vector, split at any points. The
// key stream gives the same bytes however its input is split (in place or
// into a larger buffer, empty pieces included), decrypting what was
// encrypted gives the text back, and a Cipher made from a password does the
// same with its own random vector. For AES-CFB, our AES-NI code gives the
// same bytes as OpenSSL's both ways, for any split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/crypto/aes_cfb.h"
#include "ostrel/crypto/cfb.h"
#include "ostrel/crypto/cipher.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The method table in a fixed order, so an input always picks the same one.
const std::map<std::string, ostrel::CipherInfo>& methods() {
  static const std::map<std::string, ostrel::CipherInfo> m(ostrel::cipherMethod().begin(),
                                                           ostrel::cipherMethod().end());
  return m;
}

// Piece lengths for a text of n bytes: the input's sizes in turn, then the rest.
std::vector<std::size_t> pieces(const std::vector<std::size_t>& sizes, std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; n > 0 && !sizes.empty() && i < 4 * n + 16; ++i) {
    const std::size_t p = std::min(sizes[i % sizes.size()], n);
    out.push_back(p);
    n -= p;
  }
  if (n > 0) out.push_back(n);
  return out;
}

// The stream applied piece by piece. In place when `inPlace`; otherwise each
// piece goes to a destination that offers the whole rest of the buffer as room.
Bytes xorPieces(ostrel::KeyStream& s, const Bytes& in, const std::vector<std::size_t>& cut, bool inPlace) {
  Bytes out = inPlace ? in : Bytes(in.size(), 0xa5);
  std::size_t at = 0;
  for (std::size_t n : cut) {
    std::span<std::uint8_t> dst = std::span(out).subspan(at);
    std::span<const std::uint8_t> src = inPlace ? std::span<const std::uint8_t>(out).subspan(at, n)
                                                : std::span<const std::uint8_t>(in).subspan(at, n);
    auto r = s.xorKeyStream(dst, src);
    FUZZ_CHECK(r.has_value(), "%s", r.error().message().c_str());
    at += n;
  }
  FUZZ_CHECK(at == in.size(), "pieces do not cover the text");
  return out;
}

std::unique_ptr<ostrel::KeyStream> stream(const ostrel::CipherInfo& info, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> iv, ostrel::DecOrEnc doe) {
  auto s = info.newStream(key, iv, doe);
  FUZZ_CHECK(s.has_value(), "%s", s.error().message().c_str());
  return std::move(*s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  auto it = methods().begin();
  std::advance(it, in.byte() % methods().size());
  const auto& [name, info] = *it;

  // newCipher refuses an empty password; an input that ends early gets one.
  const std::string_view pw = in.text(1 + in.byte() % 32);
  const std::string password = pw.empty() ? std::string(1, 'x') : std::string(pw);
  Bytes iv(static_cast<std::size_t>(info.ivLen), 0);
  auto ivIn = in.bytes(iv.size());
  std::copy(ivIn.begin(), ivIn.end(), iv.begin());
  std::vector<std::size_t> sizes(in.byte() % 8);
  for (auto& s : sizes) s = in.u16() % 1500;
  const auto restIn = in.rest();
  const Bytes text(restIn.begin(), restIn.end());

  std::vector<std::size_t> cut = pieces(sizes, text.size());
  std::vector<std::size_t> cutBack(cut.rbegin(), cut.rend());

  auto cipher = ostrel::newCipher(name, password);
  FUZZ_CHECK(cipher.has_value(), "%s: %s", name.c_str(), cipher.error().message().c_str());
  const Bytes key(cipher->key().begin(), cipher->key().end());
  FUZZ_CHECK(key == ostrel::evpBytesToKey(password, info.keyLen), "%s: key", name.c_str());

  // One stream over the whole text is the reference.
  const Bytes whole =
      xorPieces(*stream(info, key, iv, ostrel::DecOrEnc::Encrypt), text, {text.size()}, false);
  const Bytes split = xorPieces(*stream(info, key, iv, ostrel::DecOrEnc::Encrypt), text, cut, true);
  FUZZ_CHECK(split == whole, "%s: output depends on the split", name.c_str());
  const Bytes back = xorPieces(*stream(info, key, iv, ostrel::DecOrEnc::Decrypt), whole, cutBack, false);
  FUZZ_CHECK(back == text, "%s: decrypt of encrypt differs", name.c_str());

  if (name.starts_with("aes-") && name.ends_with("-cfb") && ostrel::aesNiSupported()) {
    auto path = [&](ostrel::DecOrEnc doe, ostrel::AesCFBPath p) {
      auto s = ostrel::newAESCFB(key, iv, doe, p);
      FUZZ_CHECK(s.has_value(), "%s: %s", name.c_str(), s.error().message().c_str());
      return std::move(*s);
    };
    using ostrel::AesCFBPath;
    const Bytes ref = xorPieces(*path(ostrel::DecOrEnc::Encrypt, AesCFBPath::OpenSSL), text, cutBack, false);
    FUZZ_CHECK(ref == whole, "%s: OpenSSL's output depends on the split", name.c_str());
    FUZZ_CHECK(xorPieces(*path(ostrel::DecOrEnc::Encrypt, AesCFBPath::AesNi), text, cut, true) == ref,
               "%s: AES-NI encryption differs from OpenSSL's", name.c_str());
    FUZZ_CHECK(xorPieces(*path(ostrel::DecOrEnc::Encrypt, AesCFBPath::AesNi), text, cutBack, false) == ref,
               "%s: AES-NI encryption differs from OpenSSL's", name.c_str());
    const Bytes plain = xorPieces(*path(ostrel::DecOrEnc::Decrypt, AesCFBPath::OpenSSL), text, cut, false);
    FUZZ_CHECK(xorPieces(*path(ostrel::DecOrEnc::Decrypt, AesCFBPath::AesNi), text, cutBack, true) == plain,
               "%s: AES-NI decryption differs from OpenSSL's", name.c_str());
  }

  // The per-connection Cipher: a random vector from initEncrypt, the peer's
  // copy set from it.
  ostrel::Cipher enc = cipher->copy();
  ostrel::Cipher dec = cipher->copy();
  Bytes ownIv(iv.size());
  FUZZ_CHECK(enc.initEncrypt(ownIv).has_value(), "%s: initEncrypt", name.c_str());
  FUZZ_CHECK(dec.initDecrypt(ownIv).has_value(), "%s: initDecrypt", name.c_str());
  Bytes wire = text;
  std::size_t at = 0;
  for (std::size_t n : cut) {
    auto piece = std::span(wire).subspan(at, n);
    FUZZ_CHECK(enc.encrypt(piece, piece).has_value(), "%s: encrypt", name.c_str());
    at += n;
  }
  at = 0;
  for (std::size_t n : cutBack) {
    auto piece = std::span(wire).subspan(at, n);
    FUZZ_CHECK(dec.decrypt(piece, piece).has_value(), "%s: decrypt", name.c_str());
    at += n;
  }
  FUZZ_CHECK(wire == text, "%s: Cipher round trip differs", name.c_str());
  return 0;
}
