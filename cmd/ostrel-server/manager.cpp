#include "manager.h"

#include <array>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "controller.h"
#include "manager_request.h"
#include "ostrel/bind.h"
#include "ostrel/log.h"
#include "ostrel/manager/protocol.h"
#include "ostrel/net.h"
#include "ostrel/printable.h"
#include "server.h"
#include "subscribers.h"
#include "ticker.h"

using ostrel::udp;
using namespace ostrel::manager;

// Held by shared_ptr in the Manager and in each task, so it lasts until the last of them lets go.
struct Manager::State {
  State(Server& s, asio::io_context& ctx) : server(s), socket(ctx), tick(ctx) {}

  Server& server;
  udp::socket socket;
  asio::steady_timer tick;  // the report task's wait; cancelled by the stop
  SubscriberSet subscribers;
  bool stopped = false;     // the stop signal: raised when the command loop ends
  bool capLogged = false;   // one log line per time the set is found full
  // Set by start; tells the destructor whether the two promises below will be fulfilled.
  bool started = false;
  std::promise<void> loopDone, reportDone;
};

namespace {

std::string handleAddPort(Server& server, std::string_view payload) {
  ManagerRequest req = decodeManagerRequest(payload);
  if (std::string fault = addRequestFault(req); !fault.empty()) {
    // The reason, not the payload: it can hold a password.
    ostrel::bare::errPrintln("Failed to parse add req: ", fault);
    return std::string(kReplyErr);
  }
  // addRequestFault has made sure that serverPort holds a value, but it may still name no port:
  // true as "server_port" passes that check and gives "" here.
  std::string port = parsePortNum(*req.serverPort);
  if (port.empty()) return std::string(kReplyErr);
  // Not waited for: "ok" says only that the request was well formed. A port
  // that cannot be opened is logged by the controller.
  server.controller.updatePortPasswd(std::move(port), std::move(req.password));
  return std::string(kReplyOk);
}

std::string handleRemovePort(Server& server, std::string_view payload) {
  ManagerRequest req = decodeManagerRequest(payload);
  // A payload that is not a JSON object leaves serverPort empty too, so this one test covers the
  // decoding faults as well.
  if (!req.serverPort) {
    ostrel::bare::errPrintln("Failed to parse remove req: ", ostrel::printable(payload));
    return std::string(kReplyErr);
  }
  std::string port = parsePortNum(*req.serverPort);
  if (port.empty()) return std::string(kReplyErr);
  ostrel::log::printf("closing port {}\n", port);
  server.controller.remove(std::move(port));
  return std::string(kReplyOk);
}

// Every period, a fresh report to each subscriber. Ends at the stop signal.
asio::awaitable<void> reportTask(std::shared_ptr<Manager::State> st) {
  Ticker ticker(Ticker::Clock::now(), kReportPeriod);
  while (!st->stopped) {
    st->tick.expires_at(ticker.take(Ticker::Clock::now()));
    co_await st->tick.async_wait(ostrel::kAwaitTuple);
    // The stop cancels the timer and so ends the wait early; the flag, not the wait's result,
    // decides whether to send.
    if (st->stopped) break;
    for (const udp::endpoint& to : st->subscribers.list()) {
      // Built anew for each subscriber, because the totals can move on while an earlier send is
      // pending.
      const std::string report = formatReport(st->server.passwdManager.getTrafficStats());
      co_await st->socket.async_send_to(asio::buffer(report), to, ostrel::kAwaitTuple);
      // The stop can come during a send, when there is no timer wait to cancel; this test keeps
      // the loop from going on to the next subscriber.
      if (st->stopped) break;
    }
  }
  st->reportDone.set_value();
}

asio::awaitable<void> subscribe(Manager::State& st, const udp::endpoint& from) {
  switch (st.subscribers.add(from)) {
    case SubscriberSet::Added::Full:
      // Repeated pings against a full set log one line; unsubscribe lowers the flag once a place
      // is free.
      if (!st.capLogged) {
        st.capLogged = true;
        ostrel::log::printf("manager: {} subscribers already, ignoring ping from {}\n",
                            SubscriberSet::kMaxSubscribers, ostrel::addrText(from));
      }
      co_return;  // no pong: the sender is not subscribed
    case SubscriberSet::Added::New:
    case SubscriberSet::Added::Known: break;
  }
  co_await st.socket.async_send_to(asio::buffer(kReplyPong), from, ostrel::kAwaitTuple);
}

asio::awaitable<void> unsubscribe(Manager::State& st, const udp::endpoint& from) {
  // The pong goes out whether or not the sender was subscribed; only a real removal frees a place
  // and re-arms the log line.
  co_await st.socket.async_send_to(asio::buffer(kReplyPong), from, ostrel::kAwaitTuple);
  if (st.subscribers.remove(from)) st.capLogged = false;
}

// The command loop, for the life of the socket.
asio::awaitable<void> managerDaemon(std::shared_ptr<Manager::State> st) {
  // A destructor runs on each way out of the loop, an exception included. The flag covers a report
  // task that is busy sending, the cancel one that is waiting on its timer. loopDone comes last,
  // since ~Manager moves on once it is set.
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
    std::array<std::uint8_t, kManagerBufSize> buf{};  // fresh and zero-filled for every datagram
    udp::endpoint from;
    auto [ec, n] = co_await st->socket.async_receive_from(asio::buffer(buf), from, ostrel::kAwaitTuple);
    if (ec) {
      // A closed socket is the destructor's order to end. Another error concerns this receive
      // only, and the loop goes on.
      if (!st->socket.is_open()) co_return;
      ostrel::bare::errPrintln("Failed to read UDP manage msg, error: ",
                               ostrel::Error::system("read", ec));
      continue;
    }
    // The whole buffer is passed, not just the n bytes received: the zero padding is trimmed off
    // the payload. cmd.payload points into buf, so it must not be kept beyond this turn of the
    // loop.
    const ParsedCommand cmd = parseCommand(buf);
    std::string reply;
    switch (cmd.command) {
      case ManagerCommand::Add: reply = handleAddPort(st->server, cmd.payload); break;
      case ManagerCommand::Remove: reply = handleRemovePort(st->server, cmd.payload); break;
      case ManagerCommand::PingStop: co_await unsubscribe(*st, from); break;
      case ManagerCommand::Ping: co_await subscribe(*st, from); break;
      case ManagerCommand::Unknown: break;
    }
    // Empty for both pings, which have sent their own answer, and for an unknown command, which
    // gets none.
    if (reply.empty()) continue;
    auto [sendEc, sent] = co_await st->socket.async_send_to(asio::buffer(reply), from, ostrel::kAwaitTuple);
    if (sendEc)
      ostrel::bare::errPrintln("Failed to write UDP manage msg, error: ",
                               ostrel::Error::system("write", sendEc));
  }
}

}  // namespace

