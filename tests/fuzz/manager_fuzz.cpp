// The manager's command parsing on any datagram: the command and its trimmed
// payload, the request decoded from it, the port text it names. A payload
// that is not JSON takes nothing; a fault names a reason and never the
// payload; a port text is plain decimal that reads back as a 64-bit integer.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostrel-server/manage/manager_request.h"
#include "ostrel/protocol/manager_protocol.h"
#include "tests/fuzz/fuzz_check.h"

using namespace ostrel::manager;

namespace {

bool isTrimmed(char c) {
  return c == '\0' || c == '\r' || c == '\n' || c == ' ';
}

void checkPortText(const std::string& port) {
  FUZZ_CHECK(!port.empty(), "a port that names none came as a success");
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  FUZZ_CHECK(ec == std::errc() && end == port.data() + port.size(), "port text %s", port.c_str());
  FUZZ_CHECK(std::to_string(value) == port, "port text %s is not plain decimal", port.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, kManagerBufSize> buf{};
  std::memcpy(buf.data(), data, std::min(size, buf.size()));
  const ParsedCommand cmd = parseCommand(buf);
  const std::string_view p = cmd.payload;
  if (!p.empty()) {
    FUZZ_CHECK(!isTrimmed(p.front()) && !isTrimmed(p.back()), "payload not trimmed");
    const auto* first = reinterpret_cast<const std::uint8_t*>(p.data());
    FUZZ_CHECK(first >= buf.data() && first + p.size() <= buf.data() + buf.size(),
               "payload outside the buffer");
  }
  if (cmd.command != ManagerCommand::Add && cmd.command != ManagerCommand::Remove) {
    FUZZ_CHECK(p.empty(), "payload for a command without one");
    return 0;
  }

  const ManagerRequest req = decodeManagerRequest(p);
  const bool wellFormed = nlohmann::json::accept(p);
  FUZZ_CHECK(wellFormed == (req.fault != ManagerRequest::Fault::NotJson), "fault and JSON disagree");
  if (req.fault != ManagerRequest::Fault::None)
    FUZZ_CHECK(!req.serverPort && req.password.empty(), "a faulty payload gave values");

  const ostrel::Result<void> faultOf = addRequestFault(req);
  const std::string fault = faultOf ? std::string() : faultOf.error().message();
  FUZZ_CHECK(fault.empty() || fault == "not JSON" || fault == "not a JSON object" || fault == "no port" ||
                 fault == "no password",
             "fault %s", fault.c_str());
  if (req.serverPort)
    if (const ostrel::Result<std::string> port = parsePortNum(*req.serverPort)) checkPortText(*port);
  return 0;
}
