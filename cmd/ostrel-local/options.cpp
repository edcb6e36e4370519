#include "ostrel-local/options.h"

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "ostrel/crypto/cipher.h"

namespace local {

namespace {

// Splits at colons outside brackets; a bracketed field loses its brackets.
ostrel::Result<std::vector<std::string>> splitFields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  for (;;) {
    std::string field;
    if (i < s.size() && s[i] == '[') {
      const std::size_t close = s.find(']', i);
      if (close == s.npos) return std::unexpected(ostrel::Error("missing ']'"));
      field = std::string(s.substr(i + 1, close - i - 1));
      i = close + 1;
      if (i < s.size() && s[i] != ':') return std::unexpected(ostrel::Error("':' expected after ']'"));
    } else {
      const std::size_t colon = s.find(':', i);
      const std::size_t end = colon == s.npos ? s.size() : colon;
      field = std::string(s.substr(i, end - i));
      if (field.find_first_of("[]") != std::string::npos)
        return std::unexpected(ostrel::Error("unexpected bracket"));
      i = end;
    }
    fields.push_back(std::move(field));
    if (i >= s.size()) break;
    ++i;  // the colon
    if (i == s.size()) {
      fields.emplace_back();
      break;
    }
  }
  return fields;
}

ostrel::Result<std::uint16_t> parsePortNumber(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535 || s[0] == '+')
    return std::unexpected(ostrel::Error(fmt::format("invalid port \"{}\"", s)));
  return static_cast<std::uint16_t>(v);
}

}  // namespace

ostrel::Result<Tunnel> parseTunnel(std::string_view form) {
  Tunnel t;
  t.text = std::string(form);
  std::string_view s = form;
  if (s.ends_with("/udp")) {
    t.udp = true;
    s.remove_suffix(4);
  } else if (s.ends_with("/tcp")) {
    s.remove_suffix(4);
  }
  auto fields = splitFields(s);
  if (!fields) return std::unexpected(fields.error());
  if (fields->size() != 3 && fields->size() != 4)
    return std::unexpected(ostrel::Error("want [BIND:]PORT:HOST:HOSTPORT[/udp]"));
  std::size_t at = 0;
  if (fields->size() == 4) {
    t.bind = (*fields)[at++];
    if (t.bind.empty()) return std::unexpected(ostrel::Error("empty bind address"));
    asio::error_code ec;
    asio::ip::make_address(t.bind, ec);
    if (ec) return std::unexpected(ostrel::Error(fmt::format("invalid bind address \"{}\"", t.bind)));
  }
  auto port = parsePortNumber((*fields)[at++]);
  if (!port) return std::unexpected(port.error());
  t.port = *port;
  const std::string& host = (*fields)[at++];
  if (host.empty()) return std::unexpected(ostrel::Error("empty host"));
  if (host.size() > 255) return std::unexpected(ostrel::Error("host longer than 255 bytes"));
  auto hostPort = parsePortNumber((*fields)[at++]);
  if (!hostPort) return std::unexpected(hostPort.error());
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) t.target.host = ip;
  else if (host.find(':') != std::string::npos)
    return std::unexpected(ostrel::Error(fmt::format("invalid address \"{}\"", host)));
  else t.target.host = host;
  t.target.port = *hostPort;
  return t;
}

ostrel::Result<Credentials> parseCredentials(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == text.npos) return std::unexpected(ostrel::Error("want USER:PASSWORD"));
  Credentials c{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (c.user.empty() || c.password.empty())
    return std::unexpected(ostrel::Error("user and password must not be empty"));
  if (c.user.size() > 255 || c.password.size() > 255)
    return std::unexpected(ostrel::Error("user and password are at most 255 bytes each"));
  return c;
}

void registerLocalFlags(FlagSet& flags, LocalOptions& opts) {
  Config& c = opts.cmdConfig;
  flags.boolFlag("version", &opts.printVer, false, "print version");
  flags.boolFlag("check", &opts.check, false,
                 "check the configuration (file and options) as start-up would, then exit");
  flags.stringFlag("c", &opts.configFile, "config.json", "specify config file");
  flags.stringFlag("s", &opts.server, "", "server address (host name, IPv4 or IPv6)");
  flags.intFlag("p", &c.serverPort, 0, "server port");
  flags.stringFlag("b", &c.localAddress, "", "local address to listen on, default: 127.0.0.1");
  flags.intFlag("l", &c.localPort, 0, "local port to listen on, default: 1080");
  flags.stringFlag("k", &c.password, "", "password");
  flags.stringFlag("m", &c.method, "", "encryption method, default: aes-256-cfb");
  // A negative time-out would end every relayed read at once.
  flags.intFlag("t", &c.timeout, 300, "timeout in seconds", 0);
  flags.boolFlag("u", &opts.udp, false, "relay UDP too (SOCKS5 UDP ASSOCIATE)");
  flags.listFlag("L", &opts.tunnels,
                 "tunnel [BIND:]PORT:HOST:HOSTPORT[/udp] through the server; may be repeated");
  flags.stringFlag("auth", &opts.auth, "",
                   "USER:PASSWORD required of SOCKS5 (RFC 1929) and HTTP proxy (Basic) clients");
  flags.boolFlag("d", &opts.debug, false, "print debug message");
}

