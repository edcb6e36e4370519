// A target to connect or send to: an IP address or a name, and a port. The
// target header carries one (protocol/header.h); dial takes one.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <asio/ip/address.hpp>

namespace ostrel {

// An IP address or a name (its bytes as sent: any byte value, no encoding),
// and a port.
struct Target {
  std::variant<asio::ip::address, std::string> host;
  std::uint16_t port = 0;

  bool isName() const { return std::holds_alternative<std::string>(host); }
  const std::string& name() const { return std::get<std::string>(host); }
  const asio::ip::address& ip() const { return std::get<asio::ip::address>(host); }
  // The host text: dotted decimal (also for an IPv4-mapped IPv6 address),
  // compressed IPv6, or the name unchanged.
  std::string hostText() const;
  // The address text: host text, ":" and the port; the host in brackets when
  // it holds a colon ("[2001:db8::1]:443", "192.0.2.7:443", "example.com:80").
  std::string text() const;
};

}  // namespace ostrel
