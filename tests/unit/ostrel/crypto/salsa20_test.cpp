#include "ostrel/crypto/salsa20.h"

#include <algorithm>

#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "ostrel/crypto/cipher.h"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

class Salsa20Test : public ::testing::Test {
 protected:
  // Standard Salsa20/20 over data from stream byte 0, by libsodium directly.
  Bytes reference(const Bytes& data) const {
    Bytes out(data.size());
    crypto_stream_salsa20_xor(out.data(), data.data(), data.size(), nonce_.data(), key_.data());
    return out;
  }
  SalsaStreamCipher fresh() const { return SalsaStreamCipher(key_, nonce_); }

  const Bytes key_ = randomBytes(32, 11);
  const Bytes nonce_ = randomBytes(8, 12);
};

TEST_F(Salsa20Test, AnySplitEqualsOneCallAndStandardSalsa20) {
  const Bytes plain = randomBytes(100, 13);
  const Bytes want = reference(plain);

  SalsaStreamCipher one = fresh();
  Bytes whole(plain.size());
  ASSERT_TRUE(one.xorKeyStream(whole, plain));
  EXPECT_EQ(whole, want);
  EXPECT_EQ(one.counter(), 100);

  SalsaStreamCipher split = fresh();
  Bytes pieces(plain.size());
  std::size_t off = 0;
  for (std::size_t n : {1, 63, 1, 35}) {
    // Output spans exactly as long as the input: no room to spare.
    ASSERT_TRUE(split.xorKeyStream(std::span(pieces).subspan(off, n), std::span(plain).subspan(off, n)));
    off += n;
  }
  EXPECT_EQ(pieces, want);
  EXPECT_EQ(split.counter(), 100);

  // At counter 100 the next call starts 36 bytes into block 1.
  const Bytes more = randomBytes(50, 14);
  Bytes all = plain;
  all.insert(all.end(), more.begin(), more.end());
  Bytes next(more.size());
  ASSERT_TRUE(split.xorKeyStream(next, more));
  const Bytes wantAll = reference(all);
  EXPECT_EQ(Bytes(wantAll.begin() + 100, wantAll.end()), next);

  // An empty call writes nothing and leaves the position alone.
  Bytes untouched{1, 2, 3};
  ASSERT_TRUE(split.xorKeyStream(untouched, std::span<const std::uint8_t>()));
  EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
  EXPECT_EQ(split.counter(), 150);
}

TEST_F(Salsa20Test, DirectionIsIgnored) {
  const Bytes plain = randomBytes(77, 15);
  for (DecOrEnc first : {DecOrEnc::Encrypt, DecOrEnc::Decrypt}) {
    for (DecOrEnc second : {DecOrEnc::Encrypt, DecOrEnc::Decrypt}) {
      auto enc = newSalsa20Stream(key_, nonce_, first);
      auto dec = newSalsa20Stream(key_, nonce_, second);
      ASSERT_TRUE(enc && dec);
      Bytes buf = plain;
      ASSERT_TRUE((*enc)->xorKeyStream(buf, buf));
      ASSERT_TRUE((*dec)->xorKeyStream(buf, buf));
      EXPECT_EQ(buf, plain);
    }
  }
  EXPECT_FALSE(newSalsa20Stream(Bytes(31), nonce_, DecOrEnc::Encrypt));
}

// Output lengths around the pool buffer's size and the block grid, with and
// without spare room behind the output, in place or not: the result is always
// the standard stream and dst past the output is untouched (the adapter keeps
// the rest of its last block itself; the library has no shared pool it could
// borrow scratch space from).
TEST_F(Salsa20Test, EdgeLengthsWorkInDestinationAlone) {
  const Bytes lead = randomBytes(100, 16);  // brings the counter to 100: 36 bytes into a block
  struct Case {
    std::size_t len, room;
    bool inPlace;
  } cases[] = {
      {4072, 4072, false}, {4072, 4072, true}, {4073, 4073, false}, {4073, 4073, true},
      {4073, 4109, false}, {4073, 4109, true}, {10, 45, false},     {10, 46, true},
      {28, 28, false},     {29, 29, true},     {92, 92, false},     {1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "len " << c.len << " room " << c.room << " in place " << c.inPlace);
    const Bytes data = randomBytes(c.len, static_cast<std::uint32_t>(c.len + c.room));
    Bytes all = lead;
    all.insert(all.end(), data.begin(), data.end());
    const Bytes want = reference(all);

    SalsaStreamCipher s = fresh();
    Bytes leadOut(lead.size());
    ASSERT_TRUE(s.xorKeyStream(leadOut, lead));

    Bytes dst(c.room, 0xEE);
    Bytes src = data;
    if (c.inPlace) std::copy(data.begin(), data.end(), dst.begin());
    std::span<const std::uint8_t> in = c.inPlace ? std::span<const std::uint8_t>(dst).first(c.len) : src;
    ASSERT_TRUE(s.xorKeyStream(dst, in));
    EXPECT_TRUE(
        std::equal(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(c.len), want.begin() + 100));
    EXPECT_TRUE(std::all_of(dst.begin() + static_cast<std::ptrdiff_t>(c.len), dst.end(),
                            [](std::uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(s.counter(), static_cast<std::int64_t>(100 + c.len));
  }
}

TEST_F(Salsa20Test, ShortDestinationIsRefused) {
  SalsaStreamCipher s = fresh();
  Bytes src(10), dst(9);
  EXPECT_FALSE(s.xorKeyStream(dst, src));
}

}  // namespace
}  // namespace ostrel
