#include "listen.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <prometheus/exposer.h>

namespace {

ostrel::Result<std::uint16_t> portOf(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '0' || ec != std::errc() || end != text.data() + text.size() ||
      value < 1 || value > 65535)
    return std::unexpected(ostrel::Error(fmt::format("{:?} is not a port from 1 to 65535", text)));
  return static_cast<std::uint16_t>(value);
}

// The IPv4 address to bind for the host: a literal, or a name's first IPv4
// address. IPv6 is refused: the HTTP server is built without it.
ostrel::Result<std::string> ipv4Of(const ListenAddr& at) {
  if (at.host.empty()) return std::string("0.0.0.0");
  in6_addr v6{};
  if (::inet_pton(AF_INET6, at.host.c_str(), &v6) == 1)
    return std::unexpected(
        ostrel::Error("this build's HTTP server (civetweb) cannot listen on IPv6 addresses"));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(at.host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(ostrel::Error(fmt::format("cannot resolve {}: {}", at.host, ::gai_strerror(rc))));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return std::string(text);
}

// Binds and listens on the address once, so that a failure can be told with
// the system's reason (civetweb only says that it failed); closed at once.
ostrel::Result<void> probe(const std::string& ipv4, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ostrel::Error(std::string(std::strerror(errno))));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as civetweb binds
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr);
  ostrel::Result<void> result;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
    result = std::unexpected(ostrel::Error(std::string(std::strerror(errno))));
  ::close(fd);
  return result;
}

}  // namespace

ostrel::Result<ListenAddr> parseListenAddr(const std::string& text) {
  ListenAddr at;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    auto port = portOf(text);
    if (!port) return std::unexpected(port.error());
    at.host = "127.0.0.1";
    at.port = *port;
    return at;
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1)
      return std::unexpected(ostrel::Error(fmt::format("{:?} is not an IPv6 address", host)));
  } else if (host.find_first_of(":[]") != std::string::npos) {
    return std::unexpected(
        ostrel::Error(fmt::format("{:?} is not HOST:PORT (an IPv6 address goes in brackets)", text)));
  }
  auto port = portOf(text.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  at.host = std::move(host);
  at.port = *port;
  return at;
}

std::vector<std::string> exposerOptions(const std::string& ipv4, std::uint16_t port) {
  return {"listening_ports",    fmt::format("{}:{}", ipv4, port),
          "num_threads",        std::to_string(kExposerThreads),
          "request_timeout_ms", std::to_string(kExposerRequestTimeoutMs),
          "enable_keep_alive",  "no"};
}

ostrel::Result<std::unique_ptr<prometheus::Exposer>> openExposer(const std::string& listen) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(ostrel::Error(fmt::format("cannot listen on {}: {}", listen, why)));
  };
  const auto at = parseListenAddr(listen);
  if (!at) return fail(at.error().message());
  const auto ipv4 = ipv4Of(*at);
  if (!ipv4) return fail(ipv4.error().message());
  if (auto probed = probe(*ipv4, at->port); !probed) return fail(probed.error().message());
  try {
    return std::make_unique<prometheus::Exposer>(exposerOptions(*ipv4, at->port));
  } catch (const std::exception& e) {
    return fail(e.what());  // taken between the probe and civetweb's bind
  }
}
