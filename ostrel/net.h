// Network primitives shared by the relay: the stream-connection interface that
// the pump and the header reader work on, plain TCP streams with watchdog read
// deadlines, listening, dialling with non-serialising name resolution, the
// worker pool, and address text.
//
// Threading: every asio object lives on one worker's io_context and is touched
// only there. All coroutines here must run on the executor of the object they
// use. Code on another thread posts to that executor (see postClose).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "ostrel/error.h"

namespace ostrel {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Count and error of one read or write, both as the operation gave them
// (data and an error can come together).
struct IoResult {
  std::size_t n = 0;
  Error err;
};

// A stream connection as the relay sees it. Read returns at most b.size()
// bytes; n == 0 with no error does not happen. Close makes a pending Read on
// the same connection fail; closing twice is harmless.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual asio::awaitable<IoResult> Read(std::span<std::uint8_t> b) = 0;
  // Writes all of b (or fails); n is what was written.
  virtual asio::awaitable<IoResult> Write(std::span<const std::uint8_t> b) = 0;
  virtual Error Close() = 0;
  // Reads fail with Error::timeout() once t has passed; Clock::time_point::max()
  // means none. Renewing is one store: no timer is re-armed per read.
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual std::string LocalAddr() const = 0;   // address text
  virtual std::string RemoteAddr() const = 0;  // address text
};

// A plain TCP connection with a watchdog read deadline: one timer per
// connection sleeps until the stored deadline and, when it finds it passed,
// cancels only the pending read.
class TcpStream final : public StreamConn {
 public:
  explicit TcpStream(tcp::socket socket);
  ~TcpStream() override;

  asio::awaitable<IoResult> Read(std::span<std::uint8_t> b) override;
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> b) override;
  Error Close() override;
  void SetReadDeadline(Clock::time_point t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  tcp::socket& socket() { return socket_; }

 private:
  struct Watchdog;
  tcp::socket socket_;
  std::unique_ptr<Watchdog> watchdog_;  // made on the first finite deadline
  Clock::time_point deadline_ = Clock::time_point::max();
  bool closed_ = false;
  // cached at construction: the peer's address stays readable after close
  std::string local_, remote_;
};

// Full read: repeats reads until b is filled. An end of stream before the
// first byte gives Error::eof(), after some bytes Error::unexpectedEof().
asio::awaitable<Error> ReadFull(StreamConn& c, std::span<std::uint8_t> b);

// Address text: host, ":", decimal port; the host in brackets when it holds a
// colon. IPv4 and IPv4-mapped IPv6 in dotted decimal; other IPv6 compressed
// (longest run of two or more zero groups, leftmost on a tie, lower-case hex),
// never the mixed dotted form that inet_ntop uses for IPv4-compatible addresses.
std::string hostText(const asio::ip::address& a);
std::string addrText(const asio::ip::address& a, std::uint16_t port);
std::string addrText(const tcp::endpoint& e);
std::string addrText(const udp::endpoint& e);
// Splits "host:port" / "[host]:port" at the last colon; false when malformed.
bool splitHostPort(std::string_view text, std::string& host, std::string& port);

// The worker pool: N threads, each running its own io_context.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t n);  // n == 0: hardware concurrency
  ~WorkerPool();
  void start();  // starts the threads; contexts stay alive with work guards
  asio::io_context& next();  // round-robin, safe from any thread
  asio::io_context& at(std::size_t i);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Resolves names on a small dedicated pool of threads (getaddrinfo), so that
// one slow lookup never delays another; numeric hosts skip the lookup. The
// result is delivered on the awaiting coroutine's executor.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolveTcp(std::string host, std::string port);
asio::awaitable<Result<std::vector<udp::endpoint>>> resolveUdp(std::string host, std::string port);

// Connects to an address text, trying its addresses in order. Runs on, and
// returns a stream bound to, the calling coroutine's executor. Errors keep the
// system cause (Error::isFdExhaustion for EMFILE/ENFILE).
asio::awaitable<Result<std::unique_ptr<TcpStream>>> Dial(std::string address);

// Listens on all local addresses of both families ([::], not v6-only) at the
// port text, on the given context.
Result<tcp::acceptor> ListenTcp(asio::io_context& ctx, std::string_view port);

// Posts the close of an asio object to its own executor; safe from any thread.
template <class Closable>
void postClose(const std::shared_ptr<Closable>& obj) {
  asio::post(obj->get_executor(), [obj] {
    std::error_code ignored;
    obj->close(ignored);
  });
}

}  // namespace ostrel
