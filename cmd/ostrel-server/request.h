// The stream-side reader of the target address header: the first decrypted
// bytes of every client connection name the target as an address type, an
// address (IPv4, domain name or IPv6) and a big-endian port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <asio.hpp>

#include "ostrel/error.h"
#include "ostrel/net.h"

// Address types (the low four bits of the type byte select the layout).
inline constexpr std::uint8_t kTypeIPv4 = 1;
inline constexpr std::uint8_t kTypeDm = 3;
inline constexpr std::uint8_t kTypeIPv6 = 4;

// Offsets in the header.
inline constexpr std::size_t kIdType = 0;   // the type byte
inline constexpr std::size_t kIdIP0 = 1;    // first byte of an IPv4 or IPv6 address
inline constexpr std::size_t kIdDmLen = 1;  // the domain name's length byte
inline constexpr std::size_t kIdDm0 = 2;    // first byte of the domain name

// Lengths counted from the address's offset on (unlike the relay library's,
// which count the whole header).
inline constexpr std::size_t kLenIPv4 = 6;    // 4 address bytes + 2 port bytes after kIdIP0
inline constexpr std::size_t kLenIPv6 = 18;   // 16 address bytes + 2 port bytes after kIdIP0
inline constexpr std::size_t kLenDmBase = 2;  // the port after the N name bytes at kIdDm0

// Reads the target header from a freshly accepted client connection and
// returns the target address text ("host:port", "[host]:port" when the host
// holds a colon). Applies the idle read time-out once, at the start, so its
// deadline covers the client's vector and the whole header. Consumes exactly
// the header: bytes behind it stay in the connection for the relay. On error
// (read errors as readFull gives them, "addr type %d not supported") the
// connection is neither closed nor touched further. Runs on conn's executor;
// conn must outlive the call.
asio::awaitable<ostrel::Result<std::string>> getRequest(ostrel::StreamConn& conn);
