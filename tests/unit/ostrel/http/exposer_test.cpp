// The scrape endpoints' HTTP server: it listens on either family (and on
// both at [::]), routes GET and HEAD of its paths, and neither idle nor slow
// connections hold up a scrape.
#include "ostrel/http/exposer.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/unit/http_get.h"

namespace {

using asio::ip::tcp;
using ostrel::http::Exposer;
using ostrel::http::ExposerLimits;
using ostrel::http::Route;
using namespace std::chrono_literals;

// 33 bytes, compared exactly wherever a reply's body is checked.
const std::string kBody = "# HELP up 1\n# TYPE up gauge\nup 1\n";

// Opens a server with one route on a port the system picks. ASSERT macros need a function
// returning void, so a failure is recorded with ADD_FAILURE and null is returned, which callers
// must check before use.
std::unique_ptr<Exposer> openAt(const std::string& ip, ExposerLimits limits = {}) {
  std::vector<Route> routes{{"/metrics", [] {
                               return ostrel::http::Response{200, "text/plain; charset=utf-8", kBody};
                             }}};
  auto ex = Exposer::open(tcp::endpoint(asio::ip::make_address(ip), 0), std::move(routes), limits);
  if (!ex) ADD_FAILURE() << ip << ": " << ex.error().message();
  return ex ? std::move(*ex) : nullptr;
}

// Joins the server's port to another address, to reach a listener at :: through either loopback
// address.
tcp::endpoint at(const std::string& ip, const Exposer& ex) {
  return tcp::endpoint(asio::ip::make_address(ip), ex.localEndpoint().port());
}

// Window bits of 15 are zlib's largest, and adding 16 makes it expect a gzip header and trailer.
// Everything is unpacked in one call, so the result must fit the 64 KiB buffer; it is then trimmed
// to the bytes produced. Input that is not gzip gives an empty string, which fails the caller's
// comparison.
std::string inflate(const std::string& packed) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // This function hides zlib's of the same name, but the z_stream argument brings the global one
  // back through argument-dependent lookup.
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(Exposer, ListensOnEitherFamilyAndOnBothAtTheUnspecifiedAddress) {
  struct Case {
    std::string listen;
    std::vector<std::string> reachedFrom;
  };
  // An IPv4 client reaches the listener at :: only if its socket is not limited to IPv6, which the
  // last case checks.
  for (const Case& c :
       std::vector<Case>{{"127.0.0.1", {"127.0.0.1"}}, {"::1", {"::1"}}, {"::", {"127.0.0.1", "::1"}}}) {
    auto ex = openAt(c.listen);
    ASSERT_TRUE(ex) << c.listen;
    // The server was asked for port 0, so localEndpoint() has to report the port actually bound.
    EXPECT_NE(ex->localEndpoint().port(), 0) << c.listen;
    for (const std::string& from : c.reachedFrom) {
      auto reply = testing_http::get(at(from, *ex));
      ASSERT_TRUE(reply) << c.listen << " from " << from;
      EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
      EXPECT_EQ(testing_http::bodyOf(*reply), kBody);
    }
  }
}

TEST(Exposer, AnAddressInUseIsTheSystemsReason) {
  auto ex = openAt("127.0.0.1");
  ASSERT_TRUE(ex);
  // Uses the first server's real port while that server is still alive. The route list can be
  // empty because opening fails before a request could come.
  auto again = Exposer::open(ex->localEndpoint(), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Address already in use");
}

TEST(Exposer, RoutesRequests) {
  auto ex = openAt("127.0.0.1");
  ASSERT_TRUE(ex);
  const std::string length = "Content-Length: " + std::to_string(kBody.size()) + "\r\n";
  struct Case {
    std::string request;
    std::string head;  // the reply's head, up to its empty line
    std::string body;
  };
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
  // Beyond the plain GET, the cases fix these rules: a query string plays no part in the routing,
  // bare line feeds end lines as well, HEAD gives the length GET would have but no body, a 405
  // names the allowed methods, and a head with a 9000-byte field is refused with an empty 431.
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + plain + length + "Connection: close\r\n", kBody},
      {"GET /metrics?name[]=up HTTP/1.0\n\n",
       "HTTP/1.1 200 OK\r\n" + plain + length + "Connection: close\r\n", kBody},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n" + plain + length + "Connection: close\r\n",
       ""},
      {"GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + plain + "Content-Length: 10\r\nConnection: close\r\n", "Not Found\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n" + plain +
           "Allow: GET, HEAD\r\nContent-Length: 19\r\nConnection: close\r\n",
       "Method Not Allowed\n"},
      {"nonsense\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + plain + "Content-Length: 12\r\nConnection: close\r\n",
       "Bad Request\n"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n" + plain +
           "Content-Length: 0\r\nConnection: close\r\n",
       ""},
  };
  for (const Case& c : cases) {
    auto reply = testing_http::request(ex->localEndpoint(), c.request);
    ASSERT_TRUE(reply) << c.request.substr(0, 40);
    // The whole reply is compared, so a header added, dropped or moved fails the test too.
    EXPECT_EQ(*reply, c.head + "\r\n" + c.body) << c.request.substr(0, 40);
  }
}

