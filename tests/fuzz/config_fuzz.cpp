// The configuration file decoder on any text. Malformed JSON always fails and
// its message never quotes the text (it can hold a password); a decoded
// record, written back as a plain JSON object, decodes to the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostrel/config/config.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using nlohmann::json;

bool allFinite(const json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const json& e : v)
      if (!allFinite(e)) return false;
  return true;
}

json encode(const Config& c) {
  json j = json::object();
  if (c.server) j["server"] = *c.server;
  j["server_port"] = c.serverPort;
  j["local_port"] = c.localPort;
  j["local_address"] = c.localAddress;
  j["password"] = c.password;
  j["method"] = c.method;
  j["port_password"] = c.portPassword;
  j["timeout"] = c.timeout;
  j["server_password"] = c.serverPassword;
  return j;
}

void checkSame(const Config& a, const Config& b) {
  FUZZ_CHECK(a.serverPort == b.serverPort && a.localPort == b.localPort && a.timeout == b.timeout,
             "integers differ");
  FUZZ_CHECK(a.localAddress == b.localAddress && a.password == b.password && a.method == b.method,
             "texts differ");
  FUZZ_CHECK(a.portPassword == b.portPassword, "port tables differ");
  FUZZ_CHECK(a.serverPassword == b.serverPassword, "server_password differs");
  FUZZ_CHECK(a.server.has_value() == b.server.has_value(), "server presence differs");
  // A number too large for a double reads as infinity and writes as null.
  if (a.server && allFinite(*a.server))
    FUZZ_CHECK(*a.server == *b.server, "server differs: %s vs %s", a.server->dump().c_str(),
               b.server->dump().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeConfig(text);
  const bool wellFormed = json::accept(text);

  if (!decoded) {
    const std::string& msg = decoded.error().message();
    FUZZ_CHECK(!msg.empty(), "empty error");
    // The JSON parser's messages quote the text they stopped at; ours drop
    // that. (The decoder's own messages name keys, which may hold anything.)
    if (msg.starts_with("parse error"))
      FUZZ_CHECK(msg.find("last read") == std::string::npos, "error quotes the input: %s", msg.c_str());
    return 0;
  }
  FUZZ_CHECK(wellFormed, "malformed JSON decoded");

  const std::string again = encode(*decoded).dump();
  auto redecoded = decodeConfig(again);
  FUZZ_CHECK(redecoded.has_value(), "%s: %s", again.c_str(), redecoded.error().message().c_str());
  checkSame(*decoded, *redecoded);
  return 0;
}
