#include "ostrel-server/ports/controller.h"

#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include <asio/post.hpp>

#include "ostrel-server/core/fd_limit.h"
#include "ostrel-server/core/inherited_fds.h"
#include "ostrel-server/core/port_claim.h"
#include "ostrel-server/core/registry.h"
#include "ostrel-server/core/server.h"
#include "ostrel-server/ports/listener.h"
#include "ostrel-server/udp/udp_relay.h"
#include "ostrel/base/log.h"
#include "ostrel/net/addr.h"
#include "ostrel/net/bind.h"
#include "ostrel/net/close.h"
#include "ostrel/net/tcp_stream.h"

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

// Takes the port's claim and fails as listenTcp would where something listens
// on the port already. The group's listeners set SO_REUSEPORT, with which
// they would join the listeners of another program of this user on the port
// instead of failing; a bind without it first keeps "address already in use"
// for a port taken, and the claim, held until the group listens, keeps
// another server from passing the same test meanwhile (PortClaim).
ostrel::Result<PortClaim> claimPort(asio::io_context& ctx, const std::string& port) {
  const ostrel::Result<std::uint16_t> number = ostrel::parsePort(port, ostrel::PortSyntax::ServiceTCP);
  if (!number || *number == 0) return PortClaim();  // listenTcp reports a bad text; 0 is refused before
  const std::string where = fmt::format("listen tcp :{}", port);
  ostrel::Result<PortClaim> claim = PortClaim::take("tcp", *number);
  if (!claim) return std::unexpected(claim.error().prefixed(where));
  ostrel::Result<void> free = runOn<void>(ctx, where, [&]() -> ostrel::Result<void> {
    tcp::acceptor probe(ctx);
    const ostrel::Result<tcp::endpoint> bound = ostrel::bindSocket(
        probe, tcp::endpoint(asio::ip::address_v6::any(), *number), {.reuseAddress = true});
    if (!bound) return std::unexpected(bound.error().prefixed(where));
    ostrel::closeQuietly(probe);
    return {};
  });
  if (!free) return std::unexpected(std::move(free.error()));
  return claim;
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

// Adopts the listeners handed over by the process this one replaces: the
// port's whole SO_REUSEPORT group, spread over `contexts` in turn (more
// sockets than contexts: some contexts get two). No socket of our own joins
// the group, and nothing is bound: the port is already ours.
ostrel::Result<Listeners> adoptListeners(const std::vector<int>& fds,
                                         const std::vector<asio::io_context*>& contexts,
                                         const std::string& port) {
  Listeners group;
  ostrel::Result<void> adopted;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    asio::io_context& ctx = *contexts[i % contexts.size()];
    if (!adopted) {
      ::close(fds[i]);
      continue;
    }
    ostrel::Result<std::shared_ptr<tcp::acceptor>> ln = runOn<std::shared_ptr<tcp::acceptor>>(
        ctx, fmt::format("listen tcp :{}", port), [&]() -> ostrel::Result<std::shared_ptr<tcp::acceptor>> {
          sockaddr_storage at{};
          socklen_t len = sizeof at;
          ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&at), &len);
          auto acceptor = std::make_shared<tcp::acceptor>(ctx);
          std::error_code ec;
          acceptor->assign(at.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fds[i], ec);
          if (ec) {
            ::close(fds[i]);
            return std::unexpected(ostrel::Error::system("adopt inherited listener", ec));
          }
          return acceptor;
        });
    if (!ln) adopted = std::unexpected(std::move(ln.error()));
    else group.push_back(std::move(*ln));
  }
  if (!adopted) {
    closeAndWait(group);
    return std::unexpected(std::move(adopted.error()));
  }
  return group;
}

}  // namespace

PortController::PortController(Server& server)
    : server_(server),
      socketBudget_(portSocketBudget()),
      work_(ctx_.get_executor()),
      thread_([this] { ctx_.run(); }) {}