TEST(Exposer, CompressesForAClientThatAcceptsGzip) {
  auto ex = openAt("127.0.0.1");
  ASSERT_TRUE(ex);
  // The coding's name matches in either case, and may stand later in the list with a weight above
  // zero.
  for (const char* accept : {"gzip", "deflate, gzip;q=0.5", "GZIP"}) {
    auto reply = testing_http::request(
        ex->localEndpoint(), std::string("GET /metrics HTTP/1.1\r\nAccept-Encoding: ") + accept + "\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << accept;
    EXPECT_EQ(inflate(testing_http::bodyOf(*reply)), kBody) << accept;
  }
  // A weight of 0 is an explicit refusal, and a name that merely contains gzip is a different
  // coding.
  for (const char* refused : {"identity", "gzip;q=0", "x-gzip-not"}) {
    auto reply =
        testing_http::request(ex->localEndpoint(), std::string("GET /metrics HTTP/1.1\r\nAccept-Encoding: ") +
                                                       refused + "\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find("Content-Encoding"), std::string::npos) << refused;
    EXPECT_EQ(testing_http::bodyOf(*reply), kBody) << refused;
  }
}

// 50 connections that send nothing, or their request one byte at a time,
// while a scrape comes in. The bound only guards against a hang (the old
// server's endpoint took 9.8 s here); the time it took is printed.
TEST(Exposer, IdleAndSlowConnectionsDoNotHoldUpAScrape) {
  auto ex = openAt("127.0.0.1");
  ASSERT_TRUE(ex);
  std::vector<int> idle, slow;
  for (int i = 0; i < 25; ++i) {
    idle.push_back(testing_http::dial(ex->localEndpoint()));
    slow.push_back(testing_http::dial(ex->localEndpoint()));
  }
  std::atomic<bool> stop{false};
  // One byte goes to every slow connection each 20 ms. The loop leaves out the last two bytes, the
  // empty line that would end the head, so none of these requests is ever complete. MSG_NOSIGNAL
  // keeps a connection closed by the server from killing the test with SIGPIPE.
  std::thread trickle([&] {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: slow\r\nX-Padding: aaaaaaaaaaaaaaaaaaaa\r\n\r\n";
    for (std::size_t i = 0; i + 2 < request.size() && !stop; ++i) {  // never the last line end
      for (int fd : slow) (void)::send(fd, &request[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
  });
  // Gives the trickle time to send a few bytes, so that the server holds half-read heads when the
  // scrape arrives.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  auto reply = testing_http::get(ex->localEndpoint());
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread is stopped and joined before its descriptors are closed, so it cannot write to a
  // closed or reused one. All this comes before the assertion on the reply, because returning
  // early with a joinable thread would end the program.
  stop = true;
  trickle.join();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing_http::bodyOf(*reply), kBody);
  EXPECT_LT(took, 5s);
  std::printf("scrape with 25 idle and 25 slow connections open: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
}

// A connection that sends a byte now and then is cut off when its request
// time-out passes, and a full table closes the oldest that is waiting.
TEST(Exposer, TheRequestTimeOutCoversTheWholeHeadAndAFullTableMakesRoom) {
  ExposerLimits limits;
  limits.requestTimeout = 300ms;
  auto ex = openAt("127.0.0.1", limits);
  ASSERT_TRUE(ex);
  const int fd = testing_http::dial(ex->localEndpoint());
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  // The server's close shows either as a failed send or as recv returning 0; while the connection
  // is open and silent, the non-blocking recv returns -1. The bytes sent never contain a line end,
  // so only the time-out can end this. The loop itself gives up after about 4 s.
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {  // a byte every 20 ms: well within a per-read time-out
    closed = ::send(fd, "G", 1, MSG_NOSIGNAL) != 1;
    char c;
    closed = closed || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
  // Far above the 300 ms limit to allow for a slow machine, yet below the loop's own length.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);

  // Back to the default request time-out: under the 300 ms limit the waiting connections could be
  // closed for their age rather than to make room.
  limits = ExposerLimits{};
  limits.maxConnections = 4;
  ex = openAt("127.0.0.1", limits);
  ASSERT_TRUE(ex);
  std::vector<int> waiting;
  // These four silent connections fill the table, so the scrape that follows is the fifth and
  // needs one of them to go.
  for (int i = 0; i < 4; ++i) waiting.push_back(testing_http::dial(ex->localEndpoint()));
  auto reply = testing_http::get(ex->localEndpoint());
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing_http::bodyOf(*reply), kBody);
  // The first one went to make room: the server closed it.
  EXPECT_EQ(testing_http::readAll(waiting.front()), std::string());
  for (int w : waiting) ::close(w);
}

}  // namespace
