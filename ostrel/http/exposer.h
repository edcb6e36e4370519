// The HTTP server behind the scrape endpoints (the server's -metrics-address
// and ostrel-ctl export): GET and HEAD of a few fixed paths, one response per
// connection ("Connection: close").
//
// One thread of its own runs every connection as a coroutine on one
// io_context, so an idle or slow connection costs a socket and a few hundred
// bytes and never a thread: a scrape is answered while any number of others
// wait for their request. Each connection has one deadline for its whole
// request head (a client that sends a byte now and then is cut off when it
// passes, not kept alive by each byte) and one for writing the response; at
// most maxConnections are open, and a new one closes the oldest that has not
// sent its request yet. Handlers run on that thread, one at a time.
//
// It listens on one address of either family; the unspecified IPv6 address
// ([::]) takes both (as ostrel::bindSocket binds).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/metric_family.h>
#include <asio/ip/tcp.hpp>

#include "ostrel/base/error.h"

namespace ostrel::http {

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// What a path serves; called on the exposer's thread for every GET or HEAD.
using Handler = std::function<Response()>;

// One path ("/metrics") and its handler. The query string is not part of
// the path a request is routed by.
struct Route {
  std::string path;
  Handler handler;
};

struct ExposerLimits {
  // From the accept to the end of the request head.
  std::chrono::milliseconds requestTimeout{5000};
  // For the whole response (Prometheus gives up on a scrape after 10 s).
  std::chrono::milliseconds writeTimeout{10000};
  std::size_t maxConnections = 128;
  std::size_t maxRequestHead = 8192;  // request line and header fields
};

class Exposer {
 public:
  // Binds `at` (SO_REUSEADDR), listens and starts the thread, which has
  // every signal blocked. A failure reads as the system's reason (for
  // example "Address already in use"), its code kept.
  static Result<std::unique_ptr<Exposer>> open(const asio::ip::tcp::endpoint& at, std::vector<Route> routes,
                                               ExposerLimits limits = {});
  // The same with a socket that listens already (one a process handed to
  // the one that replaces it), now owned by the exposer, closed on failure.
  static Result<std::unique_ptr<Exposer>> adopt(int listeningFd, std::vector<Route> routes,
                                                ExposerLimits limits = {});

  // The listener's descriptor, to hand it over to the process that
  // replaces this one; fixed once open returned.
  int nativeHandle() const;

  // Closes the listener and every connection and joins the thread; a
  // handler that runs finishes first.
  ~Exposer();
  Exposer(const Exposer&) = delete;
  Exposer& operator=(const Exposer&) = delete;

  // The address and port it listens on (the port chosen, for port 0).
  const asio::ip::tcp::endpoint& localEndpoint() const { return local_; }

  struct State;

 private:
  Exposer() = default;
  // Starts the accept loop and the thread, once the acceptor listens.
  void start();
  std::shared_ptr<State> st_;
  asio::ip::tcp::endpoint local_;
  std::thread thread_;
};

// A handler answering with `collect`'s families in the Prometheus text
// format (prometheus-cpp's TextSerializer, as its own exposer writes them).
Handler metricsHandler(std::function<std::vector<prometheus::MetricFamily>()> collect);

}  // namespace ostrel::http