Manager::Manager(std::shared_ptr<State> state) : state_(std::move(state)) {}

ostrel::Result<udp::endpoint> Manager::resolve(Server& server, const std::string& address) {
  std::string host, port;
  std::string_view why;
  if (!ostrel::splitHostPort(address, host, port, &why))
    return std::unexpected(ostrel::Error(fmt::format("address {}: {}", address, why)));
  if (host.empty()) {
    // All local addresses of both families, as the stream ports listen.
    ostrel::Result<std::uint16_t> number = ostrel::parsePort(port, true);
    if (!number) return std::unexpected(ostrel::Error(fmt::format("address {}: {}", address, number.error())));
    return udp::endpoint(asio::ip::address_v6::any(), *number);
  }
  // The lookup runs on a worker while this thread blocks; called from that same worker it would
  // wait for itself.
  auto found = asio::co_spawn(server.workers.next(), ostrel::resolveUdp(host, port), asio::use_future).get();
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::unexpected(ostrel::Error(fmt::format("lookup {}: no such host", host)));
  for (const udp::endpoint& e : *found)
    if (e.address().is_v4()) return e;
  return found->front();
}

ostrel::Result<std::unique_ptr<Manager>> Manager::listen(Server& server, const udp::endpoint& at) {
  asio::io_context& ctx = server.workers.next();
  auto st = std::make_shared<State>(server, ctx);
  // The socket is opened on the worker it will live on.
  std::promise<ostrel::Result<udp::endpoint>> opened;
  asio::post(ctx, [&] { opened.set_value(ostrel::bindSocket(st->socket, at)); });
  if (ostrel::Result<udp::endpoint> bound = opened.get_future().get(); !bound)
    return std::unexpected(bound.error().prefixed(fmt::format("listen udp {}", ostrel::addrText(at))));
  return std::unique_ptr<Manager>(new Manager(std::move(st)));
}

Manager::~Manager() {
  std::shared_ptr<State> st = state_;
  std::promise<void> closed;
  // Closed on the worker where the tasks use the socket. Destroying the Manager on that worker
  // would block the very thread that has to do the close.
  asio::post(st->socket.get_executor(), [&] {
    std::error_code ignored;
    st->socket.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  // Without start, nothing sets these promises and the waits would not end.
  if (st->started) {
    st->loopDone.get_future().wait();
    st->reportDone.get_future().wait();
  }
}

void Manager::start() {
  // A second command loop would set the same promises again, which throws.
  if (state_->started) return;
  state_->started = true;
  asio::co_spawn(state_->socket.get_executor(), managerDaemon(state_), asio::detached);
}

udp::endpoint Manager::localEndpoint() const {
  std::promise<udp::endpoint> ep;
  // Asked on the socket's worker, like the tasks' own use of it. After a bind to port 0 this gives
  // the number the system chose; on an error, a default endpoint.
  asio::post(state_->socket.get_executor(), [&] {
    std::error_code ignored;
    ep.set_value(state_->socket.local_endpoint(ignored));
  });
  return ep.get_future().get();
}
