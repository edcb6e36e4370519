#include "ostrel/config/flags.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

ostrel::Error parseError() {
  return ostrel::Error("parse error", std::make_error_code(std::errc::invalid_argument));
}
ostrel::Error rangeError() {
  return ostrel::Error("value out of range", std::make_error_code(std::errc::result_out_of_range));
}

namespace {

char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores may only stand between two digits; the base prefix counts as a
// digit here, so "0x_ff" is accepted as well as "1_000".
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number with an optional base prefix. Errors
// are reported in scan order: the first bad digit or the first overflow.
ostrel::Result<std::uint64_t> parseMagnitude(std::string_view s0) {
  if (s0.empty()) return std::unexpected(parseError());
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;  // a bare leading 0 means octal
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(parseError());
    }
    if (d >= base) return std::unexpected(parseError());
    if (n >= cutoff) return std::unexpected(rangeError());
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) return std::unexpected(rangeError());
    n = n1;
  }
  if (underscores && !underscoresOk(s0)) return std::unexpected(parseError());
  return n;
}

// One UTF-8 sequence at the front of s: its code point and length, or
// length 0 when the bytes are not valid UTF-8.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || s.size() < len) return {0, 0};
  char32_t r = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

// Non-ASCII characters shown as they are: all but the C1 controls and the
// invisible formatting characters, which would hide what was typed.
bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F))
    return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  return true;
}

}  // namespace

ostrel::Result<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::unexpected(parseError());
  bool neg = false;
  std::string_view mag = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    mag.remove_prefix(1);
  }
  const ostrel::Result<std::uint64_t> u = parseMagnitude(mag);
  if (!u) return std::unexpected(u.error());
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && *u >= kCutoff) return std::unexpected(rangeError());
  if (neg && *u > kCutoff) return std::unexpected(rangeError());
  if (neg) return static_cast<std::int64_t>(~*u + 1);
  return static_cast<std::int64_t>(*u);
}

ostrel::Result<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::unexpected(parseError());
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, len] = decodeRune(s);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, len);
    s.remove_prefix(len);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out += bytes;
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
  }
  out += '"';
  return out;
}

void FlagSet::boolFlag(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  options_.push_back(
      {std::move(name), Kind::Bool, std::move(help), def ? "true" : "", target, nullptr, nullptr});
}

void FlagSet::intFlag(std::string name, std::int64_t* target, std::int64_t def, std::string help,
                      std::int64_t min, std::int64_t max) {
  *target = def;
  options_.push_back({std::move(name), Kind::Int, std::move(help), def != 0 ? std::to_string(def) : "",
                      nullptr, target, nullptr, min, max});
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string def, std::string help) {
  std::string note = def.empty() ? "" : quote(def);
  *target = std::move(def);
  options_.push_back(
      {std::move(name), Kind::String, std::move(help), std::move(note), nullptr, nullptr, target});
}

void FlagSet::listFlag(std::string name, std::vector<std::string>* target, std::string help) {
  target->clear();
  Option o{std::move(name), Kind::List, std::move(help), "", nullptr, nullptr, nullptr};
  o.list = target;
  options_.push_back(std::move(o));
}

const FlagSet::Option* FlagSet::find(std::string_view name) const {
  for (const Option& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

std::string FlagSet::usage() const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Option* o : sorted) {
    std::string entry = "  -" + o->name;
    if (o->kind == Kind::String || o->kind == Kind::List) entry += " string";
    if (o->kind == Kind::Int) entry += " int";
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : o->help) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!o->defaultText.empty()) entry += fmt::format(" (default {})", o->defaultText);
    out += entry;
    out += '\n';
  }
  return out;
}

FlagSet::Result FlagSet::parse(std::span<const std::string> args) {
  auto fail = [this](std::string message) {
    return Result{Result::Status::Error, message + "\n" + usage(), {}};
  };
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('=', 1); eq != name.npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Option* opt = find(name);
    if (opt == nullptr) {
      if (name == "help" || name == "h") return Result{Result::Status::Help, usage(), {}};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    if (opt->kind == Kind::Bool) {
      if (!hasValue) {
        *opt->b = true;
      } else if (ostrel::Result<bool> b = parseBool(value)) {
        *opt->b = *b;
      } else {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, b.error()));
      }
      continue;
    }

    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    if (opt->kind == Kind::String) {
      *opt->s = std::string(value);
      continue;
    }
    if (opt->kind == Kind::List) {
      opt->list->emplace_back(value);
      continue;
    }
    ostrel::Result<std::int64_t> v = parseInt64(value);
    if (v && (*v < opt->min || *v > opt->max)) v = std::unexpected(rangeError());
    if (!v) return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, v.error()));
    *opt->i = *v;
  }
  return Result{Result::Status::Ok, {}, {args.begin() + static_cast<std::ptrdiff_t>(next), args.end()}};
}
