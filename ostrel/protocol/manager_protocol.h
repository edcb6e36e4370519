// The manager's datagram protocol as both ends speak it: the server's manager
// (cmd/ostrel-server/manager.h) and the operator tool ostrel-ctl. Command
// prefixes, replies, payload trimming, the traffic report's form and the
// request datagrams. Pure functions, safe from any thread. A library of its
// own (ostrel_manager_protocol), so that neither program reaches into the
// other's folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/base/error.h"

namespace ostrel::manager {

// Bytes of a command the manager reads; the rest of a longer datagram is lost.
inline constexpr std::size_t kManagerBufSize = 300;
// Every subscriber gets one report per period.
inline constexpr std::chrono::seconds kReportPeriod{10};
// The longest the manager's reply to add: or remove: waits for the update.
inline constexpr std::chrono::seconds kReplyWait{1};

inline constexpr std::string_view kReplyOk = "ok";
inline constexpr std::string_view kReplyErr = "err";
inline constexpr std::string_view kReplyPong = "pong";
inline constexpr std::string_view kReportPrefix = "stat: ";
inline constexpr std::string_view kInfoPrefix = "info: ";

// The prefixes a command datagram begins with. A request datagram puts one
// space between the prefix and its JSON payload; a reader trims it away.
inline constexpr std::string_view kCommandAdd = "add:";
inline constexpr std::string_view kCommandRemove = "remove:";
inline constexpr std::string_view kCommandPingStop = "ping-stop";
inline constexpr std::string_view kCommandPing = "ping";
// Asks for the server's facts and open ports at once (info:); a manager that
// predates it ignores it, as any datagram it does not know.
inline constexpr std::string_view kCommandInfo = "info";

// The traffic totals of a report, and the registry's copy of them: port text
// to byte total, in byte order of the port text (keys are compared as texts:
// "8388" and "08388" are two ports).
using TrafficStats = std::map<std::string, std::int64_t, std::less<>>;

enum class ManagerCommand { Add, Remove, PingStop, Ping, Info, Unknown };

struct ParsedCommand {
  ManagerCommand command = ManagerCommand::Unknown;
  std::string_view payload;  // trimmed; only for Add and Remove
};

// Recognises a command by the bytes it begins with, compared exactly and in
// the order add:, remove:, ping-stop, ping, info (so "pingpong" subscribes). For add:
// and remove: the payload is the rest of buf, trimmed. buf is the whole
// zero-padded receive buffer; the result's payload points into it.
ParsedCommand parseCommand(std::span<const std::uint8_t> buf);

// Removes zero bytes, carriage returns, line feeds and spaces from both ends;
// other white space (tabs) stays.
std::string_view trimPayload(std::string_view payload);

// "stat: " and the totals as compact JSON, members in byte order of the port
// text, totals as integers ("stat: {}" without ports).
std::string formatReport(const TrafficStats& totals);

// The largest report datagram: the largest UDP payload over IPv4.
inline constexpr std::size_t kMaxReportDatagram = 65507;
// A report datagram longer than kMaxReportDatagram - kReportSlack may be
// followed by more of the same report; a shorter one is its report's last.
inline constexpr std::size_t kReportSlack = 64;

// One report as the datagrams it is sent in: each "stat: " and a complete
// compact JSON object holding a share of the ports, the shares in byte order
// of the port text one after the other, each datagram at most maxSize bytes
// (a member too long for any datagram goes alone in one). A datagram is
// closed only when the next member does not fit, so each but the last is
// longer than maxSize - kReportSlack. Without ports, the one datagram
// "stat: {}".
std::vector<std::string> formatReports(const TrafficStats& totals, std::size_t maxSize = kMaxReportDatagram);

// The manager's answer to info: who it is and what it has open now.
struct ServerInfo {
  std::string version;         // "1.2.2"
  std::int64_t startedMs = 0;  // Unix time of the server's start, in milliseconds
  std::int64_t workers = 0;    // worker threads
  TrafficStats ports;          // every open port and its byte total
  bool operator==(const ServerInfo&) const = default;
};

// The info answer as the datagrams it is sent in, each at most maxSize bytes:
// "info: " and a compact JSON object, keys in byte order,
//   {"ports":{"8388":12},"started":1797763200123,"version":"1.2.2","workers":4}
// every datagram with all the facts and a share of the ports, in byte order
// of the port text, split as formatReports splits (each datagram but the
// last longer than maxSize - kReportSlack). Never a password.
std::vector<std::string> formatInfo(const ServerInfo& info, std::size_t maxSize = kMaxReportDatagram);

// One info datagram; a failure when it is not one (another prefix,
// malformed JSON, no "ports" of integer totals or no integer "started").
Result<ServerInfo> parseInfo(std::string_view datagram);

// Whether a report datagram of this size is surely its report's last
// (formatReports); a longer one may or may not be followed by more.
inline bool isLastReportPart(std::size_t datagramSize) {
  return datagramSize <= kMaxReportDatagram - kReportSlack;
}

// The totals of a report datagram; a failure when it is not one (another
// prefix, malformed JSON, a total that is not an integer).
Result<TrafficStats> parseReport(std::string_view datagram);

// The datagrams of the add and remove commands; the port goes as a JSON
// number when it is plain decimal digits, else as text. Fails when the
// password is not valid UTF-8 (JSON text cannot carry it unchanged).
Result<std::string> addCommand(std::string_view port, std::string_view password);
std::string removeCommand(std::string_view port);

}  // namespace ostrel::manager