ostrel::Result<void> checkCommandLine(const LocalOptions& opts, std::vector<Tunnel>& tunnels,
                                      std::optional<Credentials>& auth) {
  for (const std::string& form : opts.tunnels) {
    auto t = parseTunnel(form);
    if (!t)
      return std::unexpected(
          ostrel::Error(fmt::format("invalid value {} for flag -L: {}", quote(form), t.error())));
    tunnels.push_back(std::move(*t));
  }
  if (!opts.auth.empty()) {
    auto c = parseCredentials(opts.auth);
    if (!c) return std::unexpected(ostrel::Error(fmt::format("invalid value for flag -auth: {}", c.error())));
    auth = std::move(*c);
  }
  return {};
}

ostrel::Result<LocalSettings> loadSettings(const LocalOptions& opts, std::vector<Tunnel> tunnels,
                                           std::optional<Credentials> auth, bool missingIsError) {
  auto fail = [](std::string line) -> ostrel::Result<LocalSettings> {
    ostrel::bare::errPrintln(line);
    return std::unexpected(ostrel::Error(std::move(line)));
  };
  Config cmd = opts.cmdConfig;
  if (!opts.server.empty()) cmd.server = nlohmann::json(opts.server);
  std::shared_ptr<Config> cfg;
  auto fromFile = parseConfig(opts.configFile);
  if (fromFile) {
    cfg = std::move(*fromFile);
    std::optional<nlohmann::json> fileServer = cfg->server;
    updateConfig(*cfg, cmd);
    if (!cmd.server) cfg->server = std::move(fileServer);  // an absent -s keeps the file's
  } else if (fromFile.error().code() == std::errc::no_such_file_or_directory) {
    if (missingIsError) return fail(fmt::format("open {}: no such file or directory", opts.configFile));
    cfg = std::make_shared<Config>(cmd);
  } else {
    return fail(fmt::format("error reading {}: {}", opts.configFile, fromFile.error()));
  }

  LocalSettings s;
  if (cfg->server && !cfg->server->is_null()) {
    if (!cfg->server->is_string()) return fail("server must be a host name or address (text)");
    s.server = cfg->server->get<std::string>();
  }
  if (s.server.size() > 2 && s.server.front() == '[' && s.server.back() == ']')
    s.server = s.server.substr(1, s.server.size() - 2);
  if (s.server.empty()) return fail("must specify the server (-s or \"server\")");
  if (cfg->serverPort == 0) return fail("must specify the server port (-p or \"server_port\")");
  if (cfg->serverPort < 1 || cfg->serverPort > 65535)
    return fail(fmt::format("invalid server port {}", cfg->serverPort));
  if (cfg->password.empty()) return fail("must specify the password (-k or \"password\")");
  s.serverPort = static_cast<std::uint16_t>(cfg->serverPort);
  s.password = cfg->password;
  s.method = cfg->method.empty() ? std::string(ostrel::kDefaultMethod) : cfg->method;
  if (ostrel::Result<void> ok = ostrel::checkCipherMethod(s.method); !ok) return fail(ok.error().message());
  s.localAddress = cfg->localAddress.empty() ? std::string(kDefaultLocalAddress) : cfg->localAddress;
  if (s.localAddress.size() > 2 && s.localAddress.front() == '[' && s.localAddress.back() == ']')
    s.localAddress = s.localAddress.substr(1, s.localAddress.size() - 2);
  {
    asio::error_code ec;
    asio::ip::make_address(s.localAddress, ec);
    if (ec) return fail(fmt::format("invalid local address \"{}\": an IPv4 or IPv6 address", s.localAddress));
  }
  const std::int64_t localPort = cfg->localPort == 0 ? kDefaultLocalPort : cfg->localPort;
  if (localPort < 1 || localPort > 65535) return fail(fmt::format("invalid local port {}", localPort));
  s.localPort = static_cast<std::uint16_t>(localPort);
  if (cfg->timeout < 0) return fail("timeout may not be negative");
  s.timeout = cfg->timeout;
  s.udp = opts.udp;
  s.auth = std::move(auth);
  s.tunnels = std::move(tunnels);
  s.debug.on = opts.debug;
  return s;
}

}  // namespace local
