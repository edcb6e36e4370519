// The manager's add and remove requests: the JSON payload decoded by the
// managers' matching rules, and the port text a request names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostrel/base/error.h"

struct ManagerRequest {
  // Why nothing was taken from the payload, for the "Failed to parse" lines;
  // None when it is a JSON object (or null).
  enum class Fault { None, NotJson, NotObject };

  Fault fault = Fault::None;
  std::optional<nlohmann::json> serverPort;  // "server_port": any kind; null leaves it empty
  std::string password;                      // "password": a JSON text, else empty
};

// Decodes a request payload. Not one well-formed JSON value, or a value that
// is not an object: nothing is taken. In an object, members are taken in
// order: a name matches a key exactly or, failing that, without letter case;
// a later match wins; a member of the wrong kind is skipped (an earlier value
// stays); other members are ignored.
ManagerRequest decodeManagerRequest(std::string_view payload);

// The port text a "server_port" value names; an error when it names none:
//  - a number, truncated toward zero, in decimal ("0" for 0; none when it
//    lies outside the 64-bit signed range);
//  - a text of an optional sign and decimal digits whose value fits 64 bits
//    and is not 0, in decimal ("0080" gives "80"); any other text names none;
//  - true, false, an object, a list: none.
ostrel::Result<std::string> parsePortNum(const nlohmann::json& serverPort);

// Success when the add request has both a port and a password; else an error
// naming the fault for the "Failed to parse add req: " line instead of the
// payload, which can hold a password: "not JSON", "not a JSON object",
// "no port", "no password".
ostrel::Result<void> addRequestFault(const ManagerRequest& req);
