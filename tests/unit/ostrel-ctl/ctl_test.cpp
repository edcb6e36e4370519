// ostrel-ctl's command line and report tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel-ctl/args.h"
#include "ostrel-ctl/listen.h"
#include "ostrel-ctl/report_merge.h"
#include "ostrel-ctl/report_view.h"
#include "ostrel/protocol/manager_protocol.h"

TEST(CtlArgs, CommandsOptionsAndErrors) {
  auto add = parseCtlArgs({"-a", "[::1]:6001", "-t", "0.5", "add", "8388", "pw"});
  ASSERT_TRUE(add) << add.error().message();
  EXPECT_EQ(add->command, CtlCommand::Add);
  EXPECT_EQ(add->addresses, std::vector<std::string>{"[::1]:6001"});
  EXPECT_EQ(add->timeoutSeconds, 0.5);
  EXPECT_EQ(add->port, "8388");
  EXPECT_EQ(add->password, "pw");

  auto apply = parseCtlArgs({"apply", "--watch", "1.5", "ports.json", "--prune", "-o", "json"});
  ASSERT_TRUE(apply) << apply.error().message();
  EXPECT_EQ(apply->command, CtlCommand::Apply);
  EXPECT_EQ(apply->table, "ports.json");
  EXPECT_TRUE(apply->prune);
  EXPECT_EQ(apply->watchSeconds, 1.5);
  EXPECT_EQ(apply->output, CtlOutput::Json);
  EXPECT_FALSE(parseCtlArgs({"apply", "ports.json"})->prune);

  auto fleet = parseCtlArgs({"-a", "a:1", "-a", "b:2", "stats"});
  ASSERT_TRUE(fleet);
  EXPECT_EQ(fleet->addresses, (std::vector<std::string>{"a:1", "b:2"}));
  auto plain = parseCtlArgs({"watch"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->addresses, std::vector<std::string>{kDefaultManagerAddr});
  auto exported = parseCtlArgs({"export", "--listen", "[::1]:9500"});
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->command, CtlCommand::Export);
  EXPECT_EQ(exported->listen, "[::1]:9500");
  EXPECT_EQ(parseCtlArgs({"export"})->listen, kDefaultExportAddr);
  auto reload = parseCtlArgs({"reload", "4242"});
  ASSERT_TRUE(reload) << reload.error().message();
  EXPECT_EQ(reload->command, CtlCommand::Reload);
  EXPECT_EQ(reload->pid, 4242);
  EXPECT_FALSE(reload->timeoutGiven);
  EXPECT_TRUE(parseCtlArgs({"-t", "5", "reload", "1"})->timeoutGiven);

  const std::vector<std::string> bad[] = {
      {},
      {"add", "8388"},
      {"add", "0", "pw"},
      {"add", "65536", "pw"},
      {"add", "08388", "pw"},
      {"add", "8388", ""},
      {"remove"},
      {"remove", "-1"},
      {"stats", "x"},
      {"-t", "0", "stats"},
      {"-t", "abc", "stats"},
      {"-a"},
      {"-x", "stats"},
      {"frobnicate"},
      {"export", "--listen"},
      {"export", "--listen", ""},
      {"export", "9464"},
      {"reload"},
      {"reload", "0"},
      {"reload", "+1"},
      {"reload", " 1"},
      {"reload", "1x"},
      {"reload", "99999999999"},
      {"reload", "1", "2"},
      {"reload", "1", "-o", "json"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(parseCtlArgs(args)) << joined;
  }
  for (const std::vector<std::string>& help : {std::vector<std::string>{"-h"},
                                               {"--help"},
                                               {"help"},
                                               {"-a", "x:1", "stats", "-h"},
                                               {"add", "--help"}})
    EXPECT_EQ(parseCtlArgs(help)->command, CtlCommand::Help) << help.back();
  EXPECT_EQ(parseCtlArgs({"--version"})->command, CtlCommand::Version);
  EXPECT_EQ(parseCtlArgs({"-version"})->command, CtlCommand::Version);
}

// Options before or after the command, in the server's grammar.
TEST(CtlArgs, OptionsAnywhereInTheServersGrammar) {
  const std::vector<std::string> forms[] = {
      {"-a", "h:7", "-t", "3", "-o", "json", "stats"},
      {"stats", "-a", "h:7", "-t", "3", "-o", "json"},
      {"-a=h:7", "stats", "--t=3", "--o", "json"},
      {"--a", "h:7", "stats", "-t=3", "-o=json"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(args.front() + " " + args[1]);
    auto parsed = parseCtlArgs(args);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->command, CtlCommand::Stats);
    EXPECT_EQ(parsed->addresses, std::vector<std::string>{"h:7"});
    EXPECT_EQ(parsed->timeoutSeconds, 3.0);
    EXPECT_EQ(parsed->output, CtlOutput::Json);
  }
  auto add = parseCtlArgs({"add", "8388", "-a", "[::1]:6001", "--", "-pw-"});
  ASSERT_TRUE(add) << add.error().message();
  EXPECT_EQ(add->password, "-pw-");  // after "--", a dash is no option
  EXPECT_EQ(parseCtlArgs({"add", "8388", "-"})->password, "-");  // from standard input
  for (const char* listen : {"127.0.0.1:9500", ":9500", "9500", "[::1]:9500", "localhost:9500"}) {
    auto exported = parseCtlArgs({"export", std::string("--listen=") + listen});
    ASSERT_TRUE(exported) << listen << ": " << exported.error().message();
    EXPECT_EQ(exported->listen, listen);
  }
  EXPECT_EQ(parseListenAddr(":9500")->host, "");
  EXPECT_EQ(parseListenAddr("9500")->host, "127.0.0.1");
  EXPECT_EQ(parseListenAddr("[::1]:9500")->host, "::1");
  EXPECT_EQ(parseListenAddr("[::1]:9500")->port, 9500);

  // Each usage error is one line that says what is wrong.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-a", "nohost", "stats"}, "-a: \"nohost\" is not host:port"},
      {{"-a", "127.0.0.1:99999", "stats"},
       "-a: \"127.0.0.1:99999\": the port must be a number from 1 to 65535"},
      {{"-a", "127.0.0.1:0", "stats"}, "-a: \"127.0.0.1:0\": the port must be a number from 1 to 65535"},
      {{"-a", "::1:6001", "stats"},
       "-a: \"::1:6001\" is not host:port (an IPv6 address goes in brackets: [::1]:6001)"},
      {{"-aVALUE", "stats"}, "unknown option -aVALUE"},
      {{"stats", "-a"}, "option -a needs a value"},
      {{"stats", "-o", "xml"}, "-o: \"xml\" is neither text nor json"},
      {{"watch", "-o", "json"}, "-o json is for add, remove, stats and apply, not watch"},
      {{"stats", "--prune"}, "--prune is an option of apply, not of stats"},
      {{"watch", "--watch", "5"}, "--watch is an option of apply, not of watch"},
      {{"apply", "t.json", "--watch", "0"},
       "--watch: \"0\" is not a number of seconds above 0 (at most 86400)"},
      {{"apply", "t.json", "--prune=yes"}, "option -prune takes no value"},
      {{"apply"}, "apply: too few arguments (usage: apply FILE [--prune] [--watch SECONDS])"},
      {{"stats", "--listen", ":9500"}, "--listen is an option of export, not of stats"},
      {{"export", "--listen", "[nope]:1"}, "--listen: \"nope\" is not an IPv6 address"},
      {{"export", "--listen", "99999"}, "--listen: \"99999\" is not a port from 1 to 65535"},
      {{"stats", "extra"}, "stats: unexpected argument \"extra\" (usage: stats)"},
      {{"add", "8388"}, "add: too few arguments (usage: add PORT PASSWORD)"},
      {{"--help=yes"}, "option -help takes no value"},
      {{}, "no command given"},
  };
  for (const auto& [args, message] : bad) {
    SCOPED_TRACE(message);
    auto parsed = parseCtlArgs(args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), message);
  }
}

