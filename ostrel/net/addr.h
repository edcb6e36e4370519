// Address text: the host:port form used in log lines, as table keys and for
// connecting, and its parsing. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "ostrel/base/error.h"

namespace ostrel {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Address text: host, ":", decimal port; the host in brackets when it holds a
// colon. IPv4 and IPv4-mapped IPv6 in dotted decimal; other IPv6 compressed
// (longest run of two or more zero groups, leftmost on a tie, lower-case hex),
// never the mixed dotted form that inet_ntop uses for IPv4-compatible addresses.
// hostText never shows a zone; addrText appends "%zone" (interface name) to a
// scoped IPv6 host.
std::string hostText(const asio::ip::address& a);
std::string addrText(const asio::ip::address& a, std::uint16_t port);
std::string addrText(const tcp::endpoint& e);
std::string addrText(const udp::endpoint& e);

// Joins host and port into address text, bracketing a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The two parts of address text, as written (the port not yet a number).
struct HostPort {
  std::string host;        // without its brackets
  std::string port;        // may be empty
  bool bracketed = false;  // the host was written in brackets
};

// The one parser of address text: splits "host:port" / "[host]:port" at the
// last colon. The bracketed form is required for a host holding a colon; no
// other bracket may appear. A malformed text fails with an error naming the
// fault, e.g. "missing port in address", whose code says which part is wrong
// (Errc::AddressWithoutPort, MalformedHost, MalformedPort), so that a caller
// can say it in its own words. What a host or port must be beyond that is
// the caller's (parsePort, a lookup).
Result<HostPort> splitHostPort(std::string_view text);

// The grammars of port text.
enum class PortSyntax {
  // The server's (its options, configuration and addresses): decimal digits,
  // an optional "+" and leading zeros allowed, an empty text being port 0,
  // or a service name looked up in the system's services database for TCP.
  ServiceTCP,
  // The same, the service names for UDP.
  ServiceUDP,
  // The operator tool's: plain decimal from 1 to 65535 (no sign, no leading
  // zero, no name), as the manager knows a port.
  PlainNonZero,
};

// Port text to number. Errors read "invalid port" or (a service name not
// found) "unknown port".
Result<std::uint16_t> parsePort(std::string_view port, PortSyntax syntax);

}  // namespace ostrel
