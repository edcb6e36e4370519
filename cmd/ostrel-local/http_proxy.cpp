#include "ostrel-local/http_proxy.h"

#include <algorithm>
#include <charconv>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <asio/ip/address.hpp>

#include "ostrel/net/addr.h"

namespace local::http {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::size_t headLength(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  auto it = std::search(b.begin(), b.end(), std::begin(kEnd), std::end(kEnd));
  return it == b.end() ? 0 : static_cast<std::size_t>(it - b.begin()) + 4;
}

ostrel::Result<Request> parseHead(std::string_view head) {
  auto bad = [](std::string_view why) { return std::unexpected(ostrel::Error(std::string(why))); };
  Request r;
  std::size_t eol = head.find("\r\n");
  if (eol == head.npos) return bad("no request line");
  std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
  if (sp2 == line.npos || line.find(' ', sp2 + 1) != line.npos) return bad("malformed request line");
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  if (!isToken(r.method) || r.target.empty() || !r.version.starts_with("HTTP/1."))
    return bad("malformed request line");
  std::size_t at = eol + 2;
  bool ended = false;
  while (at < head.size()) {
    eol = head.find("\r\n", at);
    if (eol == head.npos) return bad("unterminated header");
    line = head.substr(at, eol - at);
    at = eol + 2;
    if (line.empty()) {
      ended = true;
      break;
    }
    const std::size_t colon = line.find(':');
    if (colon == line.npos || !isToken(line.substr(0, colon))) return bad("malformed header");
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  if (!ended) return bad("no blank line after the header");
  return r;
}

const std::string* header(const Request& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (equalFold(n, name)) return &v;
  return nullptr;
}

std::string basicCredentials(std::string_view user, std::string_view password) {
  const std::string plain = fmt::format("{}:{}", user, password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

bool authorized(const Request& r, std::string_view expected) {
  const std::string* given = header(r, "Proxy-Authorization");
  if (given == nullptr) return false;
  std::string_view g = *given;
  // The scheme's name in any letter case.
  if (g.size() < 6 || !equalFold(g.substr(0, 6), "Basic ")) return false;
  const std::string_view want = expected.substr(6);
  g = trim(g.substr(6));
  if (g.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < g.size(); ++i) diff |= static_cast<unsigned char>(g[i] ^ want[i]);
  return diff == 0;
}

ostrel::Result<ostrel::Target> parseAuthority(std::string_view authority, std::uint16_t defaultPort) {
  auto bad = [&] {
    return std::unexpected(ostrel::Error(fmt::format("invalid authority \"{}\"", authority)));
  };
  std::string_view host = authority, port;
  const bool bracketed = !host.empty() && host.front() == '[';
  if (bracketed) {
    const std::size_t close = host.find(']');
    if (close == host.npos) return bad();
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad();
      port = rest.substr(1);
      if (port.empty()) return bad();
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != host.npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (host.find(':') != host.npos || port.empty()) return bad();
  }
  if (host.empty() || host.size() > 255) return bad();
  ostrel::Target t;
  t.port = defaultPort;
  if (!port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) return bad();
    t.port = static_cast<std::uint16_t>(v);
  }
  if (host.find_first_of(" \t\r\n/@") != host.npos) return bad();
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  if (!ec && (!bracketed || ip.is_v6())) t.host = ip;
  else if (bracketed || host.find(':') != host.npos) return bad();
  else t.host = std::string(host);
  return t;
}

ostrel::Result<Absolute> parseAbsolute(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !equalFold(target.substr(0, kScheme.size()), kScheme))
    return std::unexpected(ostrel::Error("not an absolute http URL"));
  std::string_view rest = target.substr(kScheme.size());
  const std::size_t slash = rest.find_first_of("/?#");
  Absolute a;
  a.authority = std::string(rest.substr(0, slash));
  if (a.authority.find('@') != std::string::npos)
    return std::unexpected(ostrel::Error("user information in the URL"));
  ostrel::Result<ostrel::Target> t = parseAuthority(a.authority, 80);
  if (!t) return std::unexpected(t.error());
  a.target = std::move(*t);
  std::string_view path = slash == rest.npos ? std::string_view() : rest.substr(slash);
  if (const std::size_t hash = path.find('#'); hash != path.npos) path = path.substr(0, hash);
  a.path = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  return a;
}

std::string originHead(const Request& r, const Absolute& to) {
  std::vector<std::string> drop = {"proxy-connection", "proxy-authorization", "keep-alive", "connection"};
  for (const auto& [n, v] : r.headers) {
    if (!equalFold(n, "Connection")) continue;
    std::string_view list = v;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      if (!item.empty()) drop.emplace_back(item);
      list = comma == list.npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  std::string out = fmt::format("{} {} {}\r\n", r.method, to.path, r.version);
  bool host = false;
  for (const auto& [n, v] : r.headers) {
    if (std::ranges::any_of(drop, [&](const std::string& d) { return equalFold(n, d); })) continue;
    if (equalFold(n, "Host")) host = true;
    out += fmt::format("{}: {}\r\n", n, v);
  }
  if (!host) out += fmt::format("Host: {}\r\n", to.authority);
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string response(int code, std::string_view reason, std::string_view extraHeaders) {
  return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", code, reason,
                     extraHeaders);
}

}  // namespace local::http
