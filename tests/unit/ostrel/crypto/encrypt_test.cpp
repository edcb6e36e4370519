#include "ostrel/crypto/cipher.h"

#include <cstdlib>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostrel/crypto/aes_cfb.h"
#include "ostrel/crypto/cfb.h"
#include "ostrel/crypto/evp_stream.h"
#include "ostrel/crypto/salsa20.h"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

std::unique_ptr<KeyStream> make(StreamResult r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : nullptr;
}

Bytes xorAll(KeyStream& s, const Bytes& in) {
  Bytes out(in.size());
  EXPECT_TRUE(s.xorKeyStream(out, in));
  return out;
}

// Feeds in as calls of the given lengths (repeated), in place.
Bytes xorSplit(KeyStream& s, Bytes data, const std::vector<std::size_t>& lens) {
  std::size_t off = 0;
  for (std::size_t i = 0; off < data.size(); ++i) {
    const std::size_t n = std::min(lens[i % lens.size()], data.size() - off);
    std::span<std::uint8_t> piece(data.data() + off, n);
    EXPECT_TRUE(s.xorKeyStream(piece, piece));
    off += n;
  }
  return data;
}

// --- Published vectors ---------------------------------------------------

// NIST SP 800-38A, F.3.13-F.3.18 (CFB128) and F.5.1-F.5.6 (CTR).
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string kNistKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kNistKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const std::string kNistKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

struct Vector {
  const char* name;
  StreamConstructor ctor;
  std::string key, iv, plain, cipher;
};

