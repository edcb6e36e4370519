// Outside text in log lines: control bytes, bytes that are not UTF-8 and
// the backslash escaped; everything else kept.
#include "ostrel/base/printable.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct Case {
  std::string in;
  std::string want;
};

class Printable : public ::testing::TestWithParam<Case> {};

TEST_P(Printable, EscapesWhatIsNotPrintableText) {
  EXPECT_EQ(printable(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Printable,
    ::testing::Values(Case{"", ""}, Case{"example.com", "example.com"},
                      Case{"a b~!\"\\x41",
                           "a b~!\"\\\\x41"},  // a backslash doubles, so \x41 cannot be forged
                      Case{"h\xc3\xa9.\xe2\x82\xac\xf0\x9f\x98\x80",
                           "h\xc3\xa9.\xe2\x82\xac\xf0\x9f\x98\x80"},  // valid UTF-8 kept
                      Case{"h\xc3\xa9.\xff\x80", "h\xc3\xa9.\\xff\\x80"},  // stray bytes escaped
                      Case{"\xc3", "\\xc3"}, Case{"\xe2\x82", "\\xe2\\x82"},  // cut sequences
                      Case{"\xc0\xaf", "\\xc0\\xaf"},
                      Case{"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},  // overlong forms
                      Case{"\xed\xa0\x80", "\\xed\\xa0\\x80"},      // a surrogate
                      Case{"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
                      Case{"\xc3\n", "\\xc3\\x0a"},
                      Case{"evil\n2026/01/01 00:00:00 forged", "evil\\x0a2026/01/01 00:00:00 forged"},
                      Case{"\r\t\x1b[2J", "\\x0d\\x09\\x1b[2J"}, Case{"\x7f", "\\x7f"},
                      Case{std::string("a\0b", 3), "a\\x00b"}, Case{"\x01\x1f ", "\\x01\\x1f "}));

// Reads an escaped text back: \\ is a backslash, \xNN a byte.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
    } else if (s.at(i + 1) == '\\') {
      out += '\\';
      ++i;
    } else {
      EXPECT_EQ(s.at(i + 1), 'x') << s;
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    }
  }
  return out;
}

bool validUtf8WithoutControls(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xc2 && b <= 0xdf ? 2
                      : b >= 0xe0 && b <= 0xef ? 3
                      : b >= 0xf0 && b <= 0xf4 ? 4
                                               : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Every byte value in a row: no control byte and no byte from 0x80 up
// survives (none of them forms a sequence with its neighbour), the backslash
// doubles, and the text reads back.
TEST(PrintableAllBytes, EscapesControlsHighBytesAndBackslash) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string out = printable(all);
  EXPECT_EQ(out.size(), 256 + (33 + 128) * 3 + 1);
  EXPECT_TRUE(validUtf8WithoutControls(out));
  EXPECT_EQ(unescape(out), all);
}

// Random bytes, like a wrong key's decrypted name: always valid UTF-8 without
// control bytes, and always read back to the bytes given.
TEST(PrintableRandom, AlwaysValidUtf8AndReversible) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 64, '\0');
    for (char& c : in) c = static_cast<char>(rng() % 256);
    const std::string out = printable(in);
    ASSERT_TRUE(validUtf8WithoutControls(out)) << out;
    ASSERT_EQ(unescape(out), in);
  }
}

}  // namespace
}  // namespace ostrel
