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

#include "ostrel/error.h"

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

// Why a file's negative "timeout" is refused where the file's time-out would
// take effect (the reload, -check): every relayed read would end at once.
inline constexpr std::string_view kErrNegativeTimeout = "timeout may not be negative";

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
