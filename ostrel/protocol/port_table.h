// A port table in the server's configuration format, as a fleet tool reads
// it: "port_password" (port text to password), or "server_port" with
// "password" when there is no table; every other key is ignored, whatever
// it holds. Keys match as the server's file matches them (exactly, else
// without letter case; the later of two wins; two "port_password" objects
// merge), and a value of the wrong kind fails the whole table.
//
// A table is only good when every manager would know its ports by the same
// text: each key is a port from 1 to 65535 in plain decimal ("08388" and
// "+8388" are refused: the server would listen on 8388 but keep the key as
// written, and a manager command naming 8388 would not match it), no two keys
// name one port, and no password is empty.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ostrel/base/error.h"

namespace ostrel::manager {

using PortTable = std::map<std::string, std::string>;

// Whether a JSON member name matches a lower-case ASCII key without regard
// to letter case, as the server's configuration file and the manager's
// requests match their keys after an exact match failed (Unicode's long s
// and Kelvin sign fold onto s and k).
bool equalFold(std::string_view key, std::string_view name);

// The table of a JSON text; the error says what is wrong (never quoting a
// password).
Result<PortTable> decodePortTable(std::string_view text);

// The table of a file (a regular file, at most 64 MiB); errors name the file.
Result<PortTable> readPortTable(const std::string& path);

}  // namespace ostrel::manager
