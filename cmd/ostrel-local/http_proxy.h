// The HTTP proxy's request head: parsing, Basic proxy authentication, the
// CONNECT authority and the absolute-form target, and the head rewritten
// for the origin server. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/base/error.h"
#include "ostrel/protocol/header.h"

namespace local::http {

// The most bytes a request head may take.
inline constexpr std::size_t kMaxHead = 65536;

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
};

// The length of the head up to and with its blank line, 0 while incomplete.
std::size_t headLength(std::span<const std::uint8_t> b);

// Parses a complete head (request line, header lines, blank line).
ostrel::Result<Request> parseHead(std::string_view head);

// The value of the first header of that name (any letter case), or null.
const std::string* header(const Request& r, std::string_view name);

// "Basic " and base64 of "user:password", as Proxy-Authorization carries it.
std::string basicCredentials(std::string_view user, std::string_view password);
// Whether the request's Proxy-Authorization equals `expected`
// (basicCredentials'), compared in constant time.
bool authorized(const Request& r, std::string_view expected);

// "host:port" or "[v6]:port" (port optional, then defaultPort) as a target.
ostrel::Result<ostrel::Target> parseAuthority(std::string_view authority, std::uint16_t defaultPort);

// An absolute-form target "http://authority/path?query": the origin's target
// and the origin-form path ("/" when empty). Only http.
struct Absolute {
  ostrel::Target target;
  std::string authority;
  std::string path;
};
ostrel::Result<Absolute> parseAbsolute(std::string_view target);

// The head for the origin: request line in origin form, the hop-by-hop
// headers (Proxy-Connection, Proxy-Authorization, Keep-Alive, Connection
// and the names Connection lists) removed, a Host added when missing, and
// "Connection: close".
std::string originHead(const Request& r, const Absolute& to);

// A whole response without a body: status line, the extra header lines
// (each ending in CRLF), Content-Length 0 and Connection close.
std::string response(int code, std::string_view reason, std::string_view extraHeaders = {});

}  // namespace local::http
