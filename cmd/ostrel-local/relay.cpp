#include "ostrel-local/relay.h"

#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel/base/log.h"
#include "ostrel/base/printable.h"

namespace local {

namespace {

ServerFailure classify(const ostrel::Error& e) {
  if (e.isTimeout() || e.isLookup()) return ServerFailure::Unreachable;
  const std::error_code c = e.code();
  if (c == std::errc::connection_refused) return ServerFailure::Refused;
  if (c == std::errc::network_unreachable || c == std::errc::host_unreachable || c == std::errc::timed_out ||
      c == std::errc::network_down)
    return ServerFailure::Unreachable;
  return ServerFailure::Other;
}

}  // namespace

std::string targetHeader(const ostrel::Target& target) {
  ostrel::Result<std::string> h = ostrel::encodeHeader(target);
  return h ? std::move(*h) : std::string();
}

asio::awaitable<std::expected<std::shared_ptr<ostrel::Conn>, ServerFailure>> openServer(Client& client) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, kServerConnectTimeout);
  ostrel::Target target = client.server;
  auto done = co_await (ostrel::dial(std::move(target)) ||
                        timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  ostrel::Error why;
  if (done.index() == 0) {
    auto& dialed = std::get<0>(done);
    if (dialed) co_return ostrel::newConn(std::move(*dialed), client.cipher.copy());
    why = std::move(dialed.error());
  } else {
    why = ostrel::Error::timeout().prefixed("dial tcp " + client.serverText);
  }
  ostrel::log::errorf("connect to {} failed: {}\n", client.serverText, ostrel::printable(why.message()));
  co_return std::unexpected(classify(why));
}

asio::awaitable<void> relay(Client& client, std::shared_ptr<ostrel::StreamConn> app,
                            std::shared_ptr<ostrel::Conn> server, const ostrel::Target& target,
                            std::span<const std::uint8_t> early) {
  app->setReadDeadline(ostrel::Clock::time_point::max());  // the handshake's bound ends here
  std::string header = targetHeader(target);
  std::vector<std::uint8_t> first(header.begin(), header.end());
  first.insert(first.end(), early.begin(), early.end());
  if (early.empty()) {
    // What the application sends right after the reply goes with the header.
    const std::size_t at = first.size();
    first.resize(at + 16384);
    app->setReadDeadline(ostrel::Clock::now() + kFirstBytesWait);
    ostrel::IoResult r = co_await app->read(std::span(first).subspan(at));
    app->setReadDeadline(ostrel::Clock::time_point::max());
    first.resize(at + r.n);
    if (r.n == 0 && r.err && !r.err.isTimeout()) {
      // Gone before it said anything.
      (void)app->close();  // a failed close still lets the socket go
      (void)server->close();  // a failed close still lets the socket go
      co_return;
    }
  }
  ostrel::setWriteTimeout(*server, client.idleTimeout);
  ostrel::IoResult w = co_await server->writeInPlace(first);
  if (w.err) {
    client.settings.debug.printf("write to server: {}\n", w.err);
    (void)app->close();  // a failed close still lets the socket go
    (void)server->close();  // a failed close still lets the socket go
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  ostrel::startPipe(ex, app, server, client.idleTimeout, {}, client.settings.debug);
  ostrel::startPipe(ex, server, app, client.idleTimeout, {}, client.settings.debug);
}

}  // namespace local
