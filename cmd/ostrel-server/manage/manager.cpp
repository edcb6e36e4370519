#include "ostrel-server/manage/manager.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "ostrel-server/core/server.h"
#include "ostrel-server/core/version.h"
#include "ostrel-server/manage/manager_request.h"
#include "ostrel-server/manage/subscribers.h"
#include "ostrel-server/manage/ticker.h"
#include "ostrel-server/ports/controller.h"
#include "ostrel/base/log.h"
#include "ostrel/base/printable.h"
#include "ostrel/net/bind.h"
#include "ostrel/net/close.h"
#include "ostrel/net/resolver.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/protocol/manager_protocol.h"

using ostrel::udp;
using namespace ostrel::manager;

struct Manager::State {
  State(Server& s, PortController& c, asio::io_context& ctx, Clock::duration period)
      : server(s), controller(c), socket(ctx), tick(ctx), resumeWait(ctx), reportPeriod(period) {}

  Server& server;
  PortController& controller;  // applies add: and remove:
  udp::socket socket;
  asio::steady_timer tick;  // the report task's wait; cancelled by the stop
  // A paused command loop waits on it; resume and the stop cancel it.
  asio::steady_timer resumeWait;
  bool paused = false;
  std::promise<void>* parked = nullptr;  // set once the loop waits, for pause()
  const Clock::duration reportPeriod;
  SubscriberSet subscribers;
  bool stopped = false;         // the stop signal: raised when the command loop ends
  bool capLogged = false;       // one log line per time the set is found full
  bool sendFailLogged = false;  // one log line until a report cycle sends every report
  bool started = false;
  std::promise<void> loopDone, reportDone;
  // The start told by info (the manager opens at start-up).
  const std::int64_t startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  // Info answers are far larger than their question, and a question's sender
  // can be forged: what they send in one second is bounded.
  Clock::time_point infoSecond{};
  std::size_t infoBytes = 0;
};

namespace {

using StatePtr = std::shared_ptr<Manager::State>;

// Reads what the kernel queued on the socket's error queue (IP_RECVERR,
// IPV6_RECVERR): each entry names the destination of a datagram that an
// ICMP error answered, and a subscriber whose reports bounce is dropped.
// True when there was at least one entry.
bool drainBounces(Manager::State& st) {
  bool any = false;
  for (;;) {
    sockaddr_storage name{};
    std::array<char, 512> control{};
    std::array<char, 64> data{};
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_name = &name;
    msg.msg_namelen = sizeof name;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (::recvmsg(st.socket.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return any;
    }
    any = true;
    bool bounced = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err err{};
      std::memcpy(&err, CMSG_DATA(c), sizeof err);
      bounced = bounced || err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6;
    }
    if (!bounced || msg.msg_namelen == 0 || msg.msg_namelen > sizeof name) continue;
    udp::endpoint to;
    if (msg.msg_namelen > to.capacity()) continue;
    std::memcpy(to.data(), &name, msg.msg_namelen);
    to.resize(msg.msg_namelen);
    if (st.subscribers.remove(to)) {
      st.capLogged = false;
      if (st.server.settings.debug.on)
        ostrel::log::printf("manager: reports to {} bounce, subscription dropped\n", ostrel::addrText(to));
    }
  }
}

// The errno of a system error (asio's category does not compare equal to
// std::errc), 0 for other errors.
int errnoOf(const std::error_code& ec) {
  const std::error_category& cat = ec.category();
  if (cat == asio::system_category() || cat == std::system_category() || cat == std::generic_category())
    return ec.value();
  return 0;
}

// Errors that an ICMP error for something the socket sent leaves behind, on
// the next receive or send of the socket; they say nothing about the socket.
bool fromIcmp(const std::error_code& ec) {
  switch (errnoOf(ec)) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ECONNRESET:
    case EPROTO:
    case EMSGSIZE:
    case ETIMEDOUT:
    case ENOPROTOOPT: return true;
    default: return false;
  }
}

