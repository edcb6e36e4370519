/*
 * Turns the --listen text into a scrape server in three steps: parse the text, settle on one
 * address, open the server there. openExposer runs them in order and stops at the first that
 * fails, with the address as given in front of the reason. Parsing looks no name up, so an unknown
 * host passes it and fails only in endpointOf, where getaddrinfo may block.
 */
#include "ostrel-ctl/listen.h"

#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <asio/ip/address.hpp>

#include "ostrel/net/addr.h"

namespace {

ostrel::Result<std::uint16_t> portOf(const std::string& text) {
  ostrel::Result<std::uint16_t> port = ostrel::parsePort(text, ostrel::PortSyntax::PlainNonZero);
  if (!port) return std::unexpected(ostrel::Error(fmt::format("{:?} is not a port from 1 to 65535", text)));
  return port;
}

// The address to bind for the host: every address of both families, a
// literal, or a name's first IPv4 address (else its first IPv6 one).
ostrel::Result<asio::ip::tcp::endpoint> endpointOf(const ListenAddr& at) {
  if (at.host.empty()) return asio::ip::tcp::endpoint(asio::ip::address_v6::any(), at.port);
  // A literal is tried first, so an IP address needs no resolver; a failure here only means that
  // the host is taken as a name.
  std::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(at.host, ec);
  if (!ec) return asio::ip::tcp::endpoint(literal, at.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(at.host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(ostrel::Error(fmt::format("cannot resolve {}: {}", at.host, ::gai_strerror(rc))));
  const addrinfo* pick = found;
  for (const addrinfo* i = found; i; i = i->ai_next)
    if (i->ai_family == AF_INET) {
      pick = i;
      break;
    }
  asio::ip::tcp::endpoint e;
  // The copy comes before freeaddrinfo, as pick points into that list, and before the port is set,
  // as the setter goes by the copied address family. The lookup named no service, so the port has
  // to be filled in afterwards.
  e.resize(pick->ai_addrlen);
  std::memcpy(e.data(), pick->ai_addr, pick->ai_addrlen);
  e.port(at.port);
  ::freeaddrinfo(found);
  return e;
}

}  // namespace

ostrel::Result<ListenAddr> parseListenAddr(const std::string& text) {
  ListenAddr at;
  ostrel::Result<ostrel::HostPort> parts = ostrel::splitHostPort(text);
  const std::error_code fault = parts ? std::error_code() : parts.error().code();
  if (fault == ostrel::Errc::AddressWithoutPort) {
    auto port = portOf(text);
    if (!port) return std::unexpected(port.error());
    at.host = "127.0.0.1";
    at.port = *port;
    return at;
  }
  if (fault == ostrel::Errc::MalformedHost)
    return std::unexpected(
        ostrel::Error(fmt::format("{:?} is not HOST:PORT (an IPv6 address goes in brackets)", text)));
  // Brackets are for IPv6 literals alone: inet_pton turns down a name such as [localhost], and a
  // zone as in [fe80::1%eth0], before any lookup.
  if (parts && parts->bracketed) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, parts->host.c_str(), &v6) != 1)
      return std::unexpected(ostrel::Error(fmt::format("{:?} is not an IPv6 address", parts->host)));
  }
  // A bracket in the port: what follows the last colon is not a port either.
  auto port = portOf(parts ? parts->port : text.substr(text.rfind(':') + 1));
  if (!port) return std::unexpected(port.error());
  at.host = parts->host;
  at.port = *port;
  return at;
}

ostrel::Result<std::unique_ptr<ostrel::http::Exposer>> openExposer(const std::string& listen,
                                                                   std::vector<ostrel::http::Route> routes) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(ostrel::Error(fmt::format("cannot listen on {}: {}", listen, why)));
  };
  const auto at = parseListenAddr(listen);
  if (!at) return fail(at.error().message());
  const auto endpoint = endpointOf(*at);
  if (!endpoint) return fail(endpoint.error().message());
  auto exposer = ostrel::http::Exposer::open(*endpoint, std::move(routes));
  if (!exposer) return fail(exposer.error().message());
  return exposer;
}
