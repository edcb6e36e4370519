// Outside text in log lines: control bytes escaped, everything else kept.
#include "ostrel/printable.h"

#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct Case {
  std::string in;
  std::string want;
};

class Printable : public ::testing::TestWithParam<Case> {};

TEST_P(Printable, EscapesControlBytesOnly) { EXPECT_EQ(printable(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Printable,
    ::testing::Values(
        Case{"", ""}, Case{"example.com", "example.com"},
        Case{"a b~!\"\\x41", "a b~!\"\\x41"},            // printable ASCII, backslash kept
        Case{"h\xc3\xa9.\xff\x80", "h\xc3\xa9.\xff\x80"},  // bytes from 0x80 up kept
        Case{"evil\n2026/01/01 00:00:00 forged", "evil\\x0a2026/01/01 00:00:00 forged"},
        Case{"\r\t\x1b[2J", "\\x0d\\x09\\x1b[2J"}, Case{"\x7f", "\\x7f"},
        Case{std::string("a\0b", 3), "a\\x00b"}, Case{"\x01\x1f ", "\\x01\\x1f "}));

// Every byte value: the 33 control bytes become four characters each, no
// other byte changes.
TEST(PrintableAllBytes, OnlyTheControlsChange) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string out = printable(all);
  EXPECT_EQ(out.size(), 256 + 33 * 3);
  for (char c : out) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
}

}  // namespace
}  // namespace ostrel
