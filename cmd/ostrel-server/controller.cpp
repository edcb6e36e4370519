#include "controller.h"

#include <memory>

#include <asio/post.hpp>

#include "listener.h"
#include "ostrel/addr.h"
#include "ostrel/log.h"
#include "ostrel/net.h"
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

template <class Closable>
void closeAndWait(const std::shared_ptr<Closable>& obj) {
  if (!obj) return;
  ostrel::postClose(obj);
  waitForPosted(obj->get_executor());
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
  // The acceptor is made on the context its listener task will run on.
  asio::io_context& ctx = server_.workers.next();
  std::promise<ostrel::Result<ostrel::tcp::acceptor>> bound;
  asio::post(ctx, [&] { bound.set_value(ostrel::listenTcp(ctx, port)); });
  ostrel::Result<ostrel::tcp::acceptor> opened = bound.get_future().get();
  if (!opened) {
    ostrel::log::errorf("error listening port {}: {}\n", port, opened.error());
    return std::unexpected(std::move(opened.error()));
  }
  auto ln = std::make_shared<ostrel::tcp::acceptor>(std::move(*opened));
  server_.passwdManager.add(port, password, ln);
  server_.metrics.openPort(port);
  ostrel::log::printf("server listening port {} ...\n", port);
  startListener(server_, port, password, std::move(ln));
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
    closeAndWait(pl->listener);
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
  if (pl && pl->listener) waitForPosted(pl->listener->get_executor());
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
