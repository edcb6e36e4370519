// The client's command line and configuration: the server's option grammar
// (flags.h) laid over the same JSON file (config.h), and the values that
// need more than the parser checks (tunnels, -auth).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/base/error.h"
#include "ostrel/base/log.h"
#include "ostrel/config/config.h"
#include "ostrel/config/flags.h"
#include "ostrel/protocol/header.h"

namespace local {

inline constexpr std::string_view kDefaultLocalAddress = "127.0.0.1";
inline constexpr std::int64_t kDefaultLocalPort = 1080;

// One -L: a local port relayed to a fixed target through the server.
struct Tunnel {
  std::string bind;  // the address to listen on; empty: local_address
  std::uint16_t port = 0;
  ostrel::Target target;
  bool udp = false;
  std::string text;  // as given, for the log
};

// Parses "[BIND:]PORT:HOST:HOSTPORT", optionally followed by "/udp" (or
// "/tcp"); BIND and HOST in brackets when they hold a colon. Ports are
// decimal 1 to 65535. The error says what is wrong.
ostrel::Result<Tunnel> parseTunnel(std::string_view form);

// -auth's "USER:PASSWORD": both non-empty, each at most 255 bytes (SOCKS5's
// limit); the user has no colon, the password may.
struct Credentials {
  std::string user, password;
};
ostrel::Result<Credentials> parseCredentials(std::string_view text);

// The values of every option.
struct LocalOptions {
  Config cmdConfig;  // -s (as text), -p, -b, -l, -k, -m, -t
  std::string server;
  std::string configFile;
  std::string auth;
  std::vector<std::string> tunnels;
  bool udp = false;
  bool debug = false;
  bool check = false;
  bool printVer = false;
};

void registerLocalFlags(FlagSet& flags, LocalOptions& opts);

// What the client runs with, once the file and the options are merged and
// checked.
struct LocalSettings {
  std::string server;  // host text, brackets removed
  std::uint16_t serverPort = 0;
  std::string localAddress;
  std::uint16_t localPort = 0;
  std::string password;
  std::string method;
  std::int64_t timeout = 0;
  bool udp = false;
  std::optional<Credentials> auth;
  std::vector<Tunnel> tunnels;
  ostrel::DebugLog debug;
};

// The command line's checks beyond the parser: the tunnels and -auth. On
// failure the message line is returned (the caller adds the usage and exits 2).
ostrel::Result<void> checkCommandLine(const LocalOptions& opts, std::vector<Tunnel>& tunnels,
                                      std::optional<Credentials>& auth);

// Reads the file (a missing one is an empty configuration, unless
// missingIsError), lays the options over it, applies the defaults and checks
// the result: a server, a port and a password, a known method, ports in
// range. On failure the bare line saying why is already on standard error.
ostrel::Result<LocalSettings> loadSettings(const LocalOptions& opts, std::vector<Tunnel> tunnels,
                                           std::optional<Credentials> auth, bool missingIsError);

}  // namespace local
