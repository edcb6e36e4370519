#include "ostrel-server/manage/manager_request.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "ostrel/config/config.h"

using json = nlohmann::json;

namespace {

enum class Key { ServerPort, Password, None };

Key matchKey(std::string_view name) {
  if (name == "server_port") return Key::ServerPort;
  if (name == "password") return Key::Password;
  if (equalFold(name, "server_port")) return Key::ServerPort;
  if (equalFold(name, "password")) return Key::Password;
  return Key::None;
}

// What parsePortNum and its helpers fail with: the value names no port.
ostrel::Result<std::string> notAPort() {
  return std::unexpected(ostrel::Error("not a port number"));
}

// Decimal text of the int64 value; fails when the value is outside that range.
ostrel::Result<std::string> int64Text(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return notAPort();
    return std::to_string(u);
  }
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  const double d = std::trunc(v.get<double>());
  // [-2^63, 2^63): both bounds are exact doubles.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return notAPort();
  return std::to_string(static_cast<std::int64_t>(d));
}

// Decimal text of a port given as text (see parsePortNum); fails when the
// text names none.
ostrel::Result<std::string> textPort(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return notAPort();
  for (char c : digits)
    if (c < '0' || c > '9') return notAPort();
  // Magnitude as unsigned, so that -9223372036854775808 fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return notAPort();
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (magnitude == 0 || magnitude > kMaxPositive + (negative ? 1 : 0)) return notAPort();
  if (!negative) return std::to_string(magnitude);
  if (magnitude == kMaxPositive + 1) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(-static_cast<std::int64_t>(magnitude));
}

}  // namespace

ManagerRequest decodeManagerRequest(std::string_view payload) {
  ManagerRequest req;
  if (!json::accept(payload)) {
    req.fault = ManagerRequest::Fault::NotJson;
    return req;
  }
  // The parser's callback sees every member of the top-level object in order,
  // duplicates included, which a parsed object no longer shows.
  std::vector<std::pair<std::string, json>> members;
  std::string key;
  json::parser_callback_t collect = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth != 1) return true;
    switch (event) {
      case json::parse_event_t::key: key = parsed.get<std::string>(); break;
      case json::parse_event_t::value:
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: members.emplace_back(key, parsed); break;
      default: break;
    }
    return true;
  };
  const json top = json::parse(payload, collect, false);
  if (top.is_null()) return req;
  if (!top.is_object()) {
    req.fault = ManagerRequest::Fault::NotObject;
    return req;
  }
  for (auto& [name, value] : members) {
    switch (matchKey(name)) {
      case Key::ServerPort:
        if (value.is_null()) req.serverPort.reset();
        else req.serverPort = std::move(value);
        break;
      case Key::Password:
        if (value.is_string()) req.password = value.get<std::string>();
        break;
      case Key::None: break;
    }
  }
  return req;
}

ostrel::Result<std::string> parsePortNum(const json& serverPort) {
  if (serverPort.is_number()) return int64Text(serverPort);
  if (serverPort.is_string()) return textPort(serverPort.get_ref<const std::string&>());
  return notAPort();
}

ostrel::Result<void> addRequestFault(const ManagerRequest& req) {
  auto fault = [](const char* why) -> ostrel::Result<void> { return std::unexpected(ostrel::Error(why)); };
  switch (req.fault) {
    case ManagerRequest::Fault::NotJson: return fault("not JSON");
    case ManagerRequest::Fault::NotObject: return fault("not a JSON object");
    case ManagerRequest::Fault::None: break;
  }
  if (!req.serverPort) return fault("no port");
  if (req.password.empty()) return fault("no password");
  return {};
}
