#include "controller.h"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include <asio/post.hpp>

#include "listener.h"
#include "ostrel/addr.h"
#include "ostrel/bind.h"
#include "ostrel/log.h"
#include "ostrel/net.h"
#include "registry.h"
#include "server.h"
#include "udp_relay.h"

namespace {

// Returns once everything posted to ex before this call has run: a single
// worker thread runs its context's handlers in the order they were posted.
template <class Executor>
void waitForPosted(const Executor& ex) {
  std::promise<void> done;
  asio::post(ex, [&done] { done.set_value(); });
  done.get_future().wait();
}

using ostrel::tcp;
using Listeners = std::vector<std::shared_ptr<tcp::acceptor>>;

// Closes every listener of a group, each on its own context, and returns once
// all the closes have run: the port is free then.
void closeAndWait(const Listeners& group) {
  for (const auto& ln : group)
    if (ln) ostrel::postClose(ln);
  for (const auto& ln : group)
    if (ln) waitForPosted(ln->get_executor());
}

Listeners groupOf(const PortListener& pl) {
  Listeners all{pl.listener};
  all.insert(all.end(), pl.others.begin(), pl.others.end());
  return all;
}

// Runs f() on ctx and returns its result, from the controller's thread. A
// context makes its reactor at its first socket, which can fail (no
// descriptor left) with an exception: that becomes the result's error.
template <class T, class F>
ostrel::Result<T> runOn(asio::io_context& ctx, std::string_view what, F f) {
  std::promise<ostrel::Result<T>> done;
  asio::post(ctx, [&] {
    try {
      done.set_value(f());
    } catch (const std::system_error& e) {
      done.set_value(std::unexpected(ostrel::Error::system(std::string(what), e.code())));
    }
  });
  return done.get_future().get();
}

// Fails as listenTcp would where something listens on the port already.
// The group's listeners set SO_REUSEPORT, with which they would join the
// listeners of another program of this user on the port instead of failing;
// a bind without it first keeps "address already in use" for a port taken.
ostrel::Result<void> checkPortFree(asio::io_context& ctx, const std::string& port) {
  const ostrel::Result<std::uint16_t> number = ostrel::parsePort(port, false);
  if (!number || *number == 0) return {};  // listenTcp reports a bad text; 0 is always free
  const std::string where = fmt::format("listen tcp :{}", port);
  return runOn<void>(ctx, where, [&]() -> ostrel::Result<void> {
    tcp::acceptor probe(ctx);
    const ostrel::Result<tcp::endpoint> bound = ostrel::bindSocket(
        probe, tcp::endpoint(asio::ip::address_v6::any(), *number), {.reuseAddress = true});
    if (!bound) return std::unexpected(bound.error().prefixed(where));
    std::error_code ignored;
    probe.close(ignored);
    return {};
  });
}

// Binds one listener of the group on ctx, from the controller's thread.
ostrel::Result<std::shared_ptr<tcp::acceptor>> listenOn(asio::io_context& ctx, const std::string& port) {
  return runOn<std::shared_ptr<tcp::acceptor>>(
      ctx, fmt::format("listen tcp :{}", port), [&]() -> ostrel::Result<std::shared_ptr<tcp::acceptor>> {
        ostrel::Result<tcp::acceptor> ln =
            ostrel::listenTcp(ctx, port, {.reuseAddress = true, .reusePort = true});
        if (!ln) return std::unexpected(std::move(ln.error()));
        return std::make_shared<tcp::acceptor>(std::move(*ln));
      });
}

}  // namespace

PortController::PortController(Server& server)
    : server_(server), work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}

PortController::~PortController() {
  work_.reset();
  thread_.join();
}

template <class F>
auto PortController::submit(F f) -> std::future<decltype(f())> {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  asio::post(ctx_, [task] { (*task)(); });
  return result;
}

