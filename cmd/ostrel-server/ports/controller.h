// The port controller: the one place that opens, re-keys and closes ports at
// start-up and while the server runs (hang-up reload, manager).
//
// Every operation is queued to the controller's own thread and runs there
// after every operation queued before it, so the updates of one port never
// overlap: a re-key closes the old listener, waits until the close has run on
// the listener's context, and only then binds the port again. Callers on the
// main thread wait for the returned future; a caller on a worker (the manager)
// must not wait for it, since the controller may need that worker to close a
// listener. A port that cannot be opened is logged as "error listening port
// {}: {}" and reported through the future; what follows is the caller's call.
//
// A port belongs to one process: its sockets join one SO_REUSEPORT group,
// which another server of this user must never join. Every opening takes the
// port's PortClaim, makes sure that nothing is bound to the port (a bind
// without SO_REUSEPORT, refused by any socket there) and binds the whole
// group before it lets the claim go; stream and datagram sides alike.
//
// A reload's port that cannot be bound (something else holds it) is tried
// again every retryInterval() until it opens, or until an update or a
// removal of the port supersedes the attempt; failedPorts() names the ports
// waiting so, and the metrics serve them as ostrel_ports_failed.
//
// Descriptors: a side of a port opens one socket per worker while the ports'
// sockets fit in portSocketBudget() (fd_limit.h), fewer beyond that, one at
// the least (portGroupSize); the sockets of a port go to the workers in turn,
// so that ports with fewer sockets than workers spread over all of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel/base/error.h"
#include "ostrel/config/config.h"
#include "ostrel/net/tcp_stream.h"

class Server;

class PortController {
 public:
  explicit PortController(Server& server);
  // Runs what is queued, then stops its thread.
  ~PortController();
  PortController(const PortController&) = delete;
  PortController& operator=(const PortController&) = delete;

  // Opens a port: listens on it on the next worker (a port text that
  // listenPort refuses fails at once), registers the listener
  // (the port's total starts at 0), writes "server listening port {} ..." and
  // starts its listener task. With -u it also opens the port's datagram relay
  // (runUDP), whose failure is logged and leaves the stream side open; the
  // result is the stream side's, and a port whose stream side failed gets no
  // datagram side.
  std::future<ostrel::Result<void>> open(std::string port, std::string password);
  // Says that `ports` opens follow (start-up's port table): they share the
  // descriptor budget alike, rather than the first ones taking most of it.
  void expectPorts(std::size_t ports);

  // Refuses, before anything else, a port text that listenPort refuses
  // (port 0, "70000"; "error listening port {}: {}", both sides failing).
  // Opens a port that has no entry ("new port {} added"), re-keys one whose
  // password differs ("closing port {} to update password": the old listener
  // closes, its connections go on with the old key), and leaves a port with
  // the same password alone. With -u the datagram side follows: "new udp port
  // {} added", or "closing udp port {} to update password" (the old socket is
  // closed before the port is bound again), then a new relay; an unchanged
  // datagram password leaves it alone.
  std::future<ostrel::Result<void>> updatePortPasswd(std::string port, std::string password);
  // The same update, for the reload: a port whose stream side cannot be
  // bound (not a port text that listenPort refuses) is tried again every
  // retryInterval(), quietly, until it opens ("server listening port {} ...",
  // with -u its datagram side after it) or another update or a removal of
  // the port comes. The future tells the first attempt.
  std::future<ostrel::Result<void>> updatePortPasswdOrRetry(std::string port, std::string password);

  // What an update did to each side of the port: the stream side's result
  // (as the future above gives it) and, with -u, the datagram side's (a port
  // whose stream side failed has no datagram side, and its result is that
  // same failure).
  struct Update {
    ostrel::Result<void> stream;
    ostrel::Result<void> datagram;
  };
  // The same update, for a caller that must not block (the manager on its
  // worker): `done` runs on the controller's thread once the update has been
  // applied, and must only hand the result on (post it), never wait.
  void updatePortPasswd(std::string port, std::string password, std::function<void(Update)> done);