std::vector<Vector> blockVectors() {
  const std::string cfbIv = "000102030405060708090a0b0c0d0e0f";
  const std::string ctrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  // DES, Blowfish and CAST5 in CFB-64 have no published vectors of this
  // form; these were made with
  //   openssl enc -provider legacy -provider default -<cipher> -K <key> -iv <iv>
  // over "The quick brown fox jumps over the lazy dog" (43 bytes, so the
  // last block is partial).
  const std::string fox = hex(bytesOf("The quick brown fox jumps over the lazy dog"));
  return {
      {"AES-128-CFB", newAESCFBStream, kNistKey128, cfbIv, kNistPlain,
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {"AES-192-CFB", newAESCFBStream, kNistKey192, cfbIv, kNistPlain,
       "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
       "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
      {"AES-256-CFB", newAESCFBStream, kNistKey256, cfbIv, kNistPlain,
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
       "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
      {"AES-128-CTR", newAESCTRStream, kNistKey128, ctrIv, kNistPlain,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"AES-192-CTR", newAESCTRStream, kNistKey192, ctrIv, kNistPlain,
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"AES-256-CTR", newAESCTRStream, kNistKey256, ctrIv, kNistPlain,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
      {"DES-CFB", newDESStream, "0123456789abcdef", "1234567890abcdef", fox,
       "e90e7049dff2274654818c2d69a6d963f28dceb95f144c8304d4f4916ddbbf95c62b751cf3fd03a52b2681"},
      {"BF-CFB", newBlowFishStream, "0123456789abcdeff0e1d2c3b4a59687", "fedcba9876543210", fox,
       "846c44b6c0666189138fbfbb9125eeb22ed762fc4360800298216262c4024429215324bcb792b0c63108d0"},
      {"CAST5-CFB", newCast5Stream, "0123456712345678234567893456789a", "0102030405060708", fox,
       "7e23cf8d964bfd1f03ad06a0633716ae67bc0806d561f290bc3375cafc212f8fe0f308a0cc59410063b534"},
      // rc4-md5: RC4 keyed with MD5(key || iv); made with openssl dgst -md5
      // and openssl enc -rc4 -K <digest>, for the 16- and 6-byte vectors.
      {"rc4-md5", newRC4MD5Stream, "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       fox, "91f866614e5cd4099f1ad0dac0f1ddbc1c37f3780fad28ef4590b710ba34427e0f00b4d56a7645af34ba48"},
      {"rc4-md5-6", newRC4MD5Stream, "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5", fox,
       "3f824f09619343e4433a133717462a37ca0da808f3dfdd1063f25bf2d2971803418e2f7f2d3c24d447ede9"},
      // ChaCha20 with the 8-byte nonce, as first defined: key stream vectors
      // (zero input) from the TLS ChaCha20-Poly1305 draft.
      {"chacha20 #1", newChaCha20Stream, std::string(64, '0'), "0000000000000000", std::string(128, '0'),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {"chacha20 #2", newChaCha20Stream, std::string(63, '0') + "1", "0000000000000000",
       std::string(128, '0'),
       "4540f05a9f1fb296d7736e7b208e3c96eb4fe1834688d2604f450952ed432d41"
       "bbe2a0b6ea7566d2a5d1e7e20d42af2c53d792b1c43fea817e9ad275ae546963"},
      {"chacha20 #3", newChaCha20Stream, std::string(64, '0'), "0000000000000001", std::string(120, '0'),
       "de9cba7bf3d69ef5e786dc63973f653a0b49e015adbff7134fcb7df137821031"
       "e85a050278a7084527214f73efc7fa5b5277062eb7a0433e445f41e3"},
      {"chacha20 #4", newChaCha20Stream, std::string(64, '0'), "0100000000000000", std::string(128, '0'),
       "ef3fdfd6c61578fbf5cf35bd3dd33b8009631634d21e42ac33960bd138e50d32"
       "111e4caf237ee53ca8ad6426194a88545ddc497a0b466e7d6bbdb0041b2f586b"},
      {"chacha20 #5", newChaCha20Stream, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "0001020304050607", std::string(256, '0'),
       "f798a189f195e66982105ffb640bb7757f579da31602fc93ec01ac56f85ac3c1"
       "34a4547b733b46413042c9440049176905d3be59ea1c53f15916155c2be8241a"
       "38008b9a26bc35941e2444177c8ade6689de95264986d95889fb60e84629c9bd"
       "9a5acb1cc118be563eb9b3a4a472f82e09a7e778492b562ef7130e88dfe031c7"},
      // RFC 7539 2.4.2 starts at block 1: block 0 is spent on 64 zero bytes.
      {"chacha20-ietf RFC 7539 2.4.2", newChaCha20IETFStream,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000000000004a00000000",
       std::string(128, '0') +
           hex(bytesOf("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                       "the future, sunscreen would be it.")),
       "" /* filled below from the RFC's ciphertext */},
  };
}

const std::string kRfc7539Cipher =
    "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
    "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
    "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
    "5af90bbf74a35be6b40b8eedf2785e42874d";

TEST(EncryptVectors, EveryConstructionMatchesItsVectorsBothWaysAndInPlace) {
  for (Vector v : blockVectors()) {
    SCOPED_TRACE(v.name);
    const Bytes key = unhex(v.key), iv = unhex(v.iv), plain = unhex(v.plain);
    Bytes want = unhex(v.cipher);
    if (v.cipher.empty()) {  // the RFC 7539 row: skip the key stream of block 0
      Bytes enc = xorAll(*make(v.ctor(key, iv, DecOrEnc::Encrypt)), plain);
      EXPECT_EQ(hex(std::span(enc).subspan(64)), kRfc7539Cipher);
      continue;
    }
    ASSERT_EQ(want.size(), plain.size());
    EXPECT_EQ(hex(xorAll(*make(v.ctor(key, iv, DecOrEnc::Encrypt)), plain)), v.cipher);
    EXPECT_EQ(hex(xorAll(*make(v.ctor(key, iv, DecOrEnc::Decrypt)), want)), hex(plain));
    EXPECT_EQ(hex(xorSplit(*make(v.ctor(key, iv, DecOrEnc::Encrypt)), plain, {5, 11})), v.cipher);
    EXPECT_EQ(hex(xorSplit(*make(v.ctor(key, iv, DecOrEnc::Decrypt)), want, {3, 16, 9})), hex(plain));
  }
}

TEST(EncryptVectors, ChaCha20IETFBlockFunctionAndStartCounter) {
  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // RFC 7539 2.3.2: the key stream of block 1.
  auto s = make(newChaCha20IETFStreamAt(key, unhex("000000090000004a00000000"), 1));
  EXPECT_EQ(hex(xorAll(*s, Bytes(64))),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  // RFC 7539 2.4.2 again, starting the counter at 1 directly.
  auto t = make(newChaCha20IETFStreamAt(key, unhex("000000000000004a00000000"), 1));
  const Bytes sunscreen = bytesOf(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  EXPECT_EQ(hex(xorAll(*t, sunscreen)), kRfc7539Cipher);
}

TEST(EncryptVectors, Salsa20EcryptVectors) {
  // eSTREAM Salsa20/20 256-bit key vectors: set 1 vector 0 and set 6 vector 0.
  struct {
    std::string key, iv, stream;
  } rows[] = {
      {"80" + std::string(62, '0'), "0000000000000000",
       "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
       "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117"},
      {"0053a6f94c9ff24598eb3e91e4378add3083d6297ccf2275c81b6ec11467ba0d", "0d74db42a91077de",
       "f5fad53f79f9df58c4aea0d0ed9a9601f278112ca7180d565b420a48019670ea"
       "f24ce493a86263f677b46ace1924773d2bb25571e1aa8593758fc382b1280b71"},
  };
  for (const auto& r : rows) {
    auto s = make(newSalsa20Stream(unhex(r.key), unhex(r.iv), DecOrEnc::Encrypt));
    EXPECT_EQ(hex(xorAll(*s, Bytes(64))), r.stream);
  }
}

TEST(EncryptVectors, RC4MatchesRFC6229) {
  struct Row {
    std::string key;
    std::size_t offset;
    std::string stream;
  } rows[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
      {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
      {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const Row& r : rows) {
    auto s = make(newEvpStream(EvpAlgorithm::Rc4, unhex(r.key), {}, true));
    const Bytes ks = xorAll(*s, Bytes(r.offset + 16));
    EXPECT_EQ(hex(std::span(ks).subspan(r.offset)), r.stream) << r.key << " @" << r.offset;
  }
}

TEST(EncryptVectors, MD5MatchesRFC1321) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [msg, digest] : rows) EXPECT_EQ(hex(md5sum(bytesOf(msg))), digest) << msg;
}

// --- Key derivation -------------------------------------------------------

TEST(KeyDerivation, MatchesOpenSSLBytesToKey) {
  // From: openssl enc -P -md md5 -nosalt -k PASSWORD -<cipher> for des-cfb,
  // aes-128-cfb, aes-192-cfb and aes-256-cfb (key lengths 8, 16, 24, 32).
  const struct {
    std::string password;
    std::int64_t keyLen;
    std::string key;
  } rows[] = {
      {"foobar!", 8, "bbc3d52fe5b7b31d"},
      {"foobar!", 16, "bbc3d52fe5b7b31d6063b1de09b98c80"},
      {"foobar!", 24, "bbc3d52fe5b7b31d6063b1de09b98c805303596b18237547"},
      {"foobar!", 32, "bbc3d52fe5b7b31d6063b1de09b98c805303596b18237547f85fa21db11eba62"},
      {"correct horse battery staple", 8, "9cc2ae8a1ba7a93d"},
      {"correct horse battery staple", 16, "9cc2ae8a1ba7a93da39b46fc1019c481"},
      {"correct horse battery staple", 24, "9cc2ae8a1ba7a93da39b46fc1019c481f5eed4f36a1de685"},
      {"correct horse battery staple", 32,
       "9cc2ae8a1ba7a93da39b46fc1019c481f5eed4f36a1de6859cad92c665562831"},
  };
  for (const auto& r : rows) EXPECT_EQ(hex(evpBytesToKey(r.password, r.keyLen)), r.key) << r.keyLen;
  // The 16-byte key is MD5 of the password, unchanged (spaces and all).
  EXPECT_EQ(hex(evpBytesToKey(" x ", 16)), hex(md5sum(bytesOf(" x "))));
}

TEST(KeyDerivation, NewCipherDerivesTheMethodsKeyLength) {
  for (const auto& [name, info] : cipherMethod()) {
    auto c = newCipher(name, "foobar!");
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(hex(c->key()), hex(evpBytesToKey("foobar!", info.keyLen))) << name;
    EXPECT_EQ(&c->info(), &info);
  }
}

// --- Method table and errors ----------------------------------------------

TEST(MethodTable, HasTheFourteenRows) {
  const struct {
    const char* name;
    std::int64_t keyLen, ivLen;
    StreamConstructor ctor;
  } rows[] = {
      {"aes-128-cfb", 16, 16, newAESCFBStream},
      {"aes-192-cfb", 24, 16, newAESCFBStream},
      {"aes-256-cfb", 32, 16, newAESCFBStream},
      {"aes-128-ctr", 16, 16, newAESCTRStream},
      {"aes-192-ctr", 24, 16, newAESCTRStream},
      {"aes-256-ctr", 32, 16, newAESCTRStream},
      {"des-cfb", 8, 8, newDESStream},
      {"bf-cfb", 16, 8, newBlowFishStream},
      {"cast5-cfb", 16, 8, newCast5Stream},
      {"rc4-md5", 16, 16, newRC4MD5Stream},
      {"rc4-md5-6", 16, 6, newRC4MD5Stream},
      {"chacha20", 32, 8, newChaCha20Stream},
      {"chacha20-ietf", 32, 12, newChaCha20IETFStream},
      {"salsa20", 32, 8, newSalsa20Stream},
  };
  EXPECT_EQ(cipherMethod().size(), std::size(rows));
  for (const auto& r : rows) {
    auto it = cipherMethod().find(r.name);
    ASSERT_NE(it, cipherMethod().end()) << r.name;
    EXPECT_EQ(it->second.keyLen, r.keyLen) << r.name;
    EXPECT_EQ(it->second.ivLen, r.ivLen) << r.name;
    EXPECT_EQ(it->second.newStream, r.ctor) << r.name;
  }
}

TEST(MethodTable, ErrorTexts) {
  const struct {
    std::string method, password, newCipherError, checkError;
  } rows[] = {
      {"aes-256-cfb", "", "empty key", ""},
      {"no-such-method", "", "empty key", "Unsupported encryption method: no-such-method"},
      {"", "", "empty key", ""},
      {"", "pw", "Unsupported encryption method: ", ""},
      {"AES-256-CFB", "pw", "Unsupported encryption method: AES-256-CFB",
       "Unsupported encryption method: AES-256-CFB"},
      {" aes-256-cfb", "pw", "Unsupported encryption method:  aes-256-cfb",
       "Unsupported encryption method:  aes-256-cfb"},
      {"aes-256-cfb ", "pw", "Unsupported encryption method: aes-256-cfb ",
       "Unsupported encryption method: aes-256-cfb "},
      {"rc4", "pw", "Unsupported encryption method: rc4", "Unsupported encryption method: rc4"},
      {"salsa20", "pw", "", ""},
      {"chacha20-ietf", "pw", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("method '" + r.method + "' password '" + r.password + "'");
    auto c = newCipher(r.method, r.password);
    EXPECT_EQ(c ? std::string() : c.error().message(), r.newCipherError);
    auto checked = checkCipherMethod(r.method);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), r.checkError);
  }
  EXPECT_EQ(kErrEmptyPassword.message(), "empty key");
}

// --- Cipher state ---------------------------------------------------------

TEST(CipherState, CopiesShareTheKeyAndStartWithoutStreams) {
  auto tmpl = newCipher("aes-256-cfb", "secret");
  ASSERT_TRUE(tmpl);
  EXPECT_EQ(hex(tmpl->key()), hex(newCipher("aes-256-cfb", "secret")->key()));
  Cipher a = tmpl->copy(), b = tmpl->copy();
  Bytes ivA(16), ivB(16);
  ASSERT_TRUE(a.initEncrypt(ivA));
  ASSERT_TRUE(b.initEncrypt(ivB));
  EXPECT_NE(ivA, ivB);
  EXPECT_EQ(a.key().data(), b.key().data());  // shared storage
  ASSERT_TRUE(a.initDecrypt(ivB));
  EXPECT_TRUE(a.hasEnc() && a.hasDec());
  Cipher c = a.copy();
  EXPECT_FALSE(c.hasEnc() || c.hasDec());
  EXPECT_FALSE(tmpl->hasEnc() || tmpl->hasDec());

  Bytes buf(8);
  EXPECT_EQ(c.encrypt(buf, buf).error().message(), "encrypt: the encrypting stream is not set");
  EXPECT_EQ(c.decrypt(buf, buf).error().message(), "decrypt: the decrypting stream is not set");
  Bytes shortIv(15);
  EXPECT_FALSE(c.initEncrypt(shortIv));
  EXPECT_FALSE(c.hasEnc());
  EXPECT_FALSE(c.initDecrypt(shortIv));
  EXPECT_FALSE(c.hasDec());
}

// Vectors are drawn from a per-thread stock of random bytes: none may come
// out twice, across refills of the stock, across threads, nor in a forked
// child that inherited its parent's stock.
TEST(CipherState, NoVectorComesOutTwice) {
  auto tmpl = newCipher("aes-256-cfb", "secret");
  ASSERT_TRUE(tmpl);
  const auto draw = [&tmpl] {
    Cipher c = tmpl->copy();
    Bytes iv(16);
    EXPECT_TRUE(c.initEncrypt(iv));
    return std::string(iv.begin(), iv.end());
  };
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(draw()).second);  // several refills
  std::vector<std::string> other;
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) other.push_back(draw());
  }).join();
  for (const std::string& iv : other) EXPECT_TRUE(seen.insert(iv).second);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string iv = draw();
    const bool sent = ::write(fds[1], iv.data(), iv.size()) == static_cast<ssize_t>(iv.size());
    ::_exit(sent ? 0 : 1);
  }
  std::string fromChild(16, '\0');
  EXPECT_EQ(::read(fds[0], fromChild.data(), fromChild.size()), 16);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(seen.insert(fromChild).second);
  EXPECT_TRUE(seen.insert(draw()).second);  // the parent's next one is not the child's
}

struct MethodRun {
  std::string name;
  Cipher tmpl;
};

// For every method through the Cipher interface: a round trip, and the
// output split into calls of 1, 15, 16 and 17 bytes equal to one call over
// the 49 bytes, in both directions.
TEST(CipherState, EveryMethodRoundTripsAndAnySplitGivesTheSameStream) {
  const Bytes plain = randomBytes(49, 7);
  for (const auto& [name, info] : cipherMethod()) {
    SCOPED_TRACE(name);
    auto tmpl = newCipher(name, "round trip password");
    ASSERT_TRUE(tmpl);
    Cipher sender = tmpl->copy();
    Bytes iv(info.ivBytes());
    ASSERT_TRUE(sender.initEncrypt(iv));

    Bytes whole(plain.size());
    ASSERT_TRUE(sender.encrypt(whole, plain));
    EXPECT_NE(whole, plain);

    Cipher splitSender = tmpl->copy();
    ASSERT_TRUE(splitSender.initDecrypt(iv));  // unused direction, set for symmetry
    auto enc = make(info.newStream(tmpl->key(), iv, DecOrEnc::Encrypt));
    Bytes split = plain;
    std::size_t off = 0;
    for (std::size_t n : {1, 15, 16, 17}) {
      std::span<std::uint8_t> piece(split.data() + off, n);
      ASSERT_TRUE(enc->xorKeyStream(piece, piece));
      off += n;
    }
    EXPECT_EQ(hex(split), hex(whole));

    Cipher receiver = tmpl->copy();
    ASSERT_TRUE(receiver.initDecrypt(iv));
    Bytes back = whole;
    off = 0;
    for (std::size_t n : {17, 16, 15, 1}) {
      std::span<std::uint8_t> piece(back.data() + off, n);
      ASSERT_TRUE(receiver.decrypt(piece, piece));
      off += n;
    }
    EXPECT_EQ(hex(back), hex(plain));

    // Only CFB depends on the direction: elsewhere Encrypt undoes Encrypt.
    const bool cfb = name.ends_with("-cfb");
    auto again = make(info.newStream(tmpl->key(), iv, DecOrEnc::Encrypt));
    EXPECT_EQ(xorAll(*again, whole) == plain, !cfb);
  }
}

// A method that prepares its key once per port (the AES-NI key schedule,
// the ChaCha20 key of the per-thread context) gives every Copy the same
// prepared key, and its streams give the bytes of the unprepared ones, also
// when two streams of one key take turns on one thread in pieces that end
// inside a block (the ChaCha20 streams re-key one shared context per call).
TEST(CipherState, PreparedKeysAreSharedAndGiveTheSameStreams) {
  const Bytes plain = randomBytes(3000, 11);
  const std::vector<std::size_t> lens{1, 63, 64, 65, 7, 1000, 129};
  for (const auto& [name, info] : cipherMethod()) {
    if (!info.prepareKey) continue;
    SCOPED_TRACE(name);
    auto tmpl = newCipher(name, "prepared password");
    ASSERT_TRUE(tmpl);
    Cipher a = tmpl->copy(), b = tmpl->copy();
    EXPECT_EQ(a.preparedKey().get(), tmpl->preparedKey().get());
    EXPECT_EQ(b.preparedKey().get(), tmpl->preparedKey().get());
    // OpenSSL's AES-CFB path keeps its schedule in its own contexts.
    const bool nothingToPrepare = name.ends_with("-cfb") && !aesNiEnabled();
    EXPECT_EQ(tmpl->preparedKey() == nullptr, nothingToPrepare);

    Bytes ivA(info.ivBytes()), ivB(ivA.size());
    ASSERT_TRUE(a.initEncrypt(ivA));
    ASSERT_TRUE(b.initEncrypt(ivB));
    const Bytes wantA = xorAll(*make(info.newStream(tmpl->key(), ivA, DecOrEnc::Encrypt)), plain);
    const Bytes wantB = xorAll(*make(info.newStream(tmpl->key(), ivB, DecOrEnc::Encrypt)), plain);
    Bytes gotA = plain, gotB = plain;
    std::size_t offA = 0, offB = 0;
    for (std::size_t i = 0; offA < plain.size() || offB < plain.size(); ++i) {
      const std::size_t n = lens[i % lens.size()];
      if (offA < plain.size()) {
        std::span<std::uint8_t> piece(gotA.data() + offA, std::min(n, plain.size() - offA));
        ASSERT_TRUE(a.encrypt(piece, piece));
        offA += piece.size();
      }
      if (offB < plain.size()) {
        const std::size_t m = lens[(i + 3) % lens.size()];
        std::span<std::uint8_t> piece(gotB.data() + offB, std::min(m, plain.size() - offB));
        ASSERT_TRUE(b.encrypt(piece, piece));
        offB += piece.size();
      }
    }
    EXPECT_EQ(hex(gotA), hex(wantA));
    EXPECT_EQ(hex(gotB), hex(wantB));

    Cipher back = tmpl->copy();
    ASSERT_TRUE(back.initDecrypt(ivA));
    Bytes round = gotA;
    ASSERT_TRUE(back.decrypt(round, round));
    EXPECT_EQ(hex(round), hex(plain));
  }
}

TEST(CipherState, ShortOutputIsAnErrorNotAnOverrun) {
  for (const auto& [name, info] : cipherMethod()) {
    auto c = newCipher(name, "pw")->copy();
    Bytes iv(info.ivBytes());
    ASSERT_TRUE(c.initEncrypt(iv));
    Bytes src(32), dst(31);
    EXPECT_FALSE(c.encrypt(dst, src)) << name;
  }
}

// --- Fast CFB decryption ----------------------------------------------------

TEST(FastCFB, MatchesOpenSSLDecryptionForRandomLengthsAndSplits) {
  const struct {
    const char* name;
    EvpAlgorithm cfb, ecb;
    std::size_t keyLen, block;
  } algs[] = {
      {"AES-128", EvpAlgorithm::Aes128Cfb, EvpAlgorithm::Aes128Ecb, 16, 16},
      {"AES-192", EvpAlgorithm::Aes192Cfb, EvpAlgorithm::Aes192Ecb, 24, 16},
      {"AES-256", EvpAlgorithm::Aes256Cfb, EvpAlgorithm::Aes256Ecb, 32, 16},
      {"DES", EvpAlgorithm::DesCfb, EvpAlgorithm::DesEcb, 8, 8},
      {"BF", EvpAlgorithm::BfCfb, EvpAlgorithm::BfEcb, 16, 8},
      {"CAST5", EvpAlgorithm::Cast5Cfb, EvpAlgorithm::Cast5Ecb, 16, 8},
  };
  std::mt19937 rng(2024);
  for (const auto& a : algs) {
    SCOPED_TRACE(a.name);
    for (int trial = 0; trial < 40; ++trial) {
      const Bytes key = randomBytes(a.keyLen, rng()), iv = randomBytes(a.block, rng());
      // Lengths around the scratch size (4096) and the pool's 4108 as well.
      const std::size_t len = trial < 4 ? 4096 + 24 * trial : rng() % 20000;
      const Bytes cipher = randomBytes(len, rng());
      const Bytes want = xorAll(*make(newEvpStream(a.cfb, key, iv, false)), cipher);

      auto fast = make(newFastCFBDecrypter(a.ecb, key, iv));
      auto fastCopy = make(newFastCFBDecrypter(a.ecb, key, iv));
      Bytes inPlace = cipher, copied(len);
      std::size_t off = 0;
      while (off < len) {
        const std::size_t cap = (rng() % 4 == 0) ? a.block * 3 : 9000;
        const std::size_t n = std::min<std::size_t>(rng() % (cap + 1), len - off);
        std::span<std::uint8_t> piece(inPlace.data() + off, n);
        ASSERT_TRUE(fast->xorKeyStream(piece, piece));
        ASSERT_TRUE(
            fastCopy->xorKeyStream(std::span(copied).subspan(off, n), std::span(cipher).subspan(off, n)));
        off += n;
      }
      ASSERT_EQ(inPlace, want) << "length " << len;
      ASSERT_EQ(copied, want) << "length " << len;
    }
  }
}

// --- AES-CFB: our AES-NI code and OpenSSL's ---------------------------------

// The paths this machine can run: OpenSSL's always, AES-NI where the CPU has it.
std::vector<AesCFBPath> aesPaths() {
  std::vector<AesCFBPath> p{AesCFBPath::OpenSSL};
  if (aesNiSupported()) p.push_back(AesCFBPath::AesNi);
  return p;
}

const char* pathName(AesCFBPath p) {
  return p == AesCFBPath::AesNi ? "AES-NI" : "OpenSSL";
}

TEST(AesCFB, EveryPathMatchesTheNISTVectors) {
  // SP 800-38A F.3.13-F.3.18: CFB128-AES128/192/256, encrypt and decrypt.
  const struct {
    const char* name;
    std::string key, cipher;
  } vectors[] = {
      {"F.3.13/14 AES-128", kNistKey128,
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {"F.3.15/16 AES-192", kNistKey192,
       "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
       "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
      {"F.3.17/18 AES-256", kNistKey256,
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
       "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
  };
  const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f"), plain = unhex(kNistPlain);
  for (AesCFBPath path : aesPaths()) {
    for (const auto& v : vectors) {
      SCOPED_TRACE(std::string(pathName(path)) + " " + v.name);
      const Bytes key = unhex(v.key), want = unhex(v.cipher);
      auto ctor = [&](DecOrEnc doe) { return make(newAESCFB(key, iv, doe, path)); };
      EXPECT_EQ(hex(xorAll(*ctor(DecOrEnc::Encrypt), plain)), v.cipher);
      EXPECT_EQ(hex(xorAll(*ctor(DecOrEnc::Decrypt), want)), hex(plain));
      // Partial blocks on both sides of every block boundary, and in place.
      EXPECT_EQ(hex(xorSplit(*ctor(DecOrEnc::Encrypt), plain, {1, 15, 17, 7, 24})), v.cipher);
      EXPECT_EQ(hex(xorSplit(*ctor(DecOrEnc::Decrypt), want, {13, 3, 16, 31, 1})), hex(plain));
    }
  }
}

TEST(AesCFB, AesNiIsByteIdenticalToOpenSSLForRandomLengthsAndSplits) {
  if (!aesNiSupported()) GTEST_SKIP() << "this CPU has no AES-NI";
  std::mt19937 rng(77);
  for (std::size_t keyLen : {16, 24, 32}) {
    for (int trial = 0; trial < 30; ++trial) {
      SCOPED_TRACE(testing::Message() << "key " << keyLen << " trial " << trial);
      const Bytes key = randomBytes(keyLen, rng()), iv = randomBytes(16, rng());
      const std::size_t len = trial < 3 ? 32768 + 16 * trial + trial : rng() % 40000;
      const Bytes text = randomBytes(len, rng());
      for (DecOrEnc doe : {DecOrEnc::Encrypt, DecOrEnc::Decrypt}) {
        const Bytes want = xorAll(*make(newAESCFB(key, iv, doe, AesCFBPath::OpenSSL)), text);
        auto inPlace = make(newAESCFB(key, iv, doe, AesCFBPath::AesNi));
        auto copying = make(newAESCFB(key, iv, doe, AesCFBPath::AesNi));
        Bytes a = text, b(len);
        for (std::size_t off = 0; off < len;) {
          const std::size_t cap = rng() % 3 == 0 ? 40 : 9000;
          const std::size_t n = std::min<std::size_t>(rng() % (cap + 1), len - off);
          std::span<std::uint8_t> piece(a.data() + off, n);
          ASSERT_TRUE(inPlace->xorKeyStream(piece, piece));
          ASSERT_TRUE(copying->xorKeyStream(std::span(b).subspan(off), std::span(text).subspan(off, n)));
          off += n;
        }
        ASSERT_EQ(a, want) << (doe == DecOrEnc::Encrypt ? "encrypt" : "decrypt") << " in place, length "
                           << len;
        ASSERT_EQ(b, want) << (doe == DecOrEnc::Encrypt ? "encrypt" : "decrypt") << " copying, length "
                           << len;
      }
    }
  }
}

TEST(AesCFB, OneScheduleServesManyStreamsAndBadInputIsAnError) {
  if (!aesNiSupported()) GTEST_SKIP() << "this CPU has no AES-NI";
  const Bytes key = randomBytes(32, 5), iv1 = randomBytes(16, 6), iv2 = randomBytes(16, 7);
  auto keys = AesKeySchedule::make(key);
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)->rounds(), 14);
  const Bytes text = randomBytes(1000, 8);
  auto a = make(newAesNiCFBEncrypter(*keys, iv1));
  auto b = make(newAesNiCFBEncrypter(*keys, iv2));
  EXPECT_EQ(xorAll(*a, text),
            xorAll(*make(newAESCFB(key, iv1, DecOrEnc::Encrypt, AesCFBPath::OpenSSL)), text));
  EXPECT_EQ(xorAll(*b, text),
            xorAll(*make(newAESCFB(key, iv2, DecOrEnc::Encrypt, AesCFBPath::OpenSSL)), text));
  EXPECT_EQ(keys->use_count(), 3);
  // Streams of one key on one thread share one schedule while one is alive;
  // another key or length gets its own.
  {
    auto s1 = AesKeySchedule::shared(key), s2 = AesKeySchedule::shared(key);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->get(), s2->get());
    EXPECT_NE(AesKeySchedule::shared(std::span(key).first(16))->get(), s1->get());
    Bytes other = key;
    other[31] ^= 1;
    auto s3 = AesKeySchedule::shared(other);
    EXPECT_NE(s3->get(), s1->get());
    EXPECT_EQ(xorAll(*make(newAesNiCFBEncrypter(*s3, iv1)), text),
              xorAll(*make(newAESCFB(other, iv1, DecOrEnc::Encrypt, AesCFBPath::OpenSSL)), text));
  }

  EXPECT_FALSE(AesKeySchedule::make(Bytes(20)));
  EXPECT_FALSE(newAesNiCFBEncrypter(*keys, Bytes(8)));
  EXPECT_FALSE(newAesNiCFBDecrypter(nullptr, iv1));
  Bytes shortOut(3);
  EXPECT_FALSE(a->xorKeyStream(shortOut, Bytes(4)));
  EXPECT_FALSE(newAESCFB(Bytes(20), iv1, DecOrEnc::Encrypt));
}

TEST(AesCFB, BatchGivesEveryStreamTheBytesOfItsOwnSingleStreamPath) {
  // Streams of all three key sizes, several keys, one stream that is not
  // AES-NI CFB, and a stream with two jobs in one batch; jobs of different
  // lengths with partial blocks on both ends, more streams than lanes, over
  // rounds of batches. Every output is compared with the same stream's
  // bytes through xorKeyStream alone (OpenSSL's path as the reference).
  std::mt19937 rng(99);
  struct Stream {
    std::unique_ptr<KeyStream> batched, alone;
    Bytes sent, want;
  };
  std::vector<Stream> streams;
  const std::size_t keyLens[] = {16, 24, 32};
  for (int i = 0; i < 13; ++i) {
    const Bytes key = randomBytes(keyLens[i % 3], i < 6 ? 1 : rng()), iv = randomBytes(16, rng());
    const bool ours = aesNiSupported() && i != 5;
    streams.push_back(
        {make(newAESCFB(key, iv, DecOrEnc::Encrypt, ours ? AesCFBPath::AesNi : AesCFBPath::OpenSSL)),
         make(newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::OpenSSL)),
         {},
         {}});
  }
  const Bytes ckey = randomBytes(32, 3), civ = randomBytes(12, 4);
  streams.push_back({make(newChaCha20IETFStream(ckey, civ, DecOrEnc::Encrypt)),
                     make(newChaCha20IETFStream(ckey, civ, DecOrEnc::Encrypt)),
                     {},
                     {}});
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(testing::Message() << "batch " << round);
    std::vector<Bytes> texts;
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (rng() % 5 == 0) continue;  // not every stream has bytes every turn
      const std::size_t n = rng() % 4 == 0 ? rng() % 40 : rng() % 33000;
      texts.push_back(randomBytes(n, rng()));
      owner.push_back(i);
      if (i == 2 || rng() % 7 == 0) {  // a second job of the same stream
        texts.push_back(randomBytes(rng() % 100, rng()));
        owner.push_back(i);
      }
    }
    std::vector<KeyStreamJob> jobs;
    for (std::size_t j = 0; j < texts.size(); ++j) {
      Stream& s = streams[owner[j]];
      s.want.insert(s.want.end(), texts[j].begin(), texts[j].end());
      jobs.push_back({s.batched.get(), texts[j], {}});
    }
    xorKeyStreamBatch(jobs);
    for (std::size_t j = 0; j < texts.size(); ++j) {
      ASSERT_TRUE(jobs[j].result) << jobs[j].result.error().message();
      Stream& s = streams[owner[j]];
      s.sent.insert(s.sent.end(), texts[j].begin(), texts[j].end());
    }
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "stream " << i);
    Stream& s = streams[i];
    ASSERT_GT(s.want.size(), 0u);
    EXPECT_EQ(s.sent, xorAll(*s.alone, s.want));
  }
}

