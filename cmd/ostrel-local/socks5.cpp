#include "ostrel-local/socks5.h"

#include <algorithm>

#include "ostrel/net/addr.h"

namespace local::socks5 {

std::uint8_t chooseMethod(std::span<const std::uint8_t> offered, bool authRequired) {
  const std::uint8_t want = authRequired ? kMethodUserPass : kMethodNoAuth;
  return std::ranges::find(offered, want) != offered.end() ? want : kMethodNone;
}

std::size_t authRequestLength(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return 0;
  const std::size_t ulen = b[1];
  if (b.size() < 3 + ulen) return 0;
  return 3 + ulen + b[2 + ulen];
}

namespace {
bool equalConstantTime(std::span<const std::uint8_t> a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ static_cast<std::uint8_t>(b[i]);
  return diff == 0;
}
}  // namespace

bool authMatches(std::span<const std::uint8_t> request, std::string_view user, std::string_view password) {
  const std::size_t n = authRequestLength(request);
  if (n == 0 || request.size() < n || request[0] != kAuthVersion) return false;
  const std::size_t ulen = request[1];
  const bool u = equalConstantTime(request.subspan(2, ulen), user);
  const bool p = equalConstantTime(request.subspan(3 + ulen, request[2 + ulen]), password);
  return u & p;
}

ostrel::Result<std::size_t> requestLength(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return 0;
  const std::uint8_t atyp = b[3];
  if (atyp != ostrel::kTypeIPv4 && atyp != ostrel::kTypeDm && atyp != ostrel::kTypeIPv6)
    return std::unexpected(ostrel::Error("address type not supported"));
  ostrel::Result<std::size_t> h = ostrel::headerLength(b.subspan(3));
  if (!h) return std::unexpected(h.error());
  return *h == 0 ? 0 : 3 + *h;
}

std::string reply(Reply code, const asio::ip::address* bound, std::uint16_t port) {
  std::string out = {static_cast<char>(kVersion), static_cast<char>(code), 0};
  std::array<std::uint8_t, ostrel::kLenIPv6> h{};
  const std::size_t n = ostrel::buildHeader(bound ? *bound : asio::ip::address(asio::ip::address_v4::any()),
                                            bound ? port : 0, h);
  out.append(reinterpret_cast<const char*>(h.data()), n);
  return out;
}

std::optional<std::size_t> udpHeaderOffset(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4 || datagram[2] != 0) return std::nullopt;
  const std::uint8_t atyp = datagram[3];
  if (atyp != ostrel::kTypeIPv4 && atyp != ostrel::kTypeDm && atyp != ostrel::kTypeIPv6) return std::nullopt;
  ostrel::Result<std::size_t> h = ostrel::headerLength(datagram.subspan(3));
  if (!h || *h == 0 || datagram.size() < 3 + *h) return std::nullopt;
  return 3;
}

bool matchesRequested(const ostrel::Target& requested, const asio::ip::address& ip, std::uint16_t port) {
  if (requested.port != 0 && requested.port != port) return false;
  if (requested.isName()) return true;  // a name names no sender to check
  const asio::ip::address& want = requested.ip();
  if (want.is_unspecified()) return true;
  auto plain = [](const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
    return a;
  };
  return plain(want) == plain(ip);
}

}  // namespace local::socks5
