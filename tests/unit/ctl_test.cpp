// ostrel-ctl's command line and report tables.
#include <gtest/gtest.h>

#include "args.h"
#include "report_view.h"

TEST(CtlArgs, CommandsOptionsAndErrors) {
  auto add = parseCtlArgs({"-a", "[::1]:6001", "-t", "0.5", "add", "8388", "pw"});
  ASSERT_TRUE(add) << add.error();
  EXPECT_EQ(add->command, CtlCommand::Add);
  EXPECT_EQ(add->addresses, std::vector<std::string>{"[::1]:6001"});
  // 0.5 has an exact binary form, so an equality check on the parsed number is reliable.
  EXPECT_EQ(add->timeoutSeconds, 0.5);
  EXPECT_EQ(add->port, "8388");
  EXPECT_EQ(add->password, "pw");

  auto fleet = parseCtlArgs({"-a", "a:1", "-a", "b:2", "stats"});
  ASSERT_TRUE(fleet);
  EXPECT_EQ(fleet->addresses, (std::vector<std::string>{"a:1", "b:2"}));
  // With no -a the default address is the whole list; the two-address case above shows it is not
  // added to given ones.
  auto plain = parseCtlArgs({"watch"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->addresses, std::vector<std::string>{kDefaultManagerAddr});
  auto exported = parseCtlArgs({"export", "--listen", "[::1]:9500"});
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->command, CtlCommand::Export);
  EXPECT_EQ(exported->listen, "[::1]:9500");
  EXPECT_EQ(parseCtlArgs({"export"})->listen, kDefaultExportAddr);

  // Ports 0 and 65536 lie just outside the accepted range, and "08388" is refused for its leading
  // zero. Missing, empty and surplus arguments are errors too.
  const std::vector<std::string> bad[] = {
      {},           {"add", "8388"},       {"add", "0", "pw"},     {"add", "65536", "pw"},
      {"add", "08388", "pw"}, {"add", "8388", ""}, {"remove"}, {"remove", "-1"},
      {"stats", "x"}, {"-t", "0", "stats"}, {"-t", "abc", "stats"}, {"-a"},
      {"-x", "stats"}, {"frobnicate"}, {"export", "--listen"}, {"export", "--listen", ""},
      {"export", "9464"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(parseCtlArgs(args)) << joined;
  }
  // A request for help comes back through the error side with this exact text, so callers can tell
  // it from a real mistake.
  EXPECT_EQ(parseCtlArgs({"-h"}).error(), "help");
}

TEST(HumanBytes, BinaryUnits) {
  EXPECT_EQ(humanBytes(0), "0 B");
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1024), "1.0 KiB");
  EXPECT_EQ(humanBytes(1536), "1.5 KiB");
  EXPECT_EQ(humanBytes(5LL << 30), "5.0 GiB");
  // 2^63 - 1 divided by 2^60 is just under 8 and rounds up to it; the largest value still needs a
  // unit.
  EXPECT_EQ(humanBytes(INT64_MAX), "8.0 EiB");
  EXPECT_EQ(humanBytes(-2048), "-2.0 KiB");
}

TEST(RenderReport, TableAndRates) {
  EXPECT_EQ(renderReport({}), "PORT  BYTES  HUMAN\n(no ports)\n");
  EXPECT_EQ(renderReport({{"10000", 2048}, {"8388", 5}}),
            "PORT   BYTES    HUMAN\n"
            "10000   2048  2.0 KiB\n"
            "8388       5      5 B\n");
  const ostrel::manager::TrafficStats before{{"8388", 1000}, {"9000", 500}};
  EXPECT_EQ(renderReport({{"8388", 21480}, {"9000", 10}, {"9100", 1}}, &before, 10.0),
            "PORT  BYTES     HUMAN       RATE\n"
            "8388  21480  21.0 KiB  2.0 KiB/s\n"
            "9000     10      10 B      reset\n"
            "9100      1       1 B        new\n");
}
