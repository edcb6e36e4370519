#include "ostrel-local/front.h"

#include <string>
#include <vector>

#include "ostrel-local/http_proxy.h"
#include "ostrel-local/reader.h"
#include "ostrel-local/socks5.h"
#include "ostrel-local/udp_associate.h"
#include "ostrel/base/log.h"
#include "ostrel/base/printable.h"

namespace local {

namespace {

asio::awaitable<bool> send(ostrel::StreamConn& c, std::string_view bytes) {
  ostrel::IoResult w =
      co_await c.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  co_return !w.err;
}

socks5::Reply replyFor(ServerFailure f) {
  switch (f) {
    case ServerFailure::Refused: return socks5::Reply::ConnectionRefused;
    case ServerFailure::Unreachable: return socks5::Reply::HostUnreachable;
    default: return socks5::Reply::GeneralFailure;
  }
}

// Closes the application's connection on every exit, unless handed on.
struct CloseUnlessHanded {
  ostrel::StreamConn& conn;
  bool handed = false;
  ~CloseUnlessHanded() {
    if (!handed) (void)conn.close();  // a failed close still lets the socket go
  }
};

asio::awaitable<void> serveSocks5(Client& client, std::shared_ptr<ostrel::TcpStream> app, HandshakeReader& rd,
                                  CloseUnlessHanded& guard) {
  const ostrel::DebugLog& debug = client.settings.debug;
  // The greeting: VER NMETHODS METHODS.
  if (!co_await rd.fill(*app, 2)) co_return;
  const std::size_t nMethods = rd.held()[1];
  if (!co_await rd.fill(*app, 2 + nMethods)) co_return;
  const std::uint8_t method =
      socks5::chooseMethod(rd.held().subspan(2, nMethods), client.settings.auth.has_value());
  rd.consume(2 + nMethods);
  const char choice[] = {static_cast<char>(socks5::kVersion), static_cast<char>(method)};
  if (!co_await send(*app, std::string_view(choice, 2)) || method == socks5::kMethodNone) co_return;

  if (method == socks5::kMethodUserPass) {
    std::size_t need = 0;
    while (need == 0 || rd.size() < need) {
      if (!co_await rd.fill(*app, need == 0 ? rd.size() + 1 : need)) co_return;
      need = socks5::authRequestLength(rd.held());
    }
    const bool ok =
        socks5::authMatches(rd.held(), client.settings.auth->user, client.settings.auth->password);
    rd.consume(need);
    const char status[] = {static_cast<char>(socks5::kAuthVersion), static_cast<char>(ok ? 0 : 1)};
    if (!co_await send(*app, std::string_view(status, 2)) || !ok) {
      if (!ok) ostrel::log::printf("SOCKS5 authentication failed from {}\n", app->remoteAddr());
      co_return;
    }
  }

  // The request: VER CMD RSV ATYP ADDR PORT.
  if (!co_await rd.fill(*app, 4)) co_return;
  if (rd.held()[0] != socks5::kVersion) co_return;
  const std::uint8_t cmd = rd.held()[1];
  std::size_t len = 0;
  for (;;) {
    ostrel::Result<std::size_t> l = socks5::requestLength(rd.held());
    if (!l) {
      const std::uint8_t atyp = rd.held()[3];
      const bool knownType =
          atyp == ostrel::kTypeIPv4 || atyp == ostrel::kTypeDm || atyp == ostrel::kTypeIPv6;
      co_await send(*app, socks5::reply(knownType ? socks5::Reply::GeneralFailure
                                                  : socks5::Reply::AddressTypeNotSupported));
      co_return;
    }
    if (*l != 0 && rd.size() >= *l) {
      len = *l;
      break;
    }
    if (!co_await rd.fill(*app, *l == 0 ? rd.size() + 1 : *l)) co_return;
  }
  ostrel::Result<ostrel::Target> target = ostrel::parseHeader(rd.held().subspan(3, len - 3));
  rd.consume(len);
  if (!target) {
    co_await send(*app, socks5::reply(socks5::Reply::GeneralFailure));
    co_return;
  }
  if (cmd == socks5::kCmdUdpAssociate && client.settings.udp) {
    app->setReadDeadline(ostrel::Clock::time_point::max());  // the association lasts as long as it
    guard.handed = true;
    co_await associate(client, app, *target);
    co_return;
  }
  if (cmd != socks5::kCmdConnect) {
    co_await send(*app, socks5::reply(socks5::Reply::CommandNotSupported));
    co_return;
  }
  debug.printf("socks5 connect {} -> {}\n", app->remoteAddr(), ostrel::printable(target->text()));
  auto server = co_await openServer(client);
  if (!server) {
    co_await send(*app, socks5::reply(replyFor(server.error())));
    co_return;
  }
  if (!co_await send(*app, socks5::reply(socks5::Reply::Succeeded))) {
    (void)(*server)->close();  // a failed close still lets the socket go
    co_return;
  }
  guard.handed = true;
  std::vector<std::uint8_t> early(rd.held().begin(), rd.held().end());
  co_await relay(client, app, std::move(*server), *target, early);
}

asio::awaitable<void> serveHttp(Client& client, std::shared_ptr<ostrel::TcpStream> app, HandshakeReader& rd,
                                CloseUnlessHanded& guard) {
  std::size_t headLen = 0;
  while ((headLen = http::headLength(rd.held())) == 0) {
    if (rd.size() >= http::kMaxHead) {
      co_await send(*app, http::response(431, "Request Header Fields Too Large"));
      co_return;
    }
    if (!co_await rd.more(*app)) co_return;
  }
  const auto head = rd.held().first(headLen);
  ostrel::Result<http::Request> req =
      http::parseHead(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
  rd.consume(headLen);
  if (!req) {
    co_await send(*app, http::response(400, "Bad Request"));
    co_return;
  }
  if (client.settings.auth &&
      !http::authorized(*req,
                        http::basicCredentials(client.settings.auth->user, client.settings.auth->password))) {
    co_await send(*app, http::response(407, "Proxy Authentication Required",
                                       "Proxy-Authenticate: Basic realm=\"ostrel-local\"\r\n"));
    co_return;
  }
  ostrel::Target target;
  std::string early;
  const bool tunnel = req->method == "CONNECT";
  if (tunnel) {
    ostrel::Result<ostrel::Target> t = http::parseAuthority(req->target, 0);
    if (!t || t->port == 0) {
      co_await send(*app, http::response(400, "Bad Request"));
      co_return;
    }
    target = std::move(*t);
  } else {
    ostrel::Result<http::Absolute> a = http::parseAbsolute(req->target);
    if (!a) {
      co_await send(*app, http::response(400, "Bad Request"));
      co_return;
    }
    early = http::originHead(*req, *a);
    target = std::move(a->target);
  }
  client.settings.debug.printf("http {} {} -> {}\n", req->method, app->remoteAddr(),
                               ostrel::printable(target.text()));
  auto server = co_await openServer(client);
  if (!server) {
    co_await send(*app, http::response(502, "Bad Gateway"));
    co_return;
  }
  if (tunnel && !co_await send(*app, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    (void)(*server)->close();  // a failed close still lets the socket go
    co_return;
  }
  early.append(reinterpret_cast<const char*>(rd.held().data()), rd.size());
  guard.handed = true;
  std::vector<std::uint8_t> bytes(early.begin(), early.end());
  co_await relay(client, app, std::move(*server), target, bytes);
}

}  // namespace

asio::awaitable<void> serveProxy(Client& client, std::shared_ptr<ostrel::TcpStream> app) {
  CloseUnlessHanded guard{*app};
  ostrel::setReadTimeout(*app, client.idleTimeout);  // the whole handshake's bound
  HandshakeReader rd(http::kMaxHead);
  if (!co_await rd.fill(*app, 1)) co_return;
  const std::uint8_t first = rd.held()[0];
  if (first == socks5::kVersion) co_await serveSocks5(client, app, rd, guard);
  else if (first >= 'A' && first <= 'Z') co_await serveHttp(client, app, rd, guard);
  // Anything else (SOCKS4 among it) is closed without a reply.
}

asio::awaitable<void> serveTunnel(Client& client, std::shared_ptr<ostrel::TcpStream> app,
                                  const Tunnel& tunnel) {
  CloseUnlessHanded guard{*app};
  client.settings.debug.printf("tunnel {} -> {}\n", app->remoteAddr(),
                               ostrel::printable(tunnel.target.text()));
  auto server = co_await openServer(client);
  if (!server) co_return;
  guard.handed = true;
  co_await relay(client, app, std::move(*server), tunnel.target, {});
}

}  // namespace local
