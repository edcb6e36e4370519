/*
 * Pins down the datagram text that a manager and the server exchange: commands, and stat and info
 * replies that may be split over several datagrams. Command tests pass text through buffer(),
 * which makes the zero-padded array that parseCommand reads. Reply tests compare exact text, or
 * parse each part of a split reply and merge the shares, so formatter and parser are held to one
 * format. The tests share no state and can run in any order.
 */
#include "ostrel/protocol/manager_protocol.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

using namespace ostrel::manager;
using namespace std::string_view_literals;

namespace {

// The manager's view of a datagram: its bytes, zero-padded to the buffer size.
std::array<std::uint8_t, kManagerBufSize> buffer(std::string_view datagram) {
  std::array<std::uint8_t, kManagerBufSize> buf{};
  // The min() cuts a datagram longer than the buffer; a shorter one keeps zeros behind it, which
  // parseCommand must not return as payload.
  std::memcpy(buf.data(), datagram.data(), std::min(datagram.size(), buf.size()));
  return buf;
}

}  // namespace

TEST(ParseCommand, PrefixesInOrderAndTrimmedPayloads) {
  struct Case {
    std::string_view datagram;
    ManagerCommand command;
    std::string_view payload;
  };
  // Matching is by case-sensitive prefix at the first byte, the longer name first: "ping-stopper"
  // is PingStop, while "ping-sto" falls back to Ping. Trimming takes NUL, space, CR and LF off
  // both ends, but not tabs. The row with embedded NULs needs the sv suffix, since a plain literal
  // would end at its first NUL.
  const Case cases[] = {
      {"add: {\"server_port\":8388}\r\n", ManagerCommand::Add, "{\"server_port\":8388}"},
      {"add:", ManagerCommand::Add, ""},
      {"add:\t{}\t", ManagerCommand::Add, "\t{}\t"},  // tabs stay
      {"add:\0 \r\n{} \0\n"sv, ManagerCommand::Add, "{}"},
      {"remove: {\"server_port\":1}", ManagerCommand::Remove, "{\"server_port\":1}"},
      {"ping-stop", ManagerCommand::PingStop, ""},
      {"ping-stopper", ManagerCommand::PingStop, ""},
      {"ping", ManagerCommand::Ping, ""},
      {"pingpong", ManagerCommand::Ping, ""},
      {"ping-sto", ManagerCommand::Ping, ""},
      {"PING", ManagerCommand::Unknown, ""},
      {"ADD: {}", ManagerCommand::Unknown, ""},
      {"add {}", ManagerCommand::Unknown, ""},
      {" ping", ManagerCommand::Unknown, ""},
      {"", ManagerCommand::Unknown, ""},
  };
  for (const Case& c : cases) {
    const auto buf = buffer(c.datagram);
    const ParsedCommand got = parseCommand(buf);
    EXPECT_EQ(got.command, c.command) << c.datagram;
    EXPECT_EQ(got.payload, c.payload) << c.datagram;
  }
}

TEST(ParseCommand, PayloadIsTheWholeBufferUpToItsEnd) {
  // 300 bytes exactly: the payload runs to the last byte, none beyond.
  std::string datagram = "add:" + std::string(kManagerBufSize - 5, 'x') + "y";
  const auto buf = buffer(datagram);
  const ParsedCommand got = parseCommand(buf);
  // The prefix takes 4 bytes, the x's size - 5 and the y 1, so the buffer is full with no padding
  // to mark the end.
  EXPECT_EQ(got.payload.size(), kManagerBufSize - 4);
  EXPECT_EQ(got.payload.back(), 'y');
}

TEST(Report, CompactWithPortsInByteOrder) {
  EXPECT_EQ(formatReport({}), "stat: {}");
  // Ports sort as text, not as numbers: "10000" comes before "8388" because '1' < '8', and "08388"
  // stays a key of its own.
  EXPECT_EQ(formatReport({{"8388", 12345}, {"10000", 0}, {"08388", -3}, {"9", 1}}),
            "stat: {\"08388\":-3,\"10000\":0,\"8388\":12345,\"9\":1}");
  EXPECT_EQ(formatReport({{"8388", INT64_MAX}}), "stat: {\"8388\":9223372036854775807}");
  // A port text that is not UTF-8 (a file's key) does not break the report.
  EXPECT_EQ(formatReport({{"\xff", 1}}).substr(0, 6), "stat: ");
}

