/*
 * Escapes control bytes as hex, copying text without any unchanged.
 */
#include "ostrel/printable.h"

#include <algorithm>

namespace ostrel {

namespace {

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and pass as control bytes.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

}  // namespace

std::string printable(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), isControl)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (!isControl(c)) {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    // High digit first: a newline, 0x0a, gives 0 then a.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace ostrel
