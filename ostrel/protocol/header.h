// The target header: the first bytes of every client stream and of every
// datagram, in both directions, name a target as an address type, an address
// (IPv4, domain name or IPv6) and a big-endian port.
//
//   type 1: [type][4 address bytes][port]    7 bytes
//   type 3: [type][N][N name bytes][port]    N + 4 bytes
//   type 4: [type][16 address bytes][port]   19 bytes
//
// Only the low four bits of the type byte select the layout. Pure functions
// on byte spans, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "ostrel/base/error.h"
#include "ostrel/net/target.h"

namespace ostrel {

inline constexpr std::uint8_t kTypeIPv4 = 1;
inline constexpr std::uint8_t kTypeDm = 3;
inline constexpr std::uint8_t kTypeIPv6 = 4;
inline constexpr std::uint8_t kAddrMask = 15;  // takes the type from the type byte

inline constexpr std::size_t kIdType = 0;   // the type byte
inline constexpr std::size_t kIdIP0 = 1;    // first byte of an IPv4 or IPv6 address
inline constexpr std::size_t kIdDmLen = 1;  // the name's length byte
inline constexpr std::size_t kIdDm0 = 2;    // first byte of the name

// Whole header lengths, type byte included.
inline constexpr std::size_t kLenIPv4 = 7;
inline constexpr std::size_t kLenIPv6 = 19;
inline constexpr std::size_t kLenDmBase = 4;  // plus N name bytes
inline constexpr std::size_t kMaxHeaderLen = kLenDmBase + 255;

// True when the low four bits of a type byte name one of the three layouts.
bool isAddrType(std::uint8_t typeByte);

// The whole header's length from its first bytes: the type byte, and for a
// name also its length byte. Fails with "addr type {} not supported" (the
// masked type) for any other type, and with "empty domain name" for a name
// of length 0, which no target has; returns 0 when `prefix` is too short to
// tell (empty, or a name type without its length byte).
Result<std::size_t> headerLength(std::span<const std::uint8_t> prefix);

// Decodes a header at the front of b; bytes after it are ignored. Errors:
// those of headerLength, or "short header" when b ends inside the header.
Result<Target> parseHeader(std::span<const std::uint8_t> b);

// Writes the header for an IP address into out (room for kLenIPv6 bytes):
// type 1 for IPv4 and IPv4-mapped IPv6, type 4 otherwise, high type bits
// zero. Returns its length, 7 or 19.
std::size_t buildHeader(const asio::ip::address& ip, std::uint16_t port,
                        std::span<std::uint8_t, kLenIPv6> out);

// The header of a datagram reply from `from`, a target's address as the
// association's socket reports it, into out: as above for its address and
// port, except that a scoped IPv6 address (a link-local sender, whose address
// text carries a zone and so names no plain address) gets 16 zero address
// bytes. Returns its length, 7 or 19.
std::size_t buildHeader(const asio::ip::udp::endpoint& from, std::span<std::uint8_t, kLenIPv6> out);

// The header for a target as bytes: an IP header as above, or a name header
// (an empty name, or one longer than 255 bytes, is an error). The server
// writes only IP headers; this is the round-trip seam of the header's tests
// and fuzz target.
Result<std::string> encodeHeader(const Target& target);

}  // namespace ostrel