  // Closes the port's listener and forgets the port (the registry's del);
  // the connections it accepted go on. An unknown port: nothing happens.
  // With -u the datagram socket is closed too, and the port is free again when
  // the future is ready.
  std::future<void> remove(std::string port);
  // The same removal; `done` runs on the controller's thread once the port is free.
  void remove(std::string port, std::function<void()> done);

  // Returns once every operation queued before has run, and the change
  // callbacks those queued.
  void flush();

  // The ports tried again, in port text order. Safe from any thread.
  std::vector<std::string> failedPorts() const;

  // `changed` runs on the controller's thread after a change of the open or
  // failed ports; changes that follow each other in the queue (a reload's)
  // call it once after the last. Set before the first operation.
  void onChange(std::function<void()> changed) { changed_ = std::move(changed); }

  static constexpr std::chrono::seconds kRetryInterval{5};
  std::chrono::milliseconds retryInterval() const { return retryInterval_; }
  // For tests; set before the first operation.
  void setRetryInterval(std::chrono::milliseconds every) { retryInterval_ = every; }

  // The hand-over to the process that replaces this one, which holds the
  // same sockets by now: every port's listeners are closed here (the
  // sockets live on there, with what their backlogs hold) and every
  // datagram socket stops receiving but stays open, for the replies of the
  // associations made through it. Set server.handedOver first.
  std::future<void> handOver();

 private:
  template <class F>
  auto submit(F f) -> std::future<decltype(f())>;
  // The workers that a port's sockets open on, for a port about to open
  // (its own sockets, if any, counted as free).
  std::vector<asio::io_context*> workersFor(const std::string& port);
  // quiet: a failure is not logged (a retry's).
  ostrel::Result<void> openStream(const std::string& port, const std::string& password,
                                  const std::vector<asio::io_context*>& contexts, bool quiet = false);
  ostrel::Result<void> openUdp(const std::string& port, const std::string& password,
                               const std::vector<asio::io_context*>& contexts);
  // Registers a port's bound group and starts its listener tasks.
  ostrel::Result<void> registerStream(const std::string& port, const std::string& password,
                                      std::vector<std::shared_ptr<ostrel::tcp::acceptor>> group);
  Update applyUpdate(const std::string& port, const std::string& password, bool retry = false);
  // The ports to retry: one added, one dropped, the timer's attempt.
  void retryLater(const std::string& port, const std::string& password);
  void dropRetry(const std::string& port);
  void retryNow();
  void armRetry();
  void publishFailed();
  // Queues the change callback unless one is queued already.
  void changed();
  ostrel::Result<void> updateUdpPasswd(const std::string& port, const std::string& password,
                                       const std::vector<asio::io_context*>& contexts);
  void applyRemove(const std::string& port);
  // Keeps the count of the sockets each port holds.
  void setHeld(const std::string& port, std::size_t stream, std::size_t datagram);

  Server& server_;
  // The rest is touched on the controller's thread only.
  const std::size_t socketBudget_;
  struct Held {
    std::size_t stream = 0, datagram = 0;
  };
  std::map<std::string, Held, std::less<>> held_;
  std::size_t socketsHeld_ = 0;  // the sum of held_
  std::size_t expected_ = 0;     // opens announced by expectPorts still to come
  std::size_t nextWorker_ = 0;   // where the next port's sockets begin
  std::map<std::string, std::string, std::less<>> retries_;  // port to password
  bool retryArmed_ = false, changePending_ = false, closing_ = false;
  std::chrono::milliseconds retryInterval_ = kRetryInterval;
  std::function<void()> changed_;
  mutable std::mutex failedMu_;
  std::vector<std::string> failed_;  // retries_'s ports, for other threads
  asio::io_context ctx_;
  asio::steady_timer retryTimer_{ctx_};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};