// Jobs added while others run, as the pumps of a thread add their next
// chunks: a job that ends is followed, often, by the next one of its stream
// or of another, sometimes while the stream still has one in a lane. Every
// stream's bytes, in the order its jobs were added, must be its own stream's
// (OpenSSL's path as the reference).
TEST(AesCFB, JobsAddedWhileABatchRunsGetTheBytesOfTheirOwnStreams) {
  std::mt19937 rng(4242);
  struct Stream {
    std::unique_ptr<KeyStream> batched, alone;
    std::vector<std::size_t> jobs;  // indexes into `texts`, in the order added
  };
  std::vector<Stream> streams;
  const std::size_t keyLens[] = {16, 24, 32};
  for (int i = 0; i < 11; ++i) {
    const Bytes key = randomBytes(keyLens[i % 3], rng()), iv = randomBytes(16, rng());
    const AesCFBPath path = aesNiSupported() ? AesCFBPath::AesNi : AesCFBPath::OpenSSL;
    streams.push_back({make(newAESCFB(key, iv, DecOrEnc::Encrypt, path)),
                       make(newAESCFB(key, iv, DecOrEnc::Encrypt, AesCFBPath::OpenSSL)),
                       {}});
  }
  const Bytes ckey = randomBytes(32, 5), civ = randomBytes(12, 6);
  streams.push_back({make(newChaCha20IETFStream(ckey, civ, DecOrEnc::Encrypt)),
                     make(newChaCha20IETFStream(ckey, civ, DecOrEnc::Encrypt)),
                     {}});
  std::deque<Bytes> plain, texts;  // stable addresses while jobs run
  std::deque<KeyStreamJob> jobs;
  std::vector<std::size_t> ownerOf;
  KeyStreamBatch batch;
  const auto add = [&](std::size_t owner) {
    const std::size_t n = rng() % 4 == 0 ? rng() % 40 : rng() % 33000;
    plain.push_back(randomBytes(n, rng()));
    texts.push_back(plain.back());
    jobs.push_back({streams[owner].batched.get(), texts.back(), {}});
    ownerOf.push_back(owner);
    streams[owner].jobs.push_back(jobs.size() - 1);
    batch.add(jobs.back(), reinterpret_cast<void*>(jobs.size() - 1));
  };
  for (std::size_t i = 0; i < streams.size(); ++i) add(i);
  std::vector<void*> ended;
  std::size_t endings = 0;
  while (!batch.empty()) {
    ended.clear();
    batch.runUntilSomeEnd(ended);
    ASSERT_FALSE(ended.empty());
    for (void* tag : ended) {
      const auto j = reinterpret_cast<std::size_t>(tag);
      ASSERT_TRUE(jobs[j].result) << jobs[j].result.error().message();
      if (++endings > 400) continue;
      if (rng() % 4 != 0) add(ownerOf[j]);                     // the stream's next chunk
      if (rng() % 6 == 0) add(rng() % streams.size());         // another's, maybe one still running
    }
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "stream " << i);
    Bytes want, sent;
    for (std::size_t j : streams[i].jobs) {
      want.insert(want.end(), plain[j].begin(), plain[j].end());
      sent.insert(sent.end(), texts[j].begin(), texts[j].end());
    }
    EXPECT_EQ(sent, xorAll(*streams[i].alone, want));
  }
}

