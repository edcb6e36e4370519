// The configuration record, its JSON file, the merge with command-line values,
// and the idle read time-out of relayed streams.
#pragma once

#include <atomic>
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
#include "ostrel/log.h"

namespace ostrel {

struct Config {
  std::optional<nlohmann::json> server;               // "server": any value, kept, unused
  std::int64_t serverPort = 0;                        // "server_port"
  std::int64_t localPort = 0;                         // "local_port": unused
  std::string localAddress;                           // "local_address": unused
  std::string password;                               // "password"
  std::string method;                                 // "method"
  std::map<std::string, std::string> portPassword;    // "port_password": port text -> password
  std::int64_t timeout = 0;                           // "timeout", seconds
  std::vector<std::vector<std::string>> serverPassword;  // "server_password": unused
};

// Idle read time-out of relayed streams; 0 means none. Read by every pump
// before every read, written by start-up and reloads: one atomic value.
extern std::atomic<std::chrono::nanoseconds> readTimeout;

// Reads and decodes the file. A file (or directory on its path) that does not
// exist gives an Error whose code() is std::errc::no_such_file_or_directory;
// every other failure has another code or none. On success sets readTimeout
// from the file's "timeout".
Result<std::shared_ptr<Config>> parseConfig(const std::string& path);

// Decodes one JSON text by the file's rules (the decoding step of
// parseConfig); readTimeout is not touched. The error text says what is wrong.
Result<Config> decodeConfig(std::string_view text);

// Lays the non-empty values of `nw` over `old` in place, then sets old.timeout
// and readTimeout from nw.Timeout (also when 0). `old` and `nw` may be the same.
void updateConfig(Config& old, const Config& nw);

// Copies the server's debug switch into the relay library's debug switch.
void setDebug(DebugLog d);

}  // namespace ostrel
