#include "ostrel/salsa20.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "ostrel/leakybuf.h"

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
    crypto_stream_salsa20_xor(out.data(), data.data(), data.size(), nonce.data(), key.data());
    return out;
  }
  SalsaStreamCipher fresh() const { return SalsaStreamCipher(key, nonce); }

  const Bytes key = randomBytes(32, 11);
  const Bytes nonce = randomBytes(8, 12);
};

TEST_F(Salsa20Test, AnySplitEqualsOneCallAndStandardSalsa20) {
  const Bytes plain = randomBytes(100, 13);
  const Bytes want = reference(plain);

  SalsaStreamCipher one = fresh();
  Bytes whole(plain.size());
  ASSERT_FALSE(one.xorKeyStream(whole, plain));
  EXPECT_EQ(whole, want);
  EXPECT_EQ(one.counter(), 100);

  SalsaStreamCipher split = fresh();
  Bytes pieces(plain.size());
  std::size_t off = 0;
  for (std::size_t n : {1, 63, 1, 35}) {
    // Output spans exactly as long as the input: no room to spare.
    ASSERT_FALSE(split.xorKeyStream(std::span(pieces).subspan(off, n), std::span(plain).subspan(off, n)));
    off += n;
  }
  EXPECT_EQ(pieces, want);
  EXPECT_EQ(split.counter(), 100);

  // At counter 100 the next call starts 36 bytes into block 1.
  const Bytes more = randomBytes(50, 14);
  Bytes all = plain;
  all.insert(all.end(), more.begin(), more.end());
  Bytes next(more.size());
  ASSERT_FALSE(split.xorKeyStream(next, more));
  const Bytes wantAll = reference(all);
  EXPECT_EQ(Bytes(wantAll.begin() + 100, wantAll.end()), next);

  // An empty call writes nothing and leaves the position alone.
  Bytes untouched{1, 2, 3};
  ASSERT_FALSE(split.xorKeyStream(untouched, std::span<const std::uint8_t>()));
  EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
  EXPECT_EQ(split.counter(), 150);
}

TEST_F(Salsa20Test, DirectionIsIgnored) {
  const Bytes plain = randomBytes(77, 15);
  for (DecOrEnc first : {Encrypt, Decrypt}) {
    for (DecOrEnc second : {Encrypt, Decrypt}) {
      auto enc = newSalsa20Stream(key, nonce, first);
      auto dec = newSalsa20Stream(key, nonce, second);
      ASSERT_TRUE(enc && dec);
      Bytes buf = plain;
      ASSERT_FALSE((*enc)->xorKeyStream(buf, buf));
      ASSERT_FALSE((*dec)->xorKeyStream(buf, buf));
      EXPECT_EQ(buf, plain);
    }
  }
  EXPECT_FALSE(newSalsa20Stream(Bytes(31), nonce, Encrypt));
}

// The work area is the destination when its room reaches from the start of
// the current block to the end of the output, else a pool buffer for work
// lengths up to 4108, else a new buffer; the output is the same in every case.
TEST_F(Salsa20Test, WorkAreaChoiceAtThePoolEdge) {
  const Bytes lead = randomBytes(100, 16);  // brings the counter to 100: padLen 36
  struct Case {
    std::size_t len, room;
    bool inPlace;
    SalsaWorkArea area;
  } cases[] = {
      {4072, 4072, false, SalsaWorkArea::Pool},         // work 4108: the pool
      {4072, 4072, true, SalsaWorkArea::Pool},
      {4073, 4073, false, SalsaWorkArea::Fresh},        // work 4109: a new buffer
      {4073, 4073, true, SalsaWorkArea::Fresh},
      {4073, 4109, false, SalsaWorkArea::Destination},  // room for the work: dst
      {4073, 4109, true, SalsaWorkArea::Destination},
      {10, 45, false, SalsaWorkArea::Pool},             // one byte short of room
      {10, 46, true, SalsaWorkArea::Destination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "len " << c.len << " room " << c.room << " in place " << c.inPlace);
    while (leakyBuf.idle() > 0) (void)leakyBuf.get();  // start from an empty pool

    const Bytes data = randomBytes(c.len, static_cast<std::uint32_t>(c.len + c.room));
    Bytes all = lead;
    all.insert(all.end(), data.begin(), data.end());
    const Bytes want = reference(all);

    SalsaStreamCipher s = fresh();
    Bytes leadOut(lead.size());
    ASSERT_FALSE(s.xorKeyStream(leadOut, lead));

    Bytes dst(c.room, 0xEE);
    Bytes src = data;
    if (c.inPlace) std::copy(data.begin(), data.end(), dst.begin());
    std::span<const std::uint8_t> in = c.inPlace ? std::span<const std::uint8_t>(dst).first(c.len) : src;
    ASSERT_FALSE(s.xorKeyStream(dst, in));
    EXPECT_EQ(salsaLastWorkArea(), c.area);
    EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(c.len), want.begin() + 100));
    EXPECT_EQ(s.counter(), static_cast<std::int64_t>(100 + c.len));
    // The pool buffer went back; no other path touches the pool.
    EXPECT_EQ(leakyBuf.idle(), c.area == SalsaWorkArea::Pool ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ostrel