// --- Counter limits ---------------------------------------------------------

TEST(CounterLimits, ChaCha20IETFRefusesToPassTheLastBlock) {
  const Bytes key = randomBytes(32, 1), nonce = randomBytes(12, 2);
  auto s = make(newChaCha20IETFStreamAt(key, nonce, 0xfffffffe));
  // The last two blocks are standard ChaCha20 (libsodium as the reference).
  Bytes want(128);
  crypto_stream_chacha20_ietf_xor_ic(want.data(), Bytes(128).data(), 128, nonce.data(), 0xfffffffe,
                                     key.data());
  Bytes got(128);
  ASSERT_TRUE(s->xorKeyStream(std::span(got).first(100), Bytes(100)));
  ASSERT_TRUE(s->xorKeyStream(std::span(got).subspan(100), Bytes(28)));
  EXPECT_EQ(hex(got), hex(want));
  // One byte more would wrap the 32-bit counter: an error and no output.
  Bytes one{0x5a};
  Result<void> e = s->xorKeyStream(one, one);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "chacha20-ietf: the 32-bit block counter is exhausted (256 GiB per direction)");
  EXPECT_EQ(one[0], 0x5a);
  EXPECT_FALSE(s->xorKeyStream(one, one));  // and it stays ended
  // A call that would straddle the limit is refused as a whole.
  auto t = make(newChaCha20IETFStreamAt(key, nonce, 0xffffffff));
  Bytes over(65, 0x11);
  EXPECT_FALSE(t->xorKeyStream(over, over));
  EXPECT_EQ(over, Bytes(65, 0x11));
  EXPECT_TRUE(t->xorKeyStream(std::span(over).first(64), std::span(over).first(64)));
}

