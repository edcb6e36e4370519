#include "ostrel/protocol/header.h"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel {

namespace {

Error unsupported(std::uint8_t type) {
  return Error(fmt::format("addr type {} not supported", static_cast<int>(type & kAddrMask)));
}

std::uint16_t portAt(std::span<const std::uint8_t> b, std::size_t end) {
  return static_cast<std::uint16_t>((b[end - 2] << 8) | b[end - 1]);
}

}  // namespace

bool isAddrType(std::uint8_t typeByte) {
  const std::uint8_t type = typeByte & kAddrMask;
  return type == kTypeIPv4 || type == kTypeDm || type == kTypeIPv6;
}

Result<std::size_t> headerLength(std::span<const std::uint8_t> prefix) {
  if (prefix.empty()) return 0;
  switch (prefix[kIdType] & kAddrMask) {
    case kTypeIPv4: return kLenIPv4;
    case kTypeIPv6: return kLenIPv6;
    case kTypeDm:
      if (prefix.size() <= kIdDmLen) return 0;
      // An empty name would be looked up as the server's own host.
      if (prefix[kIdDmLen] == 0) return std::unexpected(Error("empty domain name"));
      return kLenDmBase + prefix[kIdDmLen];
    default: return std::unexpected(unsupported(prefix[kIdType]));
  }
}

Result<Target> parseHeader(std::span<const std::uint8_t> b) {
  Result<std::size_t> len = headerLength(b);
  if (!len) return std::unexpected(len.error());
  if (*len == 0 || b.size() < *len) return std::unexpected(Error("short header"));
  const std::uint16_t port = portAt(b, *len);
  switch (b[kIdType] & kAddrMask) {
    case kTypeIPv4: {
      asio::ip::address_v4::bytes_type a;
      std::copy_n(b.begin() + kIdIP0, a.size(), a.begin());
      return Target{asio::ip::address(asio::ip::address_v4(a)), port};
    }
    case kTypeIPv6: {
      asio::ip::address_v6::bytes_type a;
      std::copy_n(b.begin() + kIdIP0, a.size(), a.begin());
      return Target{asio::ip::address(asio::ip::address_v6(a)), port};
    }
    default: {
      const auto* name = reinterpret_cast<const char*>(b.data() + kIdDm0);
      return Target{std::string(name, b[kIdDmLen]), port};
    }
  }
}

std::size_t buildHeader(const asio::ip::address& ip, std::uint16_t port,
                        std::span<std::uint8_t, kLenIPv6> out) {
  std::size_t end = 0;
  asio::ip::address v4 = ip;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (v4.is_v4()) {
    out[kIdType] = kTypeIPv4;
    const auto a = v4.to_v4().to_bytes();
    std::copy(a.begin(), a.end(), out.begin() + kIdIP0);
    end = kLenIPv4;
  } else {
    out[kIdType] = kTypeIPv6;
    const auto a = ip.to_v6().to_bytes();
    std::copy(a.begin(), a.end(), out.begin() + kIdIP0);
    end = kLenIPv6;
  }
  out[end - 2] = static_cast<std::uint8_t>(port >> 8);
  out[end - 1] = static_cast<std::uint8_t>(port);
  return end;
}

std::size_t buildHeader(const asio::ip::udp::endpoint& from, std::span<std::uint8_t, kLenIPv6> out) {
  const asio::ip::address ip = from.address();
  const bool zoned = ip.is_v6() && ip.to_v6().scope_id() != 0 && !ip.to_v6().is_v4_mapped();
  return buildHeader(zoned ? asio::ip::address(asio::ip::address_v6()) : ip, from.port(), out);
}

Result<std::string> encodeHeader(const Target& target) {
  if (!target.isName()) {
    std::array<std::uint8_t, kLenIPv6> h{};
    const std::size_t n = buildHeader(target.ip(), target.port, h);
    return std::string(reinterpret_cast<const char*>(h.data()), n);
  }
  const std::string& name = target.name();
  if (name.empty()) return std::unexpected(Error("empty domain name"));
  if (name.size() > 255) return std::unexpected(Error("name longer than 255 bytes"));
  std::string h;
  h.reserve(kLenDmBase + name.size());
  h += static_cast<char>(kTypeDm);
  h += static_cast<char>(name.size());
  h += name;
  h += static_cast<char>(target.port >> 8);
  h += static_cast<char>(target.port);
  return h;
}

}  // namespace ostrel