// Sends one datagram. An ICMP error that answered an earlier datagram, to
// anyone, is also reported by the next send on the socket (which then sends
// nothing): such a send is tried again after the error queue is read.
asio::awaitable<std::error_code> sendTo(StatePtr st, std::string_view datagram, udp::endpoint to) {
  std::error_code ec;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto [sendEc, sent] = co_await st->socket.async_send_to(asio::buffer(datagram), to, ostrel::kAwaitTuple);
    ec = sendEc;
    if (!ec || !fromIcmp(ec) || !st->socket.is_open()) break;
    drainBounces(*st);
  }
  co_return ec;
}

// A reply that waits for the port controller: sent once the update is done,
// or "err" when it is not done within kReplyWait. Lives on the manager's
// context; the command loop goes on meanwhile.
struct PendingReply {
  PendingReply(StatePtr s, const udp::endpoint& t, std::string w)
      : st(std::move(s)), to(t), what(std::move(w)), timer(st->socket.get_executor()) {}
  StatePtr st;
  udp::endpoint to;
  std::string what;  // "add of port 8388", for the time-out line
  asio::steady_timer timer;
  bool answered = false;
};

asio::awaitable<void> sendReply(StatePtr st, udp::endpoint to, std::string reply) {
  if (!st->socket.is_open()) co_return;
  const std::error_code ec = co_await sendTo(st, reply, to);
  if (ec && ec != asio::error::operation_aborted && st->socket.is_open())
    ostrel::bare::errPrintln("Failed to write UDP manage msg, error: ", ostrel::Error::system("write", ec));
}

// On the manager's context: the first answer counts.
void answer(const std::shared_ptr<PendingReply>& p, std::string_view reply) {
  if (p->answered) return;
  p->answered = true;
  p->timer.cancel();
  asio::co_spawn(p->st->socket.get_executor(), sendReply(p->st, p->to, std::string(reply)), asio::detached);
}

std::shared_ptr<PendingReply> awaitController(const StatePtr& st, const udp::endpoint& from,
                                              std::string what) {
  auto p = std::make_shared<PendingReply>(st, from, std::move(what));
  p->timer.expires_after(kReplyWait);
  p->timer.async_wait([p](std::error_code ec) {
    if (ec || p->answered) return;
    ostrel::log::printf("manager: {} not done within {} ms, answered err\n", p->what,
                        std::chrono::duration_cast<std::chrono::milliseconds>(kReplyWait).count());
    answer(p, kReplyErr);
  });
  return p;
}

// Hands the controller's result to the manager's context. The callback runs
// on the controller's thread and gives up its reference there, so the reply
// (and its timer) is only ever touched and destroyed on the manager's context.
template <class Result>
auto onManagerContext(std::shared_ptr<PendingReply> p, std::string_view (*reply)(const Result&)) {
  return [p = std::move(p), reply](Result r) mutable {
    auto ex = p->st->socket.get_executor();
    asio::post(ex, [p = std::move(p), reply, r = std::move(r)] { answer(p, reply(r)); });
  };
}

std::string_view updateReply(const PortController::Update& u) {
  return u.stream && u.datagram ? kReplyOk : kReplyErr;
}

// The immediate reply to an add:, or nothing when the reply waits for the
// port to be opened: "ok" once it listens (with -u, on both sides), "err"
// when it cannot be (in use, out of range, 0; "error listening port" is
// logged) or is not open within kReplyWait.
std::optional<std::string> handleAddPort(const StatePtr& st, const udp::endpoint& from,
                                         std::string_view payload) {
  ManagerRequest req = decodeManagerRequest(payload);
  if (ostrel::Result<void> fault = addRequestFault(req); !fault) {
    // The reason, not the payload: it can hold a password.
    ostrel::bare::errPrintln("Failed to parse add req: ", fault.error().message());
    return std::string(kReplyErr);
  }
  ostrel::Result<std::string> port = parsePortNum(*req.serverPort);
  if (!port) return std::string(kReplyErr);
  auto p = awaitController(st, from, fmt::format("add of port {}", ostrel::printable(*port)));
  st->controller.updatePortPasswd(std::move(*port), std::move(req.password),
                                  onManagerContext<PortController::Update>(std::move(p), updateReply));
  return std::nullopt;
}