TEST(CounterLimits, ChaCha20EightByteNonceCarriesIntoA64BitCounter) {
  // Words 12-13 are one 64-bit counter: block 2^32 - 1 is followed by 2^32.
  const Bytes key = randomBytes(32, 3), nonce = randomBytes(8, 4);
  Bytes state(16, 0);
  for (int i = 0; i < 4; ++i) state[i] = 0xff;
  std::copy(nonce.begin(), nonce.end(), state.begin() + 8);
  auto s = make(newEvpStream(EvpAlgorithm::Chacha20, key, state, true));
  Bytes want(192);
  crypto_stream_chacha20_xor_ic(want.data(), Bytes(192).data(), 192, nonce.data(), 0xffffffffULL, key.data());
  EXPECT_EQ(hex(xorSplit(*s, Bytes(192), {70, 58})), hex(want));
}

// The streams of a thread share one ChaCha20 context, kept as it is while
// one stream calls again and again: each stream must still get its own key
// stream, also one made where a finished stream was.
TEST(CounterLimits, ChaCha20StreamsOfOneThreadKeepTheirOwnPositions) {
  const Bytes key = randomBytes(32, 5);
  const Bytes nonceA = randomBytes(12, 6), nonceB = randomBytes(12, 7);
  const auto reference = [&](const Bytes& nonce, std::size_t n) {
    Bytes out(n);
    crypto_stream_chacha20_ietf_xor_ic(out.data(), Bytes(n).data(), n, nonce.data(), 0, key.data());
    return out;
  };
  auto a = make(newChaCha20IETFStreamAt(key, nonceA, 0));
  auto b = make(newChaCha20IETFStreamAt(key, nonceB, 0));
  // A runs alone for a while (partial blocks included), then B, then A again.
  EXPECT_EQ(hex(xorSplit(*a, Bytes(300), {1, 64, 100, 35})), hex(reference(nonceA, 300)));
  EXPECT_EQ(hex(xorSplit(*b, Bytes(70), {70})), hex(reference(nonceB, 70)));
  const Bytes aWhole = reference(nonceA, 600);
  EXPECT_EQ(hex(xorSplit(*a, Bytes(100), {30})), hex(Bytes(aWhole.begin() + 300, aWhole.begin() + 400)));
  // A stream that ran on another thread meanwhile goes on where it is.
  std::thread([&] {
    EXPECT_EQ(hex(xorSplit(*a, Bytes(100), {100})), hex(Bytes(aWhole.begin() + 400, aWhole.begin() + 500)));
  }).join();
  EXPECT_EQ(hex(xorSplit(*a, Bytes(100), {100})), hex(Bytes(aWhole.begin() + 500, aWhole.end())));
  // A stream made where A was (perhaps at its address) starts at its own beginning.
  a.reset();
  auto c = make(newChaCha20IETFStreamAt(key, nonceA, 0));
  EXPECT_EQ(hex(xorSplit(*c, Bytes(64), {64})), hex(reference(nonceA, 64)));
}