PortController::~PortController() {
  // The retry timer would keep the thread running.
  asio::post(ctx_, [this] {
    closing_ = true;
    retryTimer_.cancel();
  });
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

std::vector<asio::io_context*> PortController::workersFor(const std::string& port) {
  std::size_t others = socketsHeld_;
  if (auto it = held_.find(port); it != held_.end()) others -= it->second.stream + it->second.datagram;
  const std::size_t workers = server_.workers.size();
  const std::size_t n = portGroupSize(socketBudget_, others, server_.settings.udp ? 2 : 1,
                                      expected_ > 0 ? expected_ - 1 : 0, workers);
  std::vector<asio::io_context*> contexts;
  for (std::size_t i = 0; i < n; ++i) contexts.push_back(&server_.workers.at((nextWorker_ + i) % workers));
  nextWorker_ = (nextWorker_ + n) % workers;
  return contexts;
}

void PortController::setHeld(const std::string& port, std::size_t stream, std::size_t datagram) {
  auto it = held_.find(port);
  if (it != held_.end()) socketsHeld_ -= it->second.stream + it->second.datagram;
  if (stream + datagram == 0) {
    if (it != held_.end()) held_.erase(it);
    return;
  }
  if (it == held_.end()) it = held_.emplace(port, Held{}).first;
  it->second = {stream, datagram};
  socketsHeld_ += stream + datagram;
}

ostrel::Result<void> PortController::openStream(const std::string& port, const std::string& password,
                                                const std::vector<asio::io_context*>& contexts, bool quiet) {
  if (ostrel::Result<std::uint16_t> number = listenPort(port); !number) {
    ostrel::log::errorf("error listening port {}: {}\n", port, number.error());
    return std::unexpected(std::move(number.error()));
  }
  // One listener per context, made on the context its listener task runs
  // on, so that every connection is accepted on one thread. The port opens
  // whole or not at all: a listener that cannot be bound closes those bound
  // before it. The claim is held until every listener listens.
  Listeners group;
  const std::uint16_t number = *listenPort(port);
  if (std::vector<int> fds = server_.inherited.take(InheritedFds::Kind::Tcp, number); !fds.empty()) {
    ostrel::Result<Listeners> adopted = adoptListeners(fds, contexts, port);
    if (!adopted) {
      ostrel::log::errorf("error listening port {}: {}\n", port, adopted.error());
      return std::unexpected(std::move(adopted.error()));
    }
    ostrel::log::printf("upgrade: port {} takes over {} inherited listener{}\n", port, adopted->size(),
                        adopted->size() == 1 ? "" : "s");
    group = std::move(*adopted);
    return registerStream(port, password, std::move(group));
  }
  ostrel::Result<PortClaim> claim = claimPort(*contexts.front(), port);
  ostrel::Result<void> opened;
  if (!claim) opened = std::unexpected(std::move(claim.error()));
  for (std::size_t i = 0; opened && i < contexts.size(); ++i) {
    ostrel::Result<std::shared_ptr<tcp::acceptor>> ln = listenOn(*contexts[i], port);
    if (!ln) {
      opened = std::unexpected(std::move(ln.error()));
      break;
    }
    group.push_back(std::move(*ln));
  }
  if (claim) claim->release();
  if (!opened) {
    closeAndWait(group);
    if (!quiet) ostrel::log::errorf("error listening port {}: {}\n", port, opened.error());
    return opened;
  }
  return registerStream(port, password, std::move(group));
}

ostrel::Result<void> PortController::registerStream(
    const std::string& port, const std::string& password,
    std::vector<std::shared_ptr<ostrel::tcp::acceptor>> group) {
  server_.passwdManager.add(port, password, group.front(), Listeners(group.begin() + 1, group.end()));
  changed();
  server_.metrics.openPort(port);
  setHeld(port, group.size(), held_.contains(port) ? held_[port].datagram : 0);
  ostrel::log::printf("server listening port {} ...\n", port);
  startListeners(server_, port, password, group);
  return {};
}

ostrel::Result<void> PortController::openUdp(const std::string& port, const std::string& password,
                                             const std::vector<asio::io_context*>& contexts) {
  ostrel::Result<std::size_t> opened = runUDP(server_, port, password, contexts);
  setHeld(port, held_.contains(port) ? held_[port].stream : 0, opened ? *opened : 0);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

void PortController::expectPorts(std::size_t ports) {
  asio::post(ctx_, [this, ports] { expected_ = ports; });
}

std::future<ostrel::Result<void>> PortController::open(std::string port, std::string password) {
  return submit([this, port = std::move(port), password = std::move(password)] {
    const std::vector<asio::io_context*> contexts = workersFor(port);
    if (expected_ > 0) --expected_;
    ostrel::Result<void> opened = openStream(port, password, contexts);
    // A datagram socket that cannot be opened is logged by runUDP and leaves
    // the port's stream side as it is. A port whose stream side failed gets
    // no datagram side: without a stream entry, removal could not close it.
    if (opened && server_.settings.udp) (void)openUdp(port, password, contexts);
    return opened;
  });
}

PortController::Update PortController::applyUpdate(const std::string& port, const std::string& password,
                                                   bool retry) {
  // This update takes the place of an attempt still to come.
  dropRetry(port);
  // A port no listener could open is refused before it is called added.
  if (ostrel::Result<std::uint16_t> number = listenPort(port); !number) {
    ostrel::log::errorf("error listening port {}: {}\n", port, number.error());
    return {std::unexpected(number.error()), std::unexpected(number.error())};
  }
  std::optional<PortListener> pl = server_.passwdManager.get(port);
  if (!pl) {
    ostrel::log::printf("new port {} added\n", port);
  } else if (pl->password == password) {
    return {};
  } else {
    ostrel::log::printf("closing port {} to update password\n", port);
    closeAndWait(groupOf(*pl));
    setHeld(port, 0, held_.contains(port) ? held_[port].datagram : 0);
  }
  const std::vector<asio::io_context*> contexts = workersFor(port);
  Update update{openStream(port, password, contexts), {}};
  if (!update.stream && retry) retryLater(port, password);
  if (!update.stream) update.datagram = update.stream;
  else if (server_.settings.udp) update.datagram = updateUdpPasswd(port, password, contexts);
  return update;
}

std::future<ostrel::Result<void>> PortController::updatePortPasswd(std::string port, std::string password) {
  return submit([this, port = std::move(port), password = std::move(password)] {
    return applyUpdate(port, password).stream;
  });
}

std::future<ostrel::Result<void>> PortController::updatePortPasswdOrRetry(std::string port,
                                                                          std::string password) {
  return submit([this, port = std::move(port), password = std::move(password)] {
    return applyUpdate(port, password, true).stream;
  });
}

void PortController::updatePortPasswd(std::string port, std::string password,
                                      std::function<void(Update)> done) {
  asio::post(ctx_, [this, port = std::move(port), password = std::move(password), done = std::move(done)] {
    done(applyUpdate(port, password));
  });
}

ostrel::Result<void> PortController::updateUdpPasswd(const std::string& port, const std::string& password,
                                                     const std::vector<asio::io_context*>& contexts) {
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
  return openUdp(port, password, contexts);
}

void PortController::applyRemove(const std::string& port) {
  dropRetry(port);
  std::optional<PortListener> pl = server_.passwdManager.get(port);
  std::optional<UDPListener> ul = server_.passwdManager.getUDP(port);
  // The datagram group first, while it is still registered: once del has
  // closed the group's first socket, its relay task may end and drop the
  // group, and the other workers' sockets would then close unwaited.
  if (server_.settings.udp && ul && ul->listener) closeUdpGroup(server_, ul->listener);
  server_.passwdManager.del(port);
  server_.metrics.closePort(port);
  setHeld(port, 0, 0);
  if (pl || ul) changed();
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

void PortController::flush() {
  // A change callback is queued from inside the operation that made the
  // change, so before this.
  submit([] {}).wait();
}

std::vector<std::string> PortController::failedPorts() const {
  std::lock_guard lock(failedMu_);
  return failed_;
}

void PortController::changed() {
  if (changePending_ || !changed_) return;
  changePending_ = true;
  asio::post(ctx_, [this] {
    changePending_ = false;
    changed_();
  });
}

void PortController::publishFailed() {
  std::vector<std::string> ports;
  for (const auto& [port, password] : retries_) ports.push_back(port);
  {
    std::lock_guard lock(failedMu_);
    failed_ = std::move(ports);
  }
  changed();
}

void PortController::retryLater(const std::string& port, const std::string& password) {
  retries_.insert_or_assign(port, password);
  server_.metrics.failPort(port);
  publishFailed();
  armRetry();
}

void PortController::dropRetry(const std::string& port) {
  auto it = retries_.find(port);
  if (it == retries_.end()) return;
  retries_.erase(it);
  server_.metrics.unfailPort(port);
  publishFailed();
}

void PortController::armRetry() {
  if (retryArmed_ || closing_ || retries_.empty()) return;
  retryArmed_ = true;
  retryTimer_.expires_after(retryInterval_);
  retryTimer_.async_wait([this](std::error_code ec) {
    retryArmed_ = false;
    if (ec || closing_) return;
    retryNow();
    armRetry();
  });
}

void PortController::retryNow() {
  bool opened = false;
  for (auto it = retries_.begin(); it != retries_.end();) {
    const std::string& port = it->first;
    const std::string& password = it->second;
    const std::vector<asio::io_context*> contexts = workersFor(port);
    if (!openStream(port, password, contexts, true)) {
      ++it;
      continue;
    }
    if (server_.settings.udp) (void)updateUdpPasswd(port, password, contexts);
    server_.metrics.unfailPort(port);
    it = retries_.erase(it);
    opened = true;
  }
  if (opened) publishFailed();
}

std::future<void> PortController::handOver() {
  return submit([this] {
    std::vector<std::shared_ptr<ostrel::udp::socket>> datagram;
    for (const std::string& port : server_.passwdManager.ports()) {
      if (std::optional<PortListener> pl = server_.passwdManager.get(port)) closeAndWait(groupOf(*pl));
      std::optional<UDPListener> ul = server_.passwdManager.getUDP(port);
      if (!ul || !ul->listener) continue;
      std::lock_guard lock(server_.udpTables.groupsMu);
      if (auto it = server_.udpTables.groups.find(ul->listener.get()); it != server_.udpTables.groups.end())
        if (std::shared_ptr<UdpGroup> group = it->second.lock())
          for (const auto& weak : group->sockets)
            if (auto sock = weak.lock()) datagram.push_back(std::move(sock));
    }
    // A relay's pending receive ends (operation aborted), and the relay,
    // seeing the hand-over, ends without closing its socket.
    for (const auto& sock : datagram)
      asio::post(sock->get_executor(), [sock] {
        // Fails only on a closed socket, whose receive has ended already.
        std::error_code ignored;
        sock->cancel(ignored);
      });
    for (const auto& sock : datagram) waitForPosted(sock->get_executor());
  });
}