struct Removed {};
std::string_view removedReply(const Removed&) {
  return kReplyOk;
}

// The immediate reply to a remove:, or nothing when it waits for the port to
// be closed: "ok" then, also when no such port was open.
std::optional<std::string> handleRemovePort(const StatePtr& st, const udp::endpoint& from,
                                            std::string_view payload) {
  ManagerRequest req = decodeManagerRequest(payload);
  if (!req.serverPort) {
    ostrel::bare::errPrintln("Failed to parse remove req: ", ostrel::printable(payload));
    return std::string(kReplyErr);
  }
  ostrel::Result<std::string> port = parsePortNum(*req.serverPort);
  if (!port) return std::string(kReplyErr);
  ostrel::log::printf("closing port {}\n", *port);
  auto p = awaitController(st, from, fmt::format("remove of port {}", ostrel::printable(*port)));
  auto done = onManagerContext<Removed>(std::move(p), removedReply);
  st->controller.remove(std::move(*port), [done = std::move(done)]() mutable { done(Removed{}); });
  return std::nullopt;
}

// Send errors that say the address cannot be reached (rather than that the
// host is short of buffers for a moment): its subscription goes.
bool unreachable(const std::error_code& ec) {
  switch (errnoOf(ec)) {
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ECANCELED: return false;
    default: return ec != asio::error::operation_aborted;
  }
}

// Every period, a fresh report to each subscriber, in as many datagrams as
// it takes. Ends at the stop signal.
asio::awaitable<void> reportTask(StatePtr st) {
  Ticker ticker(Ticker::Clock::now(), st->reportPeriod);
  while (!st->stopped) {
    st->tick.expires_at(ticker.take(Ticker::Clock::now()));
    co_await st->tick.async_wait(ostrel::kAwaitTuple);
    if (st->stopped) break;
    if (st->paused) continue;  // the process that replaces this one reports
    bool allSent = true;
    for (const udp::endpoint& to : st->subscribers.list()) {
      const std::vector<std::string> parts = formatReports(st->server.passwdManager.getTrafficStats());
      for (const std::string& part : parts) {
        const std::error_code ec = co_await sendTo(st, part, to);
        if (st->stopped) break;
        if (!ec) continue;
        allSent = false;
        if (!st->sendFailLogged) {
          st->sendFailLogged = true;
          ostrel::log::printf("manager: cannot send a report to {}: {}\n", ostrel::addrText(to),
                              ostrel::Error::system("write", ec));
        }
        if (unreachable(ec)) st->subscribers.remove(to);
        break;
      }
      if (st->stopped) break;
    }
    if (allSent) st->sendFailLogged = false;
  }
  st->reportDone.set_value();
}

asio::awaitable<void> subscribe(StatePtr st, udp::endpoint from) {
  udp::endpoint replaced;
  if (st->subscribers.add(from, &replaced) == SubscriberSet::Added::Replaced && !st->capLogged) {
    st->capLogged = true;
    ostrel::log::warnf("manager: {} subscribers already, {} takes the place of {} (pinged longest ago)\n",
                       SubscriberSet::kMaxSubscribers, ostrel::addrText(from), ostrel::addrText(replaced));
  }
  co_await sendTo(st, kReplyPong, from);
}

asio::awaitable<void> unsubscribe(StatePtr st, udp::endpoint from) {
  co_await sendTo(st, kReplyPong, from);
  if (st->subscribers.remove(from)) st->capLogged = false;
}

// The most bytes of info answers sent in one second: far beyond what
// operators' tools ask (a fleet tool asks once a round), little for a
// reflection of forged questions. Beyond it a question goes unanswered, and
// the tool falls back to a report.
constexpr std::size_t kInfoBytesPerSecond = 1 << 20;

