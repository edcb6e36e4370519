// SOCKS5 (RFC 1928) and its username/password authentication (RFC 1929):
// the wire's constants and pure functions on byte spans, safe from any
// thread. The request's and the UDP header's address is the target header's
// own layout (header.h), with the type byte exactly 1, 3 or 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "ostrel/base/error.h"
#include "ostrel/protocol/header.h"

namespace local::socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kAuthVersion = 1;
inline constexpr std::uint8_t kMethodNoAuth = 0;
inline constexpr std::uint8_t kMethodUserPass = 2;
inline constexpr std::uint8_t kMethodNone = 0xFF;

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;

enum class Reply : std::uint8_t {
  Succeeded = 0,
  GeneralFailure = 1,
  HostUnreachable = 4,
  ConnectionRefused = 5,
  CommandNotSupported = 7,
  AddressTypeNotSupported = 8,
};

// The method to answer a greeting's offers with: no authentication, or
// username/password when required; kMethodNone when the offer lacks it.
std::uint8_t chooseMethod(std::span<const std::uint8_t> offered, bool authRequired);

// A complete RFC 1929 request's length from its first bytes, 0 while too
// short to tell.
std::size_t authRequestLength(std::span<const std::uint8_t> b);
// Whether a complete RFC 1929 request carries exactly these credentials
// (compared in constant time over the given lengths).
bool authMatches(std::span<const std::uint8_t> request, std::string_view user, std::string_view password);

// A request's length (VER CMD RSV ATYP ADDR PORT) from its first bytes: 0
// while too short to tell; an error for an address type other than 1, 3, 4
// (Errc: its reply is AddressTypeNotSupported) or an empty name.
ostrel::Result<std::size_t> requestLength(std::span<const std::uint8_t> b);

// The reply: VER REP RSV and the bound address (0.0.0.0:0 when none).
std::string reply(Reply code, const asio::ip::address* bound = nullptr, std::uint16_t port = 0);

// A UDP datagram of the association's client: RSV RSV FRAG, then a target
// header and the payload. Returns the offset of the target header (3), or
// nothing for a fragment, a short datagram or a bad address type.
std::optional<std::size_t> udpHeaderOffset(std::span<const std::uint8_t> datagram);

// Whether ip and port match the address a UDP ASSOCIATE request named, where
// that is not zero (a zero address, or a zero port, matches any).
bool matchesRequested(const ostrel::Target& requested, const asio::ip::address& ip, std::uint16_t port);

}  // namespace local::socks5
