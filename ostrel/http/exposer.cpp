#include "ostrel/http/exposer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <exception>
#include <list>
#include <string_view>
#include <utility>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <prometheus/text_serializer.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "ostrel/net/bind.h"
#include "ostrel/net/close.h"
#include "ostrel/net/tcp_stream.h"

namespace ostrel::http {

namespace {

using asio::ip::tcp;

struct Conn {
  explicit Conn(asio::io_context& ctx) : socket(ctx), deadline(ctx) {}
  tcp::socket socket;
  asio::steady_timer deadline;
  bool answering = false;  // its request is in: it is no longer evicted
};
using ConnPtr = std::shared_ptr<Conn>;

// How long a connection stays open after its response, for the client to close first.
constexpr std::chrono::milliseconds kLinger{1000};

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether an Accept-Encoding value names gzip without refusing it (q=0).
bool acceptsGzip(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    if (!equalsIgnoringCase(coding, "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim(item.substr(semi + 1));
    if (param.starts_with("q=") || param.starts_with("Q=")) {
      param.remove_prefix(2);
      return param.find_first_not_of("0.") != std::string_view::npos;
    }
    return true;
  }
  return false;
}

// The body in gzip form, or nothing when zlib fails (it is then sent plain).
std::optional<std::string> gzip(const std::string& body) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

struct Request {
  std::string_view method, path;
  bool gzip = false;
};

// The request line and header fields up to the empty line; nothing when
// they are not HTTP/1.x.
std::optional<Request> parseHead(std::string_view head) {
  Request r;
  bool first = true;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return std::nullopt;
      r.method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      if (!line.substr(sp2 + 1).starts_with("HTTP/1.") || r.method.empty() || !target.starts_with('/'))
        return std::nullopt;
      r.path = target.substr(0, target.find('?'));
      continue;
    }
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (equalsIgnoringCase(line.substr(0, colon), "accept-encoding") && acceptsGzip(line.substr(colon + 1)))
      r.gzip = true;
  }
  if (first) return std::nullopt;
  return r;
}

// Where the request head ends (after its empty line), or npos.
std::size_t headEnd(std::string_view data) {
  for (std::size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

}  // namespace

struct Exposer::State {
  State(std::vector<Route> r, ExposerLimits l) : acceptor(ctx), routes(std::move(r)), limits(l) {}

  asio::io_context ctx;
  tcp::acceptor acceptor;
  const std::vector<Route> routes;
  const ExposerLimits limits;
  std::list<ConnPtr> conns;  // in the order accepted

  // The whole reply to one request (head, and body unless HEAD).
  std::string answer(std::string_view head) const {
    Response res;
    bool headOnly = false, gzipOk = false;
    std::string allow;
    if (const std::optional<Request> req = parseHead(head); !req) {
      res = Response{400, "text/plain; charset=utf-8", "Bad Request\n"};
    } else {
      auto route =
          std::find_if(routes.begin(), routes.end(), [&](const Route& x) { return x.path == req->path; });
      if (route == routes.end()) {
        res = Response{404, "text/plain; charset=utf-8", "Not Found\n"};
      } else if (req->method != "GET" && req->method != "HEAD") {
        res = Response{405, "text/plain; charset=utf-8", "Method Not Allowed\n"};
        allow = "Allow: GET, HEAD\r\n";
      } else {
        headOnly = req->method == "HEAD";
        gzipOk = req->gzip;
        try {
          res = route->handler();
        } catch (const std::exception&) {
          res = Response{500, "text/plain; charset=utf-8", "Internal Server Error\n"};
          gzipOk = false;
        }
      }
    }
    std::string encoding;
    if (gzipOk && !res.body.empty()) {
      if (std::optional<std::string> packed = gzip(res.body)) {
        res.body = std::move(*packed);
        encoding = "Content-Encoding: gzip\r\n";
      }
    }
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\n{}{}Content-Length: {}\r\nConnection: close\r\n\r\n",
        res.status, reasonPhrase(res.status), res.contentType, encoding, allow, res.body.size());
    if (!headOnly) out += res.body;
    return out;
  }
};

namespace {

using StatePtr = std::shared_ptr<Exposer::State>;

void armDeadline(const ConnPtr& c, std::chrono::milliseconds after) {
  c->deadline.expires_after(after);
  c->deadline.async_wait([c](std::error_code ec) {
    if (!ec) closeQuietly(c->socket);
  });
}

asio::awaitable<void> serve(StatePtr st, ConnPtr c, std::list<ConnPtr>::iterator self) {
  armDeadline(c, st->limits.requestTimeout);
  std::string data;
  std::array<char, 2048> chunk;
  std::size_t end = std::string::npos;
  bool tooLong = false;
  while (end == std::string::npos) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), kAwaitTuple);
    if (ec) break;
    data.append(chunk.data(), n);
    end = headEnd(data);
    if (end == std::string::npos ? data.size() > st->limits.maxRequestHead
                                 : end > st->limits.maxRequestHead) {
      tooLong = true;
      break;
    }
  }
  if (end != std::string::npos || tooLong) {
    c->answering = true;
    const std::string reply =
        tooLong ? std::string(
                      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                : st->answer(std::string_view(data).substr(0, end));
    armDeadline(c, st->limits.writeTimeout);
    auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(reply), kAwaitTuple);
    if (!ec) {
      // Our side ends; what the client still sends is read away until it
      // closes (for a short while), so that the close sends no reset over
      // the response. Meanwhile a new connection may evict it.
      std::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      c->answering = false;
      armDeadline(c, kLinger);
      for (;;) {
        auto [rec, rn] = co_await c->socket.async_read_some(asio::buffer(chunk), kAwaitTuple);
        if (rec) break;
      }
    }
  }
  c->deadline.cancel();
  closeQuietly(c->socket);
  st->conns.erase(self);
}