// Every form of address text, as a manager's address (-a) and as the
// export's --listen address: what each accepts and, for the rest, its own
// message. "" is accepted; a listen address accepted is host and port.
TEST(CtlArgs, AddressFormsAsManagerAndListenAddress) {
  struct Case {
    std::string text;
    std::string manager;  // -a's message, "" when accepted
    std::string listen;   // --listen's message, or "host port" when accepted
  };
  const std::string brackets = " is not host:port (an IPv6 address goes in brackets: [::1]:6001)";
  const std::string listenBrackets = " is not HOST:PORT (an IPv6 address goes in brackets)";
  const std::string port = ": the port must be a number from 1 to 65535";
  const Case cases[] = {
      {"127.0.0.1:6001", "", "127.0.0.1 6001"},
      {"[::1]:6001", "", "::1 6001"},
      {"[2001:db8::5]:80", "", "2001:db8::5 80"},
      {"localhost:65535", "", "localhost 65535"},
      {":6001", "", " 6001"},
      {"a b:80", "", "a b 80"},  // a name is looked up as given
      {"[nope]:1", "", "\"nope\" is not an IPv6 address"},
      {"[]:80", "", "\"\" is not an IPv6 address"},
      {"[fe80::1%lo]:80", "", "\"fe80::1%lo\" is not an IPv6 address"},
      {"6001", "\"6001\" is not host:port", "127.0.0.1 6001"},
      {"nohost", "\"nohost\" is not host:port", "\"nohost\" is not a port from 1 to 65535"},
      {"", "\"\" is not host:port", "\"\" is not a port from 1 to 65535"},
      {"h:0", "\"h:0\"" + port, "\"0\" is not a port from 1 to 65535"},
      {"h:65536", "\"h:65536\"" + port, "\"65536\" is not a port from 1 to 65535"},
      {"h:", "\"h:\"" + port, "\"\" is not a port from 1 to 65535"},
      {"h:+80", "\"h:+80\"" + port, "\"+80\" is not a port from 1 to 65535"},
      {"h:080", "\"h:080\"" + port, "\"080\" is not a port from 1 to 65535"},
      {"h:http", "\"h:http\"" + port, "\"http\" is not a port from 1 to 65535"},
      {"h:8]0", "\"h:8]0\"" + port, "\"8]0\" is not a port from 1 to 65535"},
      {"[::1]:8[0", "\"[::1]:8[0\"" + port, "\"8[0\" is not a port from 1 to 65535"},
      {"::1:6001", "\"::1:6001\"" + brackets, "\"::1:6001\"" + listenBrackets},
      {"a:b:80", "\"a:b:80\"" + brackets, "\"a:b:80\"" + listenBrackets},
      {"[::1]", "\"[::1]\"" + brackets, "\"[::1]\"" + listenBrackets},
      {"[::1]x:80", "\"[::1]x:80\"" + brackets, "\"[::1]x:80\"" + listenBrackets},
      {"[::1:80", "\"[::1:80\"" + brackets, "\"[::1:80\"" + listenBrackets},
      {"ho[st:80", "\"ho[st:80\"" + brackets, "\"ho[st:80\"" + listenBrackets},
      {"host]:80", "\"host]:80\"" + brackets, "\"host]:80\"" + listenBrackets},
      {"[::1]:80:90", "\"[::1]:80:90\"" + brackets, "\"[::1]:80:90\"" + listenBrackets},
      {"ho[st:8]0", "\"ho[st:8]0\"" + brackets, "\"ho[st:8]0\"" + listenBrackets},
      // A bracket inside the brackets: no host either (-a took it, and only
      // the command's connect refused it).
      {"[a]b]:80", "\"[a]b]:80\"" + brackets, "\"[a]b]:80\"" + listenBrackets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto manager = parseCtlArgs({"-a", c.text, "stats"});
    EXPECT_EQ(manager ? std::string() : manager.error().message(),
              c.manager.empty() ? "" : "-a: " + c.manager);
    auto listen = parseListenAddr(c.text);
    EXPECT_EQ(listen ? listen->host + " " + std::to_string(listen->port) : listen.error().message(),
              c.listen);
  }
}

TEST(ReportAssembler, PartsOfOneReportMergeInOrder) {
  using ostrel::manager::TrafficStats;
  using namespace std::chrono_literals;
  const auto t0 = ReportAssembler::Clock::now();
  const std::size_t full = ostrel::manager::kMaxReportDatagram - 10, last = 100;
  ReportAssembler a;
  // One short datagram is a whole report at once.
  EXPECT_EQ(a.add(last, {{"8388", 1}}, t0), (std::vector<TrafficStats>{{{"8388", 1}}}));
  // Full parts wait for the rest; a short part ends the report.
  EXPECT_TRUE(a.add(full, {{"1000", 1}, {"2000", 2}}, t0).empty());
  EXPECT_NE(a.deadline(), ReportAssembler::Clock::time_point::max());
  EXPECT_TRUE(a.add(full, {{"3000", 3}}, t0).empty());
  EXPECT_EQ(a.add(last, {{"4000", 4}}, t0),
            (std::vector<TrafficStats>{{{"1000", 1}, {"2000", 2}, {"3000", 3}, {"4000", 4}}}));
  // A full last part: whole once its wait has passed...
  EXPECT_TRUE(a.add(full, {{"1000", 5}}, t0).empty());
  EXPECT_FALSE(a.expire(t0 + ReportAssembler::kPartWait - 1ms));
  EXPECT_EQ(a.expire(t0 + ReportAssembler::kPartWait), (TrafficStats{{"1000", 5}}));
  EXPECT_EQ(a.deadline(), ReportAssembler::Clock::time_point::max());
  // ...or as soon as the next report begins (its first port does not follow).
  EXPECT_TRUE(a.add(full, {{"1000", 6}, {"2000", 6}}, t0).empty());
  EXPECT_EQ(a.add(last, {{"1000", 7}}, t0),
            (std::vector<TrafficStats>{{{"1000", 6}, {"2000", 6}}, {{"1000", 7}}}));
}

TEST(RenderReport, HostilePortNamesAreEscaped) {
  const std::string table = renderReport({{"\x1b[2J\nfake 1 B", 1}});
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_NE(table.find("\\x1b[2J\\x0afake"), std::string::npos) << table;
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2);  // the header and one row
}

TEST(HumanBytes, BinaryUnits) {
  EXPECT_EQ(humanBytes(0), "0 B");
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1024), "1.0 KiB");
  EXPECT_EQ(humanBytes(1536), "1.5 KiB");
  EXPECT_EQ(humanBytes(5LL << 30), "5.0 GiB");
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