// --- A libcrypto without the legacy provider --------------------------------

// Run in a child started with no legacy module to find.
[[noreturn]] void checkMethodsWithoutLegacyProvider() {
  const Bytes key16(16, 1), iv8(8, 2), iv16(16, 3), key32(32, 4), iv12(12, 5);
  auto des = newDESStream(Bytes(8, 1), iv8, DecOrEnc::Encrypt);
  auto bf = newBlowFishStream(key16, iv8, DecOrEnc::Decrypt);
  auto cast = newCast5Stream(key16, iv8, DecOrEnc::Encrypt);
  auto rc4 = newRC4MD5Stream(key16, iv16, DecOrEnc::Encrypt);
  const bool legacyFail = !des && !bf && !cast && !rc4;
  const bool othersWork = newAESCFBStream(key16, iv16, DecOrEnc::Decrypt) &&
                          newAESCTRStream(key16, iv16, DecOrEnc::Encrypt) &&
                          newChaCha20IETFStream(key32, iv12, DecOrEnc::Encrypt) &&
                          newSalsa20Stream(key32, iv8, DecOrEnc::Encrypt) && newCipher("des-cfb", "pw");
  if (!des) std::fprintf(stderr, "%s\n", des.error().message().c_str());
  std::exit(legacyFail && othersWork ? 0 : 1);  // NOLINT(concurrency-mt-unsafe): the child's one thread
}

TEST(LegacyProviderDeathTest, MissingProviderFailsOnlyTheLegacyMethods) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh, with the variable
  // NOLINTNEXTLINE(concurrency-mt-unsafe): before the child, on the test's one thread
  ::setenv("OPENSSL_MODULES", "/nonexistent/ossl-modules", 1);
  EXPECT_EXIT(checkMethodsWithoutLegacyProvider(), ::testing::ExitedWithCode(0),
              "DES-CFB is unavailable: cannot load the OpenSSL legacy provider");
  ::unsetenv("OPENSSL_MODULES");  // NOLINT(concurrency-mt-unsafe): as setenv above
}

}  // namespace
}  // namespace ostrel
