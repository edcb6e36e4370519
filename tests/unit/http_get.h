// A blocking HTTP client for tests of the scrape endpoints: one request
// over a fresh connection, the whole reply read until the server closes.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

namespace testing_http {

// A connected socket to `at` with 5 s send and receive time-outs, or -1.
inline int dial(const asio::ip::tcp::endpoint& at) {
  const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes; nothing on a time-out or error.
inline std::optional<std::string> readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `request` as it stands and returns the whole reply.
inline std::optional<std::string> request(const asio::ip::tcp::endpoint& at, std::string_view request) {
  const int fd = dial(at);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    reply = readAll(fd);
  ::close(fd);
  return reply;
}

inline std::optional<std::string> get(const asio::ip::tcp::endpoint& at, std::string_view path = "/metrics") {
  return request(at, std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n");
}

// The body of a reply (after its head), or the whole text when it has no head end.
inline std::string bodyOf(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(end + 4);
}

}  // namespace testing_http
