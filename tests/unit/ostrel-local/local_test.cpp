// The client's parsers: its options (the repeatable -L among them), the
// tunnel and -auth values, the SOCKS5 handshake's pieces and the HTTP
// proxy's request head. The relay itself is tested end to end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel-local/http_proxy.h"
#include "ostrel-local/options.h"
#include "ostrel-local/socks5.h"
#include "ostrel/config/flags.h"

namespace {

using Status = FlagSet::Result::Status;

// The span points into the caller's string without copying it, so that string must outlive the
// span. A temporary std::string passed inside one EXPECT lives until the statement ends, which is
// long enough for the parser to read it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Parsing fills opts through the flags the constructor registered. Each command line gets a fresh
// object, so repeated flags and earlier values do not leak from one case into the next.
struct LocalFlags {
  local::LocalOptions opts;
  FlagSet flags{"ostrel-local"};
  LocalFlags() { local::registerLocalFlags(flags, opts); }
  FlagSet::Result parse(std::vector<std::string> args) { return flags.parse(args); }
};

TEST(LocalFlags, ServerGrammarAndRepeatableTunnels) {
  LocalFlags f;
  // Mixes the accepted spellings: one dash or two, the value after "=" or as the next argument,
  // and -u with no value. The two -L values are appended in the order given, and a timeout of 0 is
  // valid.
  auto r = f.parse({"--s=::1", "-p", "8388", "-k", "pw", "-L", "1:h:2", "--L=3:h:4/udp", "-u", "-t=0"});
  ASSERT_EQ(r.status, Status::Ok) << r.output;
  EXPECT_EQ(f.opts.server, "::1");
  EXPECT_EQ(f.opts.cmdConfig.serverPort, 8388);
  EXPECT_EQ(f.opts.tunnels, (std::vector<std::string>{"1:h:2", "3:h:4/udp"}));
  EXPECT_TRUE(f.opts.udp);
  EXPECT_EQ(f.opts.cmdConfig.timeout, 0);
}

TEST(LocalFlags, ErrorsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Text that is not a plain number ("08388", with its leading zero) is a parse error, while a
  // readable number outside the limits (-1) is reported as out of range. A trailing -L has no
  // argument left to take.
  for (const Case& c : std::vector<Case>{
           {{"-x"}, "flag provided but not defined: -x\n"},
           {{"-p", "08388"}, "invalid value \"08388\" for flag -p: parse error\n"},
           {{"-t", "-1"}, "invalid value \"-1\" for flag -t: value out of range\n"},
           {{"-L"}, "flag needs an argument: -L\n"},
       }) {
    LocalFlags f;
    auto r = f.parse(c.args);
    EXPECT_EQ(r.status, Status::Error) << c.message;
    // Only the start is compared, so text after the message does not fail the case.
    EXPECT_TRUE(r.output.starts_with(c.message)) << r.output;
  }
  LocalFlags f;
  const std::string usage = f.flags.usage();
  EXPECT_NE(usage.find("  -L string\n    \ttunnel"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -c string\n    \tspecify config file (default \"config.json\")\n"),
            std::string::npos);
  // Asking for help has a status of its own, so a caller can tell it from a mistake on the command
  // line.
  EXPECT_EQ(f.parse({"-h"}).status, Status::Help);
}

TEST(Tunnel, Forms) {
  struct Case {
    std::string text;
    std::string bind;
    std::uint16_t port;
    std::string target;
    bool udp;
  };
  for (const Case& c : std::vector<Case>{
           {"8080:example.com:80", "", 8080, "example.com:80", false},
           {"127.0.0.2:53:1.1.1.1:53/udp", "127.0.0.2", 53, "1.1.1.1:53", true},
           {"[::1]:9000:[2001:db8::1]:443", "::1", 9000, "[2001:db8::1]:443", false},
           {"9000:[::ffff:10.0.0.1]:22/tcp", "", 9000, "10.0.0.1:22", false},
       }) {
    auto t = local::parseTunnel(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->bind, c.bind) << c.text;
    EXPECT_EQ(t->port, c.port) << c.text;
    EXPECT_EQ(t->target.text(), c.target) << c.text;
    EXPECT_EQ(t->udp, c.udp) << c.text;
  }
  // Both ports must be plain digits from 1 to 65535, hence 0, 65536 and "+8" fail. An IPv6 address
  // without brackets is refused because its colons cannot be told from the separators.
  for (const char* bad : {"", "80", "80:h", "0:h:80", "80:h:0", "80:h:65536", "80::80", "x:80:h:80",
                          "80:2001:db8::1:443", "80:[::1:443", "a:b:c:d:e", "80:h:+8", "80:h:80/sctp"}) {
    EXPECT_FALSE(local::parseTunnel(bad)) << bad;
  }
}

TEST(Credentials, Forms) {
  // The split is at the first colon, so the password may hold colons itself: "alice" and
  // "se:cret".
  auto c = local::parseCredentials("alice:se:cret");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "alice");
  EXPECT_EQ(c->password, "se:cret");
  for (const char* bad : {"alice", ":pw", "alice:", ""}) EXPECT_FALSE(local::parseCredentials(bad)) << bad;
  // SOCKS5 carries the name's length in one byte, so 255 bytes is the longest name a client could
  // send, and 256 is refused when the option is parsed.
  EXPECT_FALSE(local::parseCredentials(std::string(256, 'u') + ":pw"));
}

TEST(Socks5, MethodChoice) {
  using local::socks5::chooseMethod;
  // These are SOCKS5 method numbers: 0 is no authentication, 1 GSSAPI, 2 user name and password. A
  // result of 0xFF tells the client that none it offered will do.
  const std::uint8_t noAuth[] = {0}, both[] = {2, 0}, gssapi[] = {1};
  EXPECT_EQ(chooseMethod(noAuth, false), 0);
  EXPECT_EQ(chooseMethod(both, false), 0);
  // The second argument says whether a password is required. It decides the method, not the order
  // of the client's list, and when it is set an offer of 0 alone is refused rather than accepted.
  EXPECT_EQ(chooseMethod(both, true), 2);
  EXPECT_EQ(chooseMethod(noAuth, true), 0xFF);
  EXPECT_EQ(chooseMethod(gssapi, false), 0xFF);
  EXPECT_EQ(chooseMethod({}, false), 0xFF);
}

TEST(Socks5, Authentication) {
  using namespace local::socks5;
  // Version 1, length 5, "alice", length 2, "pw": 1 + 1 + 5 + 1 + 2 = 10 bytes. The literal is
  // split because a hex escape swallows following hex digits, so \x05 joined to "alice" would take
  // in the "a".
  const std::string good = std::string(
      "\x01\x05"
      "alice"
      "\x02"
      "pw",
      10);
  EXPECT_EQ(authRequestLength(bytes(good)), good.size());
  // Seven bytes end just before the password's length, so the total is not known yet and 0 asks
  // for more input.
  EXPECT_EQ(authRequestLength(bytes(good.substr(0, 7))), 0u);
  EXPECT_TRUE(authMatches(bytes(good), "alice", "pw"));
  EXPECT_FALSE(authMatches(bytes(good), "alice", "pW"));
  EXPECT_FALSE(authMatches(bytes(good), "alic", "pw"));
  // One byte short of the length it declares, the message must not match or be read past its end.
  EXPECT_FALSE(authMatches(bytes(good.substr(0, 9)), "alice", "pw"));
  std::string v2 = good;
  v2[0] = 2;
  EXPECT_FALSE(authMatches(bytes(v2), "alice", "pw"));
}

TEST(Socks5, RequestLength) {
  using local::socks5::requestLength;
  // Four header bytes, the address and two port bytes: 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2 = 22
  // for IPv6. The explicit string lengths keep the embedded zero bytes.
  EXPECT_EQ(*requestLength(bytes(std::string("\x05\x01\x00\x01", 4))), 10u);
  EXPECT_EQ(*requestLength(bytes(std::string("\x05\x01\x00\x04", 4))), 22u);
  EXPECT_EQ(*requestLength(bytes(std::string("\x05\x01\x00\x03", 4))),
            0u);  // the name's length still to come
  // A name adds its own length byte: 4 + 1 + 7 + 2 = 14.
  EXPECT_EQ(*requestLength(bytes(std::string("\x05\x01\x00\x03\x07", 5))), 14u);
  EXPECT_FALSE(requestLength(bytes(std::string("\x05\x01\x00\x03\x00", 5))));  // empty name
  // An unknown address type is an error, unlike 0, which means wait for more. 0x11 and 0x13 share
  // their low four bits with the valid 1 and 3, so they check that the whole byte is compared.
  for (char atyp : {'\x00', '\x02', '\x05', '\x11', '\x13'})
    EXPECT_FALSE(requestLength(bytes(std::string("\x05\x01\x00", 3) + atyp))) << int(atyp);
}

TEST(Socks5, Reply) {
  using namespace local::socks5;
  EXPECT_EQ(reply(Reply::ConnectionRefused), std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
  const asio::ip::address v6 = asio::ip::make_address("::1");
  const std::string r = reply(Reply::Succeeded, &v6, 0x1234);
  ASSERT_EQ(r.size(), 22u);
  EXPECT_EQ(r[3], 4);
  // The port goes out in network byte order, high byte first.
  EXPECT_EQ(r.substr(20), "\x12\x34");
}

TEST(Socks5, UdpDatagram) {
  using namespace local::socks5;
  // The offset skips two reserved bytes and the fragment number, and lands on the address type at
  // index 3.
  EXPECT_EQ(udpHeaderOffset(bytes(std::string("\0\0\0\x01\x7f\0\0\x01\0\x35hi", 12))), 3u);
  EXPECT_FALSE(udpHeaderOffset(bytes(std::string("\0\0\x01\x01\x7f\0\0\x01\0\x35hi", 12))));  // a fragment
  EXPECT_FALSE(udpHeaderOffset(bytes(std::string("\0\0\0\x01\x7f\0\0", 7))));                 // short
  EXPECT_FALSE(udpHeaderOffset(bytes(std::string("\0\0\0\x09\x7f\0\0\x01\0\x35", 10))));     // bad type
  // An all-zero address and port in the request means the client has not said where it will send
  // from, so any sender matches. Otherwise both address and port must agree, with an IPv4-mapped
  // address equal to its IPv4 form.
  ostrel::Target any{asio::ip::make_address("0.0.0.0"), 0};
  ostrel::Target exact{asio::ip::make_address("127.0.0.1"), 5000};
  const auto lo = asio::ip::make_address("127.0.0.1");
  EXPECT_TRUE(matchesRequested(any, lo, 1));
  EXPECT_TRUE(matchesRequested(exact, lo, 5000));
  EXPECT_TRUE(matchesRequested(exact, asio::ip::make_address("::ffff:127.0.0.1"), 5000));
  EXPECT_FALSE(matchesRequested(exact, lo, 5001));
  EXPECT_FALSE(matchesRequested(exact, asio::ip::make_address("127.0.0.2"), 5000));
}

TEST(Http, HeadAndRewrite) {
  const std::string head =
      "GET http://example.com:8080/a/b?c=d HTTP/1.1\r\nHost: example.com:8080\r\n"
      "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
      "Proxy-Authorization: Basic Zm9vOmJhcg==\r\nAccept: */*\r\n\r\n";
  // The length runs through the blank line and leaves the body out. With the final newline missing
  // the head is incomplete, and the result is 0.
  EXPECT_EQ(local::http::headLength(bytes(head + "body")), head.size());
  EXPECT_EQ(local::http::headLength(bytes(head.substr(0, head.size() - 1))), 0u);
  auto r = local::http::parseHead(head);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->method, "GET");
  EXPECT_TRUE(local::http::authorized(*r, local::http::basicCredentials("foo", "bar")));
  EXPECT_FALSE(local::http::authorized(*r, local::http::basicCredentials("foo", "baz")));
  auto a = local::http::parseAbsolute(r->target);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->target.text(), "example.com:8080");
  // The absolute URL shrinks to its path and query. The Proxy- headers and Connection are dropped,
  // and so is X-Hop, because Connection names it as meant for this hop only. A single "Connection:
  // close" is then added at the end.
  EXPECT_EQ(local::http::originHead(*r, *a),
            "GET /a/b?c=d HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // In order: no blank line at the end, an empty target between two spaces, a protocol that is not
  // HTTP, and a header line without a colon.
  for (const char* bad : {"GET / HTTP/1.1\r\n", "GET  / HTTP/1.1\r\n\r\n", "GET / FTP/1\r\n\r\n",
                          "GET / HTTP/1.1\r\nNo colon\r\n\r\n"})
    EXPECT_FALSE(local::http::parseHead(bad)) << bad;
}

TEST(Http, Targets) {
  using local::http::parseAbsolute;
  using local::http::parseAuthority;
  // The second argument is the port used when the text names none. An explicit port wins over it.
  EXPECT_EQ(parseAuthority("[::1]:443", 0)->text(), "[::1]:443");
  EXPECT_EQ(parseAuthority("host", 80)->text(), "host:80");
  EXPECT_EQ(parseAuthority("10.1.2.3:8443", 0)->text(), "10.1.2.3:8443");
  // A default port is given here, so none of these can fail merely for lacking one.
  for (const char* bad : {"", ":80", "h:", "h:0", "h:99999", "::1:80", "[::1", "[::1]x", "a b:80", "[zz]:1"})
    EXPECT_FALSE(parseAuthority(bad, 80)) << bad;
  EXPECT_EQ(parseAbsolute("http://h")->path, "/");
  // The scheme is matched without regard to case, a query without a path gets a leading slash, and
  // the fragment is dropped because it is not sent to a server.
  EXPECT_EQ(parseAbsolute("HTTP://h?q#f")->path, "/?q");
  EXPECT_EQ(parseAbsolute("http://[::1]:81/x#frag")->path, "/x");
  // Refused are a target with no scheme, https, a user name or password in the URL, and an empty
  // host.
  for (const char* bad : {"/", "https://h/", "http://u:p@h/", "http:///x"})
    EXPECT_FALSE(parseAbsolute(bad)) << bad;
}

}  // namespace
