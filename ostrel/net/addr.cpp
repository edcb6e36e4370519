#include "ostrel/net/addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <array>
#include <charconv>
#include <cstring>

namespace ostrel {
namespace {

// Room for the longest address text: a bracketed 39-character IPv6 host, a
// zone of IF_NAMESIZE, a colon and five port digits.
constexpr std::size_t kMaxAddrText = 2 + 39 + 1 + IF_NAMESIZE + 1 + 5 + 8;

struct TextBuf {
  std::array<char, kMaxAddrText> b;
  std::size_t n = 0;
  void put(char c) { b[n++] = c; }
  void put(std::string_view s) {
    std::memcpy(b.data() + n, s.data(), s.size());
    n += s.size();
  }
  void dec(unsigned v) {
    char tmp[10];
    std::size_t k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k > 0) put(tmp[--k]);
  }
  void hex(unsigned v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        put(kDigits[d]);
        started = true;
      }
    }
  }
  std::string str() const { return std::string(b.data(), n); }
};

void putV4(TextBuf& out, const std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.put('.');
    out.dec(p[i]);
  }
}

bool isV4Mapped(const asio::ip::address_v6::bytes_type& p) {
  for (int i = 0; i < 10; ++i)
    if (p[i] != 0) return false;
  return p[10] == 0xff && p[11] == 0xff;
}

// The compressed text form: the longest run (>= 2) of zero groups becomes
// "::", the leftmost run winning a tie.
void putV6(TextBuf& out, const asio::ip::address_v6::bytes_type& p) {
  int runStart = -1, runEnd = -1;  // in bytes, [runStart, runEnd)
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && p[j] == 0 && p[j + 1] == 0) j += 2;
    if (j > i && j - i > runEnd - runStart) {
      runStart = i;
      runEnd = j;
      i = j;
    }
  }
  if (runEnd - runStart <= 2) runStart = runEnd = -1;

  for (int i = 0; i < 16; i += 2) {
    if (i == runStart) {
      out.put("::");
      i = runEnd;
      if (i >= 16) break;
    } else if (i > 0) {
      out.put(':');
    }
    out.hex((unsigned{p[i]} << 8) | p[i + 1]);
  }
}

// The host text into out; as part of an address text an IPv6 host gets its
// brackets and zone.
void putHost(TextBuf& out, const asio::ip::address& a, bool inAddrText) {
  if (a.is_v4()) {
    putV4(out, a.to_v4().to_bytes().data());
    return;
  }
  const asio::ip::address_v6 v6 = a.to_v6();
  const auto bytes = v6.to_bytes();
  if (isV4Mapped(bytes)) {
    putV4(out, bytes.data() + 12);
    return;
  }
  if (inAddrText) out.put('[');
  putV6(out, bytes);
  if (!inAddrText) return;
  if (unsigned long scope = v6.scope_id(); scope != 0) {
    out.put('%');
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr)
      out.put(std::string_view(name, ::strnlen(name, IF_NAMESIZE)));
    else out.dec(static_cast<unsigned>(scope));
  }
  out.put(']');
}

}  // namespace

std::string hostText(const asio::ip::address& a) {
  TextBuf out;
  putHost(out, a, false);
  return out.str();
}

std::string addrText(const asio::ip::address& a, std::uint16_t port) {
  TextBuf out;
  putHost(out, a, true);
  out.put(':');
  out.dec(port);
  return out.str();
}

std::string addrText(const tcp::endpoint& e) {
  return addrText(e.address(), e.port());
}
std::string addrText(const udp::endpoint& e) {
  return addrText(e.address(), e.port());
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  const bool bracket = host.find(':') != std::string_view::npos;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

namespace {

// Whether the text before the last colon is a host of address text: "[" a
// text without brackets "]", or a text without colons and brackets.
bool wellFormedHost(std::string_view part) {
  if (part.size() >= 2 && part.front() == '[' && part.back() == ']')
    return part.substr(1, part.size() - 2).find_first_of("[]") == std::string_view::npos;
  return part.find_first_of(":[]") == std::string_view::npos;
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  // The reason as it reads, the code by the part at fault: a text that fails
  // with a well-formed host has a bracket in its port (with neither, it is
  // split below).
  auto fail = [&](std::string_view reason) -> Result<HostPort> {
    const Errc part = colon == std::string_view::npos         ? Errc::AddressWithoutPort
                      : wellFormedHost(text.substr(0, colon)) ? Errc::MalformedPort
                                                              : Errc::MalformedHost;
    return std::unexpected(Error(std::string(reason), part));
  };
  if (colon == std::string_view::npos) return fail("missing port in address");

  std::string_view h;
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      // "]" not followed by the last colon: another colon follows it, or none.
      if (text[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    h = text.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    h = text.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (text.find('[', noOpenFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.find(']', noCloseFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(h), std::string(text.substr(colon + 1)), noOpenFrom == 1};
}

Result<std::uint16_t> parsePort(std::string_view port, PortSyntax syntax) {
  if (syntax == PortSyntax::PlainNonZero) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.front() == '0' || ec != std::errc() || end != port.data() + port.size() ||
        value < 1 || value > 65535)
      return std::unexpected(Error("invalid port"));
    return static_cast<std::uint16_t>(value);
  }
  if (port.empty()) return 0;
  std::string_view digits = port;
  if (digits.front() == '+') digits.remove_prefix(1);
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    unsigned long v = 0;
    for (char c : digits) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 65535) return std::unexpected(Error("invalid port"));
    }
    return static_cast<std::uint16_t>(v);
  }
  if (port.front() == '-' || port.front() == '+' || port.find('\0') != std::string_view::npos)
    return std::unexpected(Error("invalid port"));

  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  if (getservbyname_r(name.c_str(), syntax == PortSyntax::ServiceUDP ? "udp" : "tcp", &entry, scratch.data(),
                      scratch.size(), &found) != 0 ||
      found == nullptr)
    return std::unexpected(Error("unknown port"));
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace ostrel
