#include "ostrel/base/printable.h"

#include <cstddef>

namespace ostrel {

namespace {

bool isControl(unsigned char b) {
  return b < 0x20 || b == 0x7f;
}

// The length of the valid UTF-8 sequence that starts text[i] with a lead byte
// from 0xc2 up, or 0 when none does (a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF, a cut sequence).
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    if (b == 0xe0) lo = 0xa0;  // no overlong forms
    if (b == 0xed) hi = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    if (b == 0xf0) lo = 0x90;  // no overlong forms
    if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  return len;
}

bool keptAsIs(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (isControl(b) || b == '\\' || b >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string printable(std::string_view text) {
  if (keptAsIs(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\\') {
      out += "\\\\";
      ++i;
    } else if (b >= 0x80) {
      if (const std::size_t len = utf8Length(text, i); len > 0) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
        ++i;
      }
    } else if (isControl(b)) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      ++i;
    } else {
      out += static_cast<char>(b);
      ++i;
    }
  }
  return out;
}

}  // namespace ostrel