// A report too big for one datagram goes in several, each a whole report of
// its share of the ports, the shares in order; all but the last nearly full.
TEST(Report, TooBigForOneDatagramIsSplitInOrder) {
  TrafficStats totals;
  // Each entry, such as "1000":1000001000 and its comma, takes 18 bytes, so the 7000 ports make a
  // report of 126,007 bytes. With four digits in every port, text order is also numeric order.
  for (int port = 1000; port < 8000; ++port) totals[std::to_string(port)] = 1'000'000'000LL + port;
  ASSERT_GT(formatReport(totals).size(), kMaxReportDatagram);
  for (std::size_t maxSize : {kMaxReportDatagram, std::size_t{4096}}) {
    SCOPED_TRACE(maxSize);
    const std::vector<std::string> parts = formatReports(totals, maxSize);
    ASSERT_GE(parts.size(), 2u);
    TrafficStats merged;
    std::string lastPort;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(parts[i].size(), maxSize);
      if (i + 1 < parts.size()) {
        EXPECT_GT(parts[i].size(), maxSize - kReportSlack);
      }
      const ostrel::Result<TrafficStats> piece = parseReport(parts[i]);
      ASSERT_TRUE(piece);
      // begin() and rbegin() below need at least one port in the part.
      ASSERT_FALSE(piece->empty());
      EXPECT_GT(piece->begin()->first, lastPort);  // continues the order
      lastPort = piece->rbegin()->first;
      merged.insert(piece->begin(), piece->end());
    }
    EXPECT_EQ(merged, totals);
    // A receiver tells the last part by its size alone, which is why the earlier parts must be
    // nearly full. These two calls use the default limit, not maxSize.
    EXPECT_TRUE(isLastReportPart(formatReports(totals).back().size()));
    EXPECT_FALSE(isLastReportPart(formatReports(totals).front().size()));
  }
  // What fits stays one datagram, the same as the single report.
  const TrafficStats few = {{"8388", 12}, {"10000", 3}};
  EXPECT_EQ(formatReports(few), std::vector<std::string>{formatReport(few)});
  EXPECT_EQ(formatReports({}), std::vector<std::string>{"stat: {}"});
}

TEST(Report, ParsesWhatTheServerSendsAndNothingElse) {
  const TrafficStats totals{{"10000", 7}, {"8388", 9223372036854775807}};
  EXPECT_EQ(parseReport(formatReport(totals)), totals);
  EXPECT_EQ(parseReport("stat: {}"), TrafficStats{});
  EXPECT_FALSE(parseReport("pong"));
  EXPECT_FALSE(parseReport("stat: "));
  EXPECT_FALSE(parseReport("stat: []"));
  EXPECT_FALSE(parseReport("stat: {\"1\":1.5}"));
  EXPECT_FALSE(parseReport("stat: {\"1\":\"2\"}"));
  // One above the largest signed 64-bit value: refused, not wrapped or rounded.
  EXPECT_FALSE(parseReport("stat: {\"1\":9223372036854775808}"));
  EXPECT_FALSE(parseReport("stat:{}"));
}

TEST(RequestBuilders, JsonPayloads) {
  EXPECT_EQ(addCommand("8388", "p\"w"), "add: {\"password\":\"p\\\"w\",\"server_port\":8388}");
  // A port text that is not wholly a number is sent as a JSON string, unlike "8388" above.
  EXPECT_EQ(addCommand("08388x", "pw"), "add: {\"password\":\"pw\",\"server_port\":\"08388x\"}");
  EXPECT_FALSE(addCommand("8388", "\xff"));
  EXPECT_EQ(removeCommand("10000"), "remove: {\"server_port\":10000}");
}

TEST(Info, CompactKeysInByteOrderSplitAndParsedBack) {
  // The version is whatever the server says it is, not this build's.
  ServerInfo info{"9.8.7", 1797763200123, 4, {{"8388", 12}, {"10000", 0}}};
  EXPECT_EQ(formatInfo(info),
            (std::vector<std::string>{"info: {\"ports\":{\"10000\":0,\"8388\":12},\"started\":1797763200123,"
                                      "\"version\":\"9.8.7\",\"workers\":4}"}));
  EXPECT_EQ(parseInfo(formatInfo(info).front()), info);
  EXPECT_EQ(formatInfo({"9.8.7", 1, 1, {}}).front(),
            "info: {\"ports\":{},\"started\":1,\"version\":\"9.8.7\",\"workers\":1}");
  // Split: every part whole, with the facts, the ports in order.
  for (int p = 1; p <= 500; ++p) info.ports[std::to_string(p)] = p;
  // The map now holds 502 ports in text order, so "10000" lies between "100" and "101"; the order
  // check below compares text too.
  const std::vector<std::string> parts = formatInfo(info, 1000);
  ASSERT_GT(parts.size(), 2u);
  TrafficStats merged;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].size(), 1000u);
    if (i + 1 < parts.size()) {
      EXPECT_GT(parts[i].size(), 1000u - kReportSlack);
    }
    ostrel::Result<ServerInfo> share = parseInfo(parts[i]);
    ASSERT_TRUE(share) << parts[i];
    EXPECT_EQ(share->startedMs, info.startedMs);
    // The first share has no predecessor; later ones must start after the greatest port merged so
    // far, which also rules out a port sent twice.
    if (!merged.empty()) {
      EXPECT_GT(share->ports.begin()->first, merged.rbegin()->first);
    }
    merged.insert(share->ports.begin(), share->ports.end());
  }
  EXPECT_EQ(merged, info.ports);
  for (std::string_view bad : {"info: ", "info: []", "info: {\"ports\":{}}", "stat: {}",
                               "info: {\"ports\":{\"1\":1.5},\"started\":1}", "pong"})
    EXPECT_FALSE(parseInfo(bad)) << bad;
  EXPECT_EQ(parseCommand(buffer("info")).command, ManagerCommand::Info);
}