// The info answer, to the sender alone, in as many datagrams as it takes.
asio::awaitable<void> answerInfo(StatePtr st, udp::endpoint from) {
  ServerInfo info;
  info.version = kVersion;
  info.startedMs = st->startedMs;
  info.workers = static_cast<std::int64_t>(st->server.workers.size());
  info.ports = st->server.passwdManager.getTrafficStats();
  const std::vector<std::string> parts = formatInfo(info);
  std::size_t bytes = 0;
  for (const std::string& part : parts) bytes += part.size();
  const Manager::Clock::time_point now = Manager::Clock::now();
  if (now - st->infoSecond >= std::chrono::seconds(1)) {
    st->infoSecond = now;
    st->infoBytes = 0;
  }
  if (st->infoBytes + bytes > kInfoBytesPerSecond) co_return;
  st->infoBytes += bytes;
  for (const std::string& part : parts) {
    const std::error_code ec = co_await sendTo(st, part, from);
    if (ec || st->stopped) break;
  }
}

// The command loop, for the life of the socket.
asio::awaitable<void> managerDaemon(StatePtr st) {
  struct RaiseStop {
    Manager::State& st;
    ~RaiseStop() {
      st.stopped = true;
      st.tick.cancel();
      st.loopDone.set_value();
    }
  } raiseStop{*st};
  asio::co_spawn(st->socket.get_executor(), reportTask(st), asio::detached);

  for (;;) {
    if (st->paused) {
      if (st->parked) std::exchange(st->parked, nullptr)->set_value();
      st->resumeWait.expires_at(asio::steady_timer::time_point::max());
      co_await st->resumeWait.async_wait(ostrel::kAwaitTuple);
      if (!st->socket.is_open()) co_return;
      continue;
    }
    std::array<std::uint8_t, kManagerBufSize> buf{};  // fresh and zero-filled for every datagram
    udp::endpoint from;
    auto [ec, n] = co_await st->socket.async_receive_from(asio::buffer(buf), from, ostrel::kAwaitTuple);
    if (ec) {
      if (!st->socket.is_open()) co_return;
      if (st->paused) continue;  // cancelled by pause()
      // A bounced report or reply: not a fault of the socket.
      if (drainBounces(*st) || fromIcmp(ec)) continue;
      ostrel::bare::errPrintln("Failed to read UDP manage msg, error: ", ostrel::Error::system("read", ec));
      continue;
    }
    const ParsedCommand cmd = parseCommand(buf);
    std::optional<std::string> reply;
    switch (cmd.command) {
      case ManagerCommand::Add: reply = handleAddPort(st, from, cmd.payload); break;
      case ManagerCommand::Remove: reply = handleRemovePort(st, from, cmd.payload); break;
      case ManagerCommand::PingStop: co_await unsubscribe(st, from); break;
      case ManagerCommand::Ping: co_await subscribe(st, from); break;
      case ManagerCommand::Info: co_await answerInfo(st, from); break;
      case ManagerCommand::Unknown: break;
    }
    if (!reply) continue;
    const std::error_code sendEc = co_await sendTo(st, *reply, from);
    if (sendEc)
      ostrel::bare::errPrintln("Failed to write UDP manage msg, error: ",
                               ostrel::Error::system("write", sendEc));
  }
}

}  // namespace

Manager::Manager(std::shared_ptr<State> state) : state_(std::move(state)) {}

ostrel::Result<udp::endpoint> Manager::resolve(ostrel::WorkerPool& workers, const std::string& address) {
  const ostrel::Result<ostrel::HostPort> parts = ostrel::splitHostPort(address);
  if (!parts) return std::unexpected(ostrel::Error(fmt::format("address {}: {}", address, parts.error())));
  const std::string& host = parts->host;
  const std::string& port = parts->port;
  if (host.empty()) {
    // All local addresses of both families, as the stream ports listen.
    ostrel::Result<std::uint16_t> number = ostrel::parsePort(port, ostrel::PortSyntax::ServiceUDP);
    if (!number)
      return std::unexpected(ostrel::Error(fmt::format("address {}: {}", address, number.error())));
    return udp::endpoint(asio::ip::address_v6::any(), *number);
  }
  auto found = asio::co_spawn(workers.next(), ostrel::resolveUdp(host, port), asio::use_future).get();
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::unexpected(ostrel::Error(fmt::format("lookup {}: no such host", host)));
  for (const udp::endpoint& e : *found)
    if (e.address().is_v4()) return e;
  return found->front();
}

