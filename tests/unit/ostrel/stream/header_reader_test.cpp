// getRequest over a scripted plaintext stream: no cipher, no network.
#include "ostrel/stream/header_reader.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "ostrel/protocol/header.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Serves scripted bytes, at most `chunk` per read (0: as much as asked), then
// the scripted end (EOF unless `endError` is set). Counts what it handed out.
class ScriptedConn final : public ostrel::StreamConn {
 public:
  ScriptedConn(Bytes data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

  asio::awaitable<ostrel::IoResult> read(std::span<std::uint8_t> b) override {
    ++reads;
    if (consumed == data_.size()) co_return ostrel::IoResult{0, endError ? endError : ostrel::Error::eof()};
    std::size_t n = std::min(b.size(), data_.size() - consumed);
    if (chunk_ != 0) n = std::min(n, chunk_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(consumed), n, b.begin());
    consumed += n;
    co_return ostrel::IoResult{n, {}};
  }
  asio::awaitable<ostrel::IoResult> write(std::span<const std::uint8_t> b) override {
    ADD_FAILURE() << "getRequest must not write";
    co_return ostrel::IoResult{b.size(), {}};
  }
  ostrel::Result<void> close() override {
    ++closes;
    return {};
  }
  void setReadDeadline(ostrel::Clock::time_point t) override { deadlines.push_back(t); }
  std::string localAddr() const override { return "127.0.0.1:8388"; }
  std::string remoteAddr() const override { return "127.0.0.1:40000"; }

  std::size_t consumed = 0;
  std::size_t reads = 0;
  int closes = 0;
  std::vector<ostrel::Clock::time_point> deadlines;
  ostrel::Error endError;

 private:
  Bytes data_;
  std::size_t chunk_;
};

// The reader's time-out source.
ostrel::IdleTimeout readTimeout{std::chrono::nanoseconds(0)};

// The target's address text, as the handler logs and the tests compare it.
ostrel::Result<std::string> runGetRequest(ScriptedConn& conn) {
  asio::io_context ctx;
  std::optional<ostrel::Result<std::string>> out;
  asio::co_spawn(ctx, ostrel::getRequest(conn, readTimeout),
                 [&out](std::exception_ptr e, ostrel::Result<ostrel::Target> r) {
                   if (e) std::rethrow_exception(e);
                   if (r) out = r->text();
                   else out = std::unexpected(std::move(r.error()));
                 });
  ctx.run();
  if (!out) {
    ADD_FAILURE() << "getRequest did not finish";
    return std::unexpected(ostrel::Error("did not finish"));
  }
  return std::move(*out);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes domain(std::string_view name, std::uint16_t port) {
  return cat({{ostrel::kTypeDm, static_cast<std::uint8_t>(name.size())},
              text(name),
              {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
}

const Bytes kPayload = text("payload right behind the header");

struct GoodCase {
  const char* what;
  Bytes header;
  std::string want;
};

std::vector<GoodCase> goodCases() {
  Bytes v4mapped = {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7, 0x01, 0xbb};
  Bytes v6zeros = {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0x01, 0xbb};
  Bytes v6full = {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 80};
  Bytes v6loop = {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90};
  std::string longName(255, 'a');
  longName[100] = '.';
  return {
      {"ipv4", {0x01, 192, 0, 2, 7, 0x01, 0xbb}, "192.0.2.7:443"},
      {"ipv4 high bits 0x1", {0x11, 192, 0, 2, 7, 0x01, 0xbb}, "192.0.2.7:443"},
      {"ipv4 high bits 0xF", {0xf1, 10, 0, 0, 1, 0, 80}, "10.0.0.1:80"},
      {"ipv4 port 65535", {0x01, 127, 0, 0, 1, 0xff, 0xff}, "127.0.0.1:65535"},
      {"ipv4 port 0", {0x01, 0, 0, 0, 0, 0, 0}, "0.0.0.0:0"},
      {"domain", domain("example.com", 80), "example.com:80"},
      {"domain case and trailing dot kept", domain("Example.COM.", 80), "Example.COM.:80"},
      {"domain with colon is bracketed", domain("2001:db8::5", 80), "[2001:db8::5]:80"},
      {"domain zero and high bytes kept", domain(std::string_view("a\0b\xff", 4), 53),
       std::string("a\0b\xff:53", 7)},
      {"domain 255 bytes", domain(longName, 443), longName + ":443"},
      {"domain type from 0x13", {0x13, 1, 'h', 0, 1}, "h:1"},
      {"ipv4-mapped ipv6 prints dotted", v4mapped, "192.0.2.7:443"},
      {"ipv6 longest zero run", v6zeros, "[2001:db8::1:0:0:1]:443"},
      {"ipv6 single zero group not shortened", v6full, "[2001:db8:0:1:1:1:1:1]:80"},
      {"ipv6 loopback", v6loop, "[::1]:8080"},
  };
}

// Each case twice: delivered whole (each read may take as much as it asks),
// and one byte per read. Either way exactly the header is consumed.
class GetRequestGood : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GetRequestGood, ReadsHeaderAndNothingBehindIt) {
  for (const GoodCase& c : goodCases()) {
    SCOPED_TRACE(c.what);
    ScriptedConn conn(cat({c.header, kPayload}), GetParam());
    auto r = runGetRequest(conn);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(conn.consumed, c.header.size());
    EXPECT_LE(conn.reads, GetParam() == 0 ? 3u : c.header.size());
    EXPECT_EQ(conn.closes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Delivery, GetRequestGood, ::testing::Values(0, 1));

struct BadCase {
  const char* what;
  Bytes stream;
  std::string want;
  std::size_t consumed;  // bytes taken before the failure
};

TEST(GetRequest, Errors) {
  const std::vector<BadCase> cases = {
      {"type 0", {0x00, 1, 2, 3, 4, 5, 6}, "addr type 0 not supported", 1},
      {"type 2", {0x02, 1, 2, 3, 4, 5, 6}, "addr type 2 not supported", 1},
      {"type 5 from 0x25", {0x25, 1, 2, 3, 4, 5, 6}, "addr type 5 not supported", 1},
      {"type 7 from 0xF7", {0xf7, 1, 2, 3, 4, 5, 6}, "addr type 7 not supported", 1},
      {"type 15", {0x0f}, "addr type 15 not supported", 1},
      {"nothing sent", {}, "EOF", 0},
      {"ipv4 type byte only", {0x01}, "EOF", 1},
      {"ipv4 3 of 6 bytes", {0x01, 10, 0, 0}, "unexpected EOF", 4},
      {"ipv6 10 of 18 bytes", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unexpected EOF", 11},
      {"domain without length", {0x03}, "EOF", 1},
      {"domain without name", {0x03, 5}, "EOF", 2},
      {"domain cut in the name", {0x03, 5, 'a', 'b'}, "unexpected EOF", 4},
      {"domain cut in the port", {0x03, 1, 'a', 0}, "unexpected EOF", 4},
      // Refused at its length byte: the port is not waited for.
      {"domain empty", domain("", 80), "empty domain name", 2},
      {"domain empty, nothing behind", {0x03, 0}, "empty domain name", 2},
  };
  for (std::size_t chunk : {0u, 1u}) {
    for (const BadCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (chunk ? " (byte by byte)" : ""));
      ScriptedConn conn(c.stream, chunk);
      auto r = runGetRequest(conn);
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(conn.consumed, c.consumed);
      EXPECT_EQ(conn.closes, 0) << "the caller closes, not the reader";
    }
  }
}

TEST(GetRequest, ReadErrorPassesThroughUnchanged) {
  ScriptedConn conn({0x01, 10}, 0);
  conn.endError = ostrel::Error::timeout();
  auto r = runGetRequest(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isTimeout());
  EXPECT_EQ(r.error().message(), "i/o timeout");
}

// The deadline is set once before the first read and not renewed between the
// header's reads; with no time-out configured none is set at all.
TEST(GetRequest, ReadTimeoutAppliedOnce) {
  const auto saved = readTimeout.load();
  readTimeout = std::chrono::seconds(5);
  ScriptedConn conn(cat({domain("example.com", 80), kPayload}), 1);
  const auto before = ostrel::Clock::now();
  ASSERT_TRUE(runGetRequest(conn).has_value());
  ASSERT_EQ(conn.deadlines.size(), 1u);
  EXPECT_GE(conn.deadlines[0], before + std::chrono::seconds(5));
  EXPECT_LE(conn.deadlines[0], ostrel::Clock::now() + std::chrono::seconds(5));

  readTimeout = std::chrono::nanoseconds(0);
  ScriptedConn untimed(domain("example.com", 80), 0);
  ASSERT_TRUE(runGetRequest(untimed).has_value());
  EXPECT_TRUE(untimed.deadlines.empty());
  readTimeout = saved;
}

}  // namespace
