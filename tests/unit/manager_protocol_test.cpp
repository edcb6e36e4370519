#include "ostrel/manager/protocol.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

using namespace ostrel::manager;

namespace {

// The manager's view of a datagram: its bytes, zero-padded to the buffer size.
std::array<std::uint8_t, kManagerBufSize> buffer(std::string_view datagram) {
  std::array<std::uint8_t, kManagerBufSize> buf{};
  // A datagram longer than the buffer is cut at its end.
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
  // "ping-stop" has to be tried before "ping", which is a prefix of it: "ping-stopper" gives
  // PingStop, "ping-sto" only Ping. The case with length 14 needs it because the first null would
  // otherwise end the text; nulls, spaces, CR and LF are trimmed on both sides.
  const Case cases[] = {
      {"add: {\"server_port\":8388}\r\n", ManagerCommand::Add, "{\"server_port\":8388}"},
      {"add:", ManagerCommand::Add, ""},
      {"add:\t{}\t", ManagerCommand::Add, "\t{}\t"},  // tabs stay
      {std::string_view("add:\0 \r\n{} \0\n", 14), ManagerCommand::Add, "{}"},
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
  // 4 bytes of prefix, 295 of x and the y fill all 300, so no padding marks the end and 296
  // remain.
  EXPECT_EQ(got.payload.size(), kManagerBufSize - 4);
  EXPECT_EQ(got.payload.back(), 'y');
}

TEST(Report, CompactWithPortsInByteOrder) {
  EXPECT_EQ(formatReport({}), "stat: {}");
  // Ports sort as text, not as numbers: "10000" comes before "8388", and "08388" stays a separate
  // key.
  EXPECT_EQ(formatReport({{"8388", 12345}, {"10000", 0}, {"08388", -3}, {"9", 1}}),
            "stat: {\"08388\":-3,\"10000\":0,\"8388\":12345,\"9\":1}");
  EXPECT_EQ(formatReport({{"8388", INT64_MAX}}), "stat: {\"8388\":9223372036854775807}");
  // A port text that is not UTF-8 (a file's key) does not break the report.
  EXPECT_EQ(formatReport({{"\xff", 1}}).substr(0, 6), "stat: ");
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
  EXPECT_FALSE(parseReport("stat: {\"1\":9223372036854775808}"));
  EXPECT_FALSE(parseReport("stat:{}"));
}

TEST(RequestBuilders, JsonPayloads) {
  EXPECT_EQ(addCommand("8388", "p\"w"), "add: {\"password\":\"p\\\"w\",\"server_port\":8388}");
  // A port that is not a plain number is sent as a JSON string, while "8388" above becomes a
  // number.
  EXPECT_EQ(addCommand("08388x", "pw"), "add: {\"password\":\"pw\",\"server_port\":\"08388x\"}");
  EXPECT_FALSE(addCommand("8388", "\xff"));
  EXPECT_EQ(removeCommand("10000"), "remove: {\"server_port\":10000}");
}