ostrel::Result<std::unique_ptr<Manager>> Manager::listen(Server& server, PortController& controller,
                                                         const udp::endpoint& at,
                                                         Clock::duration reportPeriod) {
  asio::io_context& ctx = server.workers.next();
  auto st = std::make_shared<State>(server, controller, ctx, reportPeriod);
  // The socket is opened on the worker it will live on.
  std::promise<ostrel::Result<udp::endpoint>> opened;
  // The socket handed over by the process this one replaces, if any: the
  // address is ours already, and commands queued on it are kept.
  std::vector<int> inherited;
  if (at.port() != 0) inherited = server.inherited.take(InheritedFds::Kind::Manager, at.port());
  for (std::size_t i = 1; i < inherited.size(); ++i) ::close(inherited[i]);
  asio::post(ctx, [&] {
    ostrel::Result<udp::endpoint> bound;
    if (!inherited.empty()) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      ::getsockname(inherited.front(), reinterpret_cast<sockaddr*>(&sa), &len);
      std::error_code ec;
      st->socket.assign(sa.ss_family == AF_INET ? udp::v4() : udp::v6(), inherited.front(), ec);
      if (ec) {
        ::close(inherited.front());
        bound = std::unexpected(ostrel::Error::system("adopt inherited socket", ec));
      } else {
        bound = st->socket.local_endpoint(ec);
      }
    } else {
      bound = ostrel::bindSocket(st->socket, at);
    }
    if (bound) {
      // ICMP errors for the reports and replies it sends are queued on the
      // socket (see drainBounces); a dual-stack socket needs both options.
      const int on = 1;
      if (bound->address().is_v6())
        ::setsockopt(st->socket.native_handle(), SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
      ::setsockopt(st->socket.native_handle(), SOL_IP, IP_RECVERR, &on, sizeof on);
    }
    opened.set_value(std::move(bound));
  });
  if (ostrel::Result<udp::endpoint> bound = opened.get_future().get(); !bound)
    return std::unexpected(bound.error().prefixed(fmt::format("listen udp {}", ostrel::addrText(at))));
  return std::unique_ptr<Manager>(new Manager(std::move(st)));
}

Manager::~Manager() {
  std::shared_ptr<State> st = state_;
  std::promise<void> closed;
  asio::post(st->socket.get_executor(), [&] {
    ostrel::closeQuietly(st->socket);
    st->resumeWait.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  if (st->started) {
    st->loopDone.get_future().wait();
    st->reportDone.get_future().wait();
  }
}

void Manager::start() {
  if (state_->started) return;
  state_->started = true;
  asio::co_spawn(state_->socket.get_executor(), managerDaemon(state_), asio::detached);
}

udp::endpoint Manager::localEndpoint() const {
  std::promise<udp::endpoint> ep;
  asio::post(state_->socket.get_executor(), [&] {
    std::error_code ignored;
    ep.set_value(state_->socket.local_endpoint(ignored));
  });
  return ep.get_future().get();
}

int Manager::nativeHandle() const {
  return state_->socket.native_handle();
}

std::size_t Manager::subscriberCount() const {
  return state_->subscribers.size();
}

std::vector<udp::endpoint> Manager::subscribers() const {
  return state_->subscribers.list();
}

std::size_t Manager::restoreSubscribers(const std::vector<udp::endpoint>& latestFirst) {
  return state_->subscribers.restore(latestFirst);
}

void Manager::pause() {
  std::shared_ptr<State> st = state_;
  std::promise<void> parked;
  std::future<void> done = parked.get_future();
  asio::post(st->socket.get_executor(), [&] {
    // A loop that has not started or has ended handles nothing.
    if (!st->started || st->stopped || st->paused) {
      parked.set_value();
      return;
    }
    st->paused = true;
    st->parked = &parked;
    // Ends the pending receive (and a reply being sent); the loop then waits.
    std::error_code ignored;
    st->socket.cancel(ignored);
  });
  done.wait();
}

void Manager::resume() {
  std::shared_ptr<State> st = state_;
  asio::post(st->socket.get_executor(), [st] {
    st->paused = false;
    st->resumeWait.cancel();
  });
}
