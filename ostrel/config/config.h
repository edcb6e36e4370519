// The configuration record, its JSON file, and the merge with command-line
// values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/base/error.h"

struct Config {
  std::optional<nlohmann::json> server;                  // "server": any value, kept, unused
  std::int64_t serverPort = 0;                           // "server_port"
  std::int64_t localPort = 0;                            // "local_port": unused
  std::string localAddress;                              // "local_address": unused
  std::string password;                                  // "password"
  std::string method;                                    // "method"
  std::map<std::string, std::string> portPassword;       // "port_password": port text -> password
  std::int64_t timeout = 0;                              // "timeout", seconds
  bool timeoutGiven = false;                             // the file had "timeout" (not null)
  std::vector<std::vector<std::string>> serverPassword;  // "server_password": unused
};

// Why port 0 is never opened: it would be a port of the kernel's choosing,
// which no client knows (with -u, a different one on every socket).
inline const ostrel::Error kErrPortZero("port 0 is not a port to listen on", ostrel::Errc::PortZero);

// Why a file's negative "timeout" is refused where the file's time-out would
// take effect (the reload, -check): every relayed read would end at once.
inline const ostrel::Error kErrNegativeTimeout("timeout may not be negative", ostrel::Errc::NegativeTimeout);

// Compares a JSON member name with a lower-case ASCII key without regard to
// letter case, as the configuration file and the manager's requests match
// their keys after an exact match failed.
bool equalFold(std::string_view key, std::string_view name);

// Seconds to the idle time-out's duration, saturating for absurd values.
std::chrono::nanoseconds timeoutDuration(std::int64_t seconds);

// Reads and decodes the file. A file (or directory on its path) that does not
// exist gives an Error whose code() is std::errc::no_such_file_or_directory;
// every other failure has another code or none. Anything but a regular file
// (a directory, a FIFO, a device) is refused without waiting on it: "open
// <path>: not a regular file". The caller puts the record's time-out into
// effect (timeoutDuration of its `timeout`).
ostrel::Result<std::shared_ptr<Config>> parseConfig(const std::string& path);

// Decodes one JSON text by the file's rules (the decoding step of
// parseConfig). The error text says what is wrong.
ostrel::Result<Config> decodeConfig(std::string_view text);

// Lays the non-empty values of `nw` over `old` in place, then sets old.timeout
// from nw.timeout (also when 0). `old` and `nw` may be the same.
void updateConfig(Config& old, const Config& nw);

// True when the single-port form is complete: a port and a password.
bool enoughOptions(const Config& config);

// Makes sure the record has a non-empty port table, making one entry from
// "server_port" and "password" when it has none. Fails only when it has no
// table and the single-port form is incomplete; the bare line saying so is
// already written then. A record with a table and a single-port value gets a
// bare warning that the latter is ignored.
ostrel::Result<void> unifyPortPassword(Config& config);

// The number a port key listens on, as a stream listener reads the key:
// decimal digits (a + and leading zeros allowed) or a service name. Refuses,
// without opening anything, what no listener could open: a text that names
// no port ("listen tcp :KEY: invalid port", "... unknown port") and port 0
// (kErrPortZero), the empty key included.
ostrel::Result<std::uint16_t> listenPort(std::string_view port);

// What start-up refuses in a port table before its first port opens, and
// -check with it: a key listenPort refuses; a second key for one port
// ("048211" and "48211"), of which only the first could be bound; a password
// with which no listener could make the port's cipher under `method` (an
// empty one, or a method the crypto library cannot serve), since every
// client would fail. Keys are taken in the table's order. The error's text
// is the whole line, e.g. "error listening port 0: listen tcp :0: port 0 is
// not a port to listen on" or "Error generating cipher for port: 8388 empty
// password".
ostrel::Result<void> checkPortTable(const Config& config);

// A control socket's port (the metrics endpoint's, or with -u the manager's)
// that a port of the table listens on as well: one of the two could not be
// bound. Port 0 (any free port) is never taken. The error reads "taken by
// the configuration's port KEY"; the caller says which socket.
ostrel::Result<void> checkPortNotTaken(const Config& config, std::uint16_t port);