ostrel::Result<void> PortController::openStream(const std::string& port, const std::string& password) {
  if (ostrel::Result<std::uint16_t> number = ostrel::parsePort(port, false); number && *number == 0) {
    ostrel::Error refused(fmt::format("listen tcp :{}: {}", port, kErrPortZero));
    ostrel::log::printf("error listening port {}: {}\n", port, refused);
    return std::unexpected(std::move(refused));
  }
  // One listener per worker, each made on the context its listener task runs
  // on, so that every connection is accepted and served on one thread. The
  // port opens whole or not at all: a listener that cannot be bound closes
  // those bound before it.
  Listeners group;
  ostrel::Result<void> opened = checkPortFree(server_.workers.at(0), port);
  for (std::size_t i = 0; opened && i < server_.workers.size(); ++i) {
    ostrel::Result<std::shared_ptr<tcp::acceptor>> ln = listenOn(server_.workers.at(i), port);
    if (!ln) {
      opened = std::unexpected(std::move(ln.error()));
      break;
    }
    group.push_back(std::move(*ln));
  }
  if (!opened) {
    closeAndWait(group);
    ostrel::log::errorf("error listening port {}: {}\n", port, opened.error());
    return opened;
  }
  server_.passwdManager.add(port, password, group.front(), Listeners(group.begin() + 1, group.end()));
  server_.metrics.openPort(port);
  ostrel::log::printf("server listening port {} ...\n", port);
  startListeners(server_, port, password, group);
  return {};
}

std::future<ostrel::Result<void>> PortController::open(std::string port, std::string password) {
  return submit([this, port = std::move(port), password = std::move(password)] {
    ostrel::Result<void> opened = openStream(port, password);
    // A datagram socket that cannot be opened is logged by runUDP and leaves
    // the port's stream side as it is. A port whose stream side failed gets
    // no datagram side: without a stream entry, removal could not close it.
    if (opened && server_.settings.udp) (void)runUDP(server_, port, password);
    return opened;
  });
}

PortController::Update PortController::applyUpdate(const std::string& port, const std::string& password) {
  std::optional<PortListener> pl = server_.passwdManager.get(port);
  if (!pl) {
    ostrel::log::printf("new port {} added\n", port);
  } else if (pl->password == password) {
    return {};
  } else {
    ostrel::log::printf("closing port {} to update password\n", port);
    closeAndWait(groupOf(*pl));
  }
  Update update{openStream(port, password), {}};
  if (!update.stream) update.datagram = update.stream;
  else if (server_.settings.udp) update.datagram = updateUdpPasswd(port, password);
  return update;
}

std::future<ostrel::Result<void>> PortController::updatePortPasswd(std::string port, std::string password) {
  return submit([this, port = std::move(port), password = std::move(password)] {
    return applyUpdate(port, password).stream;
  });
}

void PortController::updatePortPasswd(std::string port, std::string password,
                                      std::function<void(Update)> done) {
  asio::post(ctx_, [this, port = std::move(port), password = std::move(password), done = std::move(done)] {
    done(applyUpdate(port, password));
  });
}

ostrel::Result<void> PortController::updateUdpPasswd(const std::string& port, const std::string& password) {
  std::optional<UDPListener> ul = server_.passwdManager.getUDP(port);
  if (!ul) {
    ostrel::log::printf("new udp port {} added\n", port);
  } else if (ul->password == password) {
    return {};
  } else {
    ostrel::log::printf("closing udp port {} to update password\n", port);
    // The port is bound again only once the old sockets are closed.
    closeUdpGroup(server_, ul->listener);
  }
  return runUDP(server_, port, password);
}

void PortController::applyRemove(const std::string& port) {
  std::optional<PortListener> pl = server_.passwdManager.get(port);
  std::optional<UDPListener> ul = server_.passwdManager.getUDP(port);
  // The datagram group first, while it is still registered: once del has
  // closed the group's first socket, its relay task may end and drop the
  // group, and the other workers' sockets would then close unwaited.
  if (server_.settings.udp && ul && ul->listener) closeUdpGroup(server_, ul->listener);
  server_.passwdManager.del(port);
  server_.metrics.closePort(port);
  // del posted the closes; the port is free once they have run.
  if (pl)
    for (const auto& ln : groupOf(*pl))
      if (ln) waitForPosted(ln->get_executor());
}

std::future<void> PortController::remove(std::string port) {
  return submit([this, port = std::move(port)] { applyRemove(port); });
}

void PortController::remove(std::string port, std::function<void()> done) {
  asio::post(ctx_, [this, port = std::move(port), done = std::move(done)] {
    applyRemove(port);
    done();
  });
}
