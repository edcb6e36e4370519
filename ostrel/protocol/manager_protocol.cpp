#include "ostrel/protocol/manager_protocol.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::manager {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool isTrimmed(char c) {
  return c == '\0' || c == '\r' || c == '\n' || c == ' ';
}

nlohmann::json portValue(std::string_view port) {
  const bool digits = !port.empty() && port.size() <= 18 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) return std::stoll(std::string(port));
  return std::string(port);
}

}  // namespace

ParsedCommand parseCommand(std::span<const std::uint8_t> buf) {
  const std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
  if (startsWith(text, kCommandAdd))
    return {ManagerCommand::Add, trimPayload(text.substr(kCommandAdd.size()))};
  if (startsWith(text, kCommandRemove))
    return {ManagerCommand::Remove, trimPayload(text.substr(kCommandRemove.size()))};
  if (startsWith(text, kCommandPingStop)) return {ManagerCommand::PingStop, {}};
  if (startsWith(text, kCommandPing)) return {ManagerCommand::Ping, {}};
  if (startsWith(text, kCommandInfo)) return {ManagerCommand::Info, {}};
  return {};
}

std::string_view trimPayload(std::string_view payload) {
  while (!payload.empty() && isTrimmed(payload.front())) payload.remove_prefix(1);
  while (!payload.empty() && isTrimmed(payload.back())) payload.remove_suffix(1);
  return payload;
}

std::string formatReport(const TrafficStats& totals) {
  // nlohmann's object is a std::map<std::string, ...>: byte order, like ours.
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [port, total] : totals) obj[port] = total;
  // A port text from the file that is not valid UTF-8 must not throw here.
  return std::string(kReportPrefix) + obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> formatReports(const TrafficStats& totals, std::size_t maxSize) {
  std::vector<std::string> parts;
  std::string part;
  auto open = [&] { part = std::string(kReportPrefix) + '{'; };
  auto close = [&] {
    part += '}';
    parts.push_back(std::move(part));
  };
  open();
  bool first = true;
  for (const auto& [port, total] : totals) {
    // The member as the compact form writes it: "8388":12345.
    nlohmann::json one = nlohmann::json::object();
    one[port] = total;
    const std::string text = one.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string_view member = std::string_view(text).substr(1, text.size() - 2);
    // A part is closed only when the next member does not fit, so every part
    // but the last is within one member (far less than kReportSlack) of maxSize.
    if (!first && part.size() + 1 + member.size() + 1 > maxSize) {
      close();
      open();
      first = true;
    }
    if (!first) part += ',';
    part += member;
    first = false;
  }
  close();
  return parts;
}

namespace {

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The totals of a JSON object of port texts to integers.
std::optional<TrafficStats> totalsOf(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::nullopt;
  TrafficStats totals;
  for (const auto& [port, total] : obj.items()) {
    if (total.is_number_integer() && !total.is_number_unsigned()) {
      totals.emplace(port, total.get<std::int64_t>());
    } else if (total.is_number_unsigned() &&
               total.get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      totals.emplace(port, static_cast<std::int64_t>(total.get<std::uint64_t>()));
    } else {
      return std::nullopt;
    }
  }
  return totals;
}

}  // namespace

Result<TrafficStats> parseReport(std::string_view datagram) {
  std::optional<TrafficStats> totals;
  if (startsWith(datagram, kReportPrefix))
    totals = totalsOf(nlohmann::json::parse(datagram.substr(kReportPrefix.size()), nullptr, false));
  if (!totals) return std::unexpected(Error("not a report"));
  return std::move(*totals);
}

std::vector<std::string> formatInfo(const ServerInfo& info, std::size_t maxSize) {
  // What every part ends with: "ports" closed, then the facts after it in
  // byte order of their keys, and the object's end.
  const std::string facts =
      "}," +
      compact({{"started", info.startedMs}, {"version", info.version}, {"workers", info.workers}}).substr(1);
  const std::string head = std::string(kInfoPrefix) + "{\"ports\":{";
  std::vector<std::string> parts;
  std::string part = head;
  bool first = true;
  for (const auto& [port, total] : info.ports) {
    nlohmann::json one = nlohmann::json::object();
    one[port] = total;
    const std::string text = compact(one);
    const std::string_view member = std::string_view(text).substr(1, text.size() - 2);
    if (!first && part.size() + 1 + member.size() + facts.size() > maxSize) {
      parts.push_back(part + facts);
      part = head;
      first = true;
    }
    if (!first) part += ',';
    part += member;
    first = false;
  }
  parts.push_back(part + facts);
  return parts;
}

Result<ServerInfo> parseInfo(std::string_view datagram) {
  auto notInfo = [] { return std::unexpected(Error("not an info answer")); };
  if (!startsWith(datagram, kInfoPrefix)) return notInfo();
  const nlohmann::json obj = nlohmann::json::parse(datagram.substr(kInfoPrefix.size()), nullptr, false);
  if (!obj.is_object()) return notInfo();
  ServerInfo info;
  auto ports = obj.find("ports");
  auto started = obj.find("started");
  auto version = obj.find("version");
  auto workers = obj.find("workers");
  if (ports == obj.end() || started == obj.end() || !started->is_number_integer()) return notInfo();
  std::optional<TrafficStats> totals = totalsOf(*ports);
  if (!totals) return notInfo();
  info.ports = std::move(*totals);
  info.startedMs = started->get<std::int64_t>();
  if (version != obj.end() && version->is_string()) info.version = version->get<std::string>();
  if (workers != obj.end() && workers->is_number_integer()) info.workers = workers->get<std::int64_t>();
  return info;
}

Result<std::string> addCommand(std::string_view port, std::string_view password) {
  nlohmann::json req = {{"server_port", portValue(port)}, {"password", std::string(password)}};
  try {
    return fmt::format("{} {}", kCommandAdd, req.dump());
  } catch (const nlohmann::json::type_error&) {  // invalid UTF-8
    return std::unexpected(Error("the password is not valid UTF-8"));
  }
}

std::string removeCommand(std::string_view port) {
  nlohmann::json req = {{"server_port", portValue(port)}};
  return fmt::format("{} {}", kCommandRemove,
                     req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ostrel::manager