asio::awaitable<void> acceptLoop(StatePtr st) {
  for (;;) {
    auto c = std::make_shared<Conn>(st->ctx);
    auto [ec] = co_await st->acceptor.async_accept(c->socket, kAwaitTuple);
    if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, or the like: try again shortly instead of spinning.
      asio::steady_timer pause(st->ctx, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwaitTuple);
      continue;
    }
    if (st->conns.size() >= st->limits.maxConnections) {
      auto oldest =
          std::find_if(st->conns.begin(), st->conns.end(), [](const ConnPtr& x) { return !x->answering; });
      if (oldest == st->conns.end()) {
        closeQuietly(c->socket);
        continue;
      }
      closeQuietly((*oldest)->socket);  // its coroutine ends and forgets it
    }
    auto self = st->conns.insert(st->conns.end(), c);
    asio::co_spawn(st->ctx, serve(st, c, self), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<Exposer>> Exposer::open(const tcp::endpoint& at, std::vector<Route> routes,
                                               ExposerLimits limits) {
  std::unique_ptr<Exposer> ex(new Exposer);
  ex->st_ = std::make_shared<State>(std::move(routes), limits);
  State& st = *ex->st_;
  auto bound = bindSocket(st.acceptor, at, BindOptions{.reuseAddress = true});
  std::error_code ec;
  if (!bound) ec = bound.error().code();
  else st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) ex->local_ = st.acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(Error(ec.message(), ec));
  ex->start();
  return ex;
}

Result<std::unique_ptr<Exposer>> Exposer::adopt(int listeningFd, std::vector<Route> routes,
                                                ExposerLimits limits) {
  std::unique_ptr<Exposer> ex(new Exposer);
  ex->st_ = std::make_shared<State>(std::move(routes), limits);
  State& st = *ex->st_;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  std::error_code ec;
  if (::getsockname(listeningFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    ec = std::error_code(errno, std::generic_category());
  else st.acceptor.assign(sa.ss_family == AF_INET ? tcp::v4() : tcp::v6(), listeningFd, ec);
  if (!ec) ex->local_ = st.acceptor.local_endpoint(ec);
  if (ec) {
    if (!st.acceptor.is_open()) ::close(listeningFd);
    return std::unexpected(Error(ec.message(), ec));
  }
  ex->start();
  return ex;
}

int Exposer::nativeHandle() const {
  return st_->acceptor.native_handle();
}

void Exposer::start() {
  State& st = *st_;
  asio::co_spawn(st.ctx, acceptLoop(st_), asio::detached);
  // The thread takes no signal: the program waits for its own.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([st = st_] { st->ctx.run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Exposer::~Exposer() {
  // Not started (the bind failed): nothing runs, and nothing may be posted,
  // for a handler left in the queue would keep the state alive.
  if (!thread_.joinable()) return;
  asio::post(st_->ctx, [st = st_] {
    closeQuietly(st->acceptor);
    for (const ConnPtr& c : st->conns) {
      closeQuietly(c->socket);
      c->deadline.cancel();
    }
  });
  // Every coroutine ends once its socket is closed; then run() returns.
  thread_.join();
}

Handler metricsHandler(std::function<std::vector<prometheus::MetricFamily>()> collect) {
  return [collect = std::move(collect)] {
    Response r;
    r.body = prometheus::TextSerializer().Serialize(collect());
    return r;
  };
}

}  // namespace ostrel::http
