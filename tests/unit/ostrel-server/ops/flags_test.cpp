/*
 * Feeds argument lists to the server's option parser and checks the status, the output, the
 * arguments left over and the variables written. Registering the options stores their defaults in
 * the bound variables, and parsing then overwrites them, so nearly every case starts from a newly
 * registered set. The expected usage listing is read from a file, and error cases put their
 * message line in front of it. The remaining tests call the boolean, integer and quoting helpers
 * directly, then register options of each kind on a plain set.
 */
#include "ostrel/config/flags.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel-server/core/server.h"
#include "ostrel-server/ops/startup.h"

using Status = FlagSet::Result::Status;

namespace {

// The server's own option set, as start-up registers it.
struct ServerFlags {
  // The flag set writes into this member when it parses, so a copied ServerFlags would still fill
  // the options of the one it was copied from.
  StartupOptions opts;
  FlagSet flags{"ostrel-server"};
  ServerFlags() { registerServerFlags(flags, opts); }
  // The list has no program name in front: its first element is already treated as an option.
  FlagSet::Result parse(std::vector<std::string> args) { return flags.parse(args); }
};

// The listing of -h, byte for byte: the one copy, which the e2e suite
// compares the binary's with too. An option added or changed is written there.
std::string usageListing() {
  // Binary mode keeps line ends untouched, which a byte-for-byte comparison needs.
  std::ifstream in(OSTREL_SERVER_USAGE_FILE, std::ios::binary);
  // A fatal assertion cannot be used in a function that returns a value. After this failure the
  // function goes on and returns an empty text, so the caller's comparison fails as well.
  if (!in) ADD_FAILURE() << "cannot read " << OSTREL_SERVER_USAGE_FILE;
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(ServerFlags, UsageListingByteForByte) {
  ServerFlags f;
  EXPECT_EQ(f.flags.usage(), usageListing());
}

TEST(ServerFlags, DefaultsAndEveryOption) {
  ServerFlags d;
  ASSERT_EQ(d.parse({}).status, Status::Ok);
  EXPECT_EQ(d.opts.settings.configFile, "config.json");
  EXPECT_EQ(d.opts.cmdConfig.timeout, 300);
  EXPECT_EQ(d.opts.cmdConfig.serverPort, 0);
  EXPECT_FALSE(d.opts.printVer);
  EXPECT_FALSE(d.opts.check);
  EXPECT_FALSE(d.opts.settings.debug.on || d.opts.settings.sanitizeIps || d.opts.settings.udp);
  EXPECT_EQ(d.opts.replayWindow, 1048576);
  EXPECT_EQ(d.opts.deny, "");

  ServerFlags f;
  // Mixes the accepted spellings: a value in the next argument (-c x.json), one after an equals
  // sign (-k=pw), a double dash (--p), and bare booleans directly followed by other options.
  auto r = f.parse({"-version",
                    "-check",
                    "-c",
                    "x.json",
                    "-k=pw",
                    "--p",
                    "8388",
                    "-t=0",
                    "-m",
                    "rc4-md5",
                    "-core",
                    "2",
                    "-d",
                    "-A",
                    "-u",
                    "-manager-address",
                    "127.0.0.1:6001",
                    "-replay-window",
                    "0",
                    "-deny",
                    "10.0.0.0/8,::1/128"});
  ASSERT_EQ(r.status, Status::Ok) << r.output;
  EXPECT_TRUE(f.opts.printVer);
  EXPECT_TRUE(f.opts.check);
  EXPECT_EQ(f.opts.settings.configFile, "x.json");
  EXPECT_EQ(f.opts.cmdConfig.password, "pw");
  EXPECT_EQ(f.opts.cmdConfig.serverPort, 8388);
  EXPECT_EQ(f.opts.cmdConfig.timeout, 0);
  EXPECT_EQ(f.opts.cmdConfig.method, "rc4-md5");
  EXPECT_EQ(f.opts.core, 2);
  EXPECT_TRUE(f.opts.settings.debug.on && f.opts.settings.sanitizeIps && f.opts.settings.udp);
  EXPECT_EQ(f.opts.settings.managerAddr, "127.0.0.1:6001");
  EXPECT_EQ(f.opts.replayWindow, 0);
  EXPECT_EQ(f.opts.deny, "10.0.0.0/8,::1/128");
  // Zero was accepted above and -1 is refused here, so 0 is the lowest window that can be given.
  EXPECT_NE(f.parse({"-replay-window", "-1"}).status, Status::Ok);

  ServerFlags reset;  // registering sets the defaults again
  EXPECT_EQ(reset.opts.settings.configFile, "config.json");
  EXPECT_FALSE(reset.opts.settings.debug.on || reset.opts.settings.sanitizeIps || reset.opts.settings.udp);
  EXPECT_EQ(reset.opts.settings.managerAddr, "");
}

// Errors: the message line, then the usage listing.
TEST(ServerFlags, ErrorMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown options are reported with one dash however they were typed (--nope=1 gives -nope),
  // while bad syntax repeats the argument as written. Numbers may carry a base prefix, and a
  // leading 0 means octal, which is why 08388 fails on its 8. The syntax is checked before the
  // lower bound: -1_ is a parse error although it is negative.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-V"}, "flag provided but not defined: -V"},  // names are case-sensitive
      {{"---p", "1"}, "bad flag syntax: ---p"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"-k", "pw", "-c"}, "flag needs an argument: -c"},
      {{"-p", "abc"}, "invalid value \"abc\" for flag -p: parse error"},
      {{"-p="}, "invalid value \"\" for flag -p: parse error"},
      {{"-p", "08388"}, "invalid value \"08388\" for flag -p: parse error"},
      {{"-t", "1.5"}, "invalid value \"1.5\" for flag -t: parse error"},
      {{"-core", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -core: value out of range"},
      // A negative time-out would fail every relayed read at once.
      {{"-t", "-1"}, "invalid value \"-1\" for flag -t: value out of range"},
      {{"--t=-0x10"}, "invalid value \"-0x10\" for flag -t: value out of range"},
      {{"-t", "-9223372036854775808"},
       "invalid value \"-9223372036854775808\" for flag -t: value out of range"},
      {{"-t", "-1_"}, "invalid value \"-1_\" for flag -t: parse error"},
      {{"-p", "a\tb\"\\"}, "invalid value \"a\\tb\\\"\\\\\" for flag -p: parse error"},
      {{"-u=yes"}, "invalid boolean value \"yes\" for -u: parse error"},
      {{"-d="}, "invalid boolean value \"\" for -d: parse error"},
      {{"-version=2"}, "invalid boolean value \"2\" for -version: parse error"},
      // The first error wins, whatever follows; -version does not run first.
      {{"-version", "-p", "abc"}, "invalid value \"abc\" for flag -p: parse error"},
  };
  const std::string usage = usageListing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ServerFlags f;
    auto r = f.parse(c.args);
    EXPECT_EQ(r.status, Status::Error) << c.message;
    // The whole output is compared, so a second message or a missing line break would fail too.
    EXPECT_EQ(r.output, c.message + "\n" + usage);
  }
}

// Only -t has a lower bound: 0 switches the time-out off, and -core at or
// below 0 keeps the default.
TEST(ServerFlags, TimeoutMayBeZeroCoreMayBeNegative) {
  ServerFlags f;
  // Both values begin with a dash and are still taken, because a number option consumes the next
  // argument whatever it looks like. The text -0 parses to 0 and so meets the lower bound of -t.
  auto r = f.parse({"-t", "-0", "-core", "-4"});
  ASSERT_EQ(r.status, Status::Ok) << r.output;
  EXPECT_EQ(f.opts.cmdConfig.timeout, 0);
  EXPECT_EQ(f.opts.core, -4);
}

TEST(ServerFlags, HelpGivesTheListingOnly) {
  const std::string usage = usageListing();
  for (std::string arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    ServerFlags f;
    // The bad -p value comes after the help option and is never reported: help ends the parse at
    // once, and its output has no message line.
    auto r = f.parse({arg, "-p", "abc"});
    EXPECT_EQ(r.status, Status::Help) << arg;
    EXPECT_EQ(r.output, usage) << arg;
  }
}

TEST(ServerFlags, StopRules) {
  struct Case {
    std::vector<std::string> args;
    // What is left unread once parsing stops at the first argument that is not an option.
    std::vector<std::string> rest;
    bool udp;
    std::int64_t port;
  };
  // In the first case -u sets udp to true, then "false" ends the parse, so -p is never read and
  // the port stays at its default 0. A single "-" also ends it but remains in the rest, unlike
  // "--"; a second "--" is then an ordinary argument.
  const Case cases[] = {
      {{"-u", "false", "-p", "1"}, {"false", "-p", "1"}, true, 0},  // a bare boolean takes no value
      {{"-u=false", "-p", "1"}, {}, false, 1},
      {{"-p", "1", "-", "-p", "2"}, {"-", "-p", "2"}, false, 1},
      {{"-p", "1", "--", "-p", "2"}, {"-p", "2"}, false, 1},        // "--" is consumed
      {{"--", "--"}, {"--"}, false, 0},
      {{"x", "-p", "2"}, {"x", "-p", "2"}, false, 0},
      {{"-p", "-5"}, {}, false, -5},                               // a value may start with a dash
      {{"-p", "1", "-p", "2"}, {}, false, 2},                      // the last one wins
      {{"--u", "--p=3"}, {}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServerFlags f;
    auto r = f.parse(c.args);
    // Leftover arguments are no error to the parser; it is the caller who gets them in rest.
    ASSERT_EQ(r.status, Status::Ok) << r.output;
    EXPECT_EQ(r.rest, c.rest) << c.args[0];
    EXPECT_EQ(f.opts.settings.udp, c.udp) << c.args[0];
    EXPECT_EQ(f.opts.cmdConfig.serverPort, c.port) << c.args[0];
  }
  ServerFlags t;
  ASSERT_EQ(t.parse({"--t=60"}).status, Status::Ok);
  EXPECT_EQ(t.opts.cmdConfig.timeout, 60);
  ServerFlags k;
  // An empty value is fine for a text option, whereas -p= is a parse error.
  ASSERT_EQ(k.parse({"-k", "a=b", "-m="}).status, Status::Ok);  // "=" only splits the option itself
  EXPECT_EQ(k.opts.cmdConfig.password, "a=b");
  EXPECT_EQ(k.opts.cmdConfig.method, "");
}

TEST(ParseBool, AcceptedWords) {
  for (std::string w : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto v = parseBool(w);
    EXPECT_TRUE(v && *v) << w;
  }
  for (std::string w : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto v = parseBool(w);
    // Looks at presence and value separately: a parsed false is a result that is there, not a
    // failure.
    EXPECT_TRUE(v && !*v) << w;
  }
  // Case matters beyond the listed spellings, so tRUE is refused, and surrounding blanks are not
  // trimmed.
  for (std::string w : {"", "yes", "no", "on", "tRUE", "2", " true", "true "}) {
    auto v = parseBool(w);
    ASSERT_FALSE(v) << w;
    EXPECT_EQ(v.error().code(), std::errc::invalid_argument) << w;
  }
}

TEST(ParseInt64, BasesSignsUnderscoresAndRange) {
  struct Case {
    const char* text;
    std::int64_t value;
    const char* error;
  };
  // The table has to use these two variables instead of repeating their texts, because the last
  // check of the loop compares the pointers and not the characters.
  const char* parseErr = "parse error";
  const char* rangeErr = "value out of range";
  // The prefix picks the base: 0x1f is 16 + 15 = 31, and 017 is octal, 8 + 7 = 15. An underscore
  // may stand between digits or right after a prefix (0x_ff), but not first, last or doubled. The
  // limits are uneven: 0x8000000000000000 fits only with a minus sign.
  const Case cases[] = {
      {"0", 0, ""},
      {"8388", 8388, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"-0", 0, ""},
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"-0x10", -16, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},
      {"00", 0, ""},
      {"0b101", 5, ""},
      {"0B11", 3, ""},
      {"1_000", 1000, ""},
      {"1_0_0", 100, ""},
      {"0x_ff", 255, ""},
      {"0_7", 7, ""},
      {"-1_0", -10, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"0x7fffffffffffffff", INT64_MAX, ""},
      {"-0x8000000000000000", INT64_MIN, ""},
      {"", 0, parseErr},
      {"+", 0, parseErr},
      {"-", 0, parseErr},
      {" 1", 0, parseErr},
      {"1 ", 0, parseErr},
      {"abc", 0, parseErr},
      {"08", 0, parseErr},
      {"08388", 0, parseErr},
      {"0x", 0, parseErr},
      {"0b", 0, parseErr},
      {"0o", 0, parseErr},
      {"0b2", 0, parseErr},
      {"0o8", 0, parseErr},
      {"0xg", 0, parseErr},
      {"1.0", 0, parseErr},
      {"1e3", 0, parseErr},
      {"--1", 0, parseErr},
      {"+-1", 0, parseErr},
      {"1__0", 0, parseErr},
      {"_1", 0, parseErr},
      {"1_", 0, parseErr},
      {"0x__1", 0, parseErr},
      {"-_1", 0, parseErr},
      {"1_x", 0, parseErr},
      {"9223372036854775808", 0, rangeErr},
      {"-9223372036854775809", 0, rangeErr},
      {"18446744073709551616", 0, rangeErr},
      {"0x10000000000000000", 0, rangeErr},
      {"99999999999999999999x", 0, rangeErr},  // overflow is found first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ostrel::Result<std::int64_t> r = parseInt64(c.text);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
    if (*c.error == '\0') {
      // No successful case expects -1, so a failed parse cannot pass by way of this fallback.
      EXPECT_EQ(r.value_or(-1), c.value);
    } else {
      ASSERT_FALSE(r);
      // Besides the text, the code must tell the two failures apart, as callers can only branch on
      // that.
      EXPECT_EQ(r.error().code(),
                c.error == rangeErr ? std::errc::result_out_of_range : std::errc::invalid_argument);
    }
  }
}

TEST(Quote, EscapesLikeTheMessagesShowValues) {
  EXPECT_EQ(quote("abc"), "\"abc\"");
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("\n\t\r\a\b\f\v"), "\"\\n\\t\\r\\a\\b\\f\\v\"");
  // Control bytes without a short escape of their own are written as \x and two hex digits.
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");              // not UTF-8
  EXPECT_EQ(quote("h\xc3\xa9"), "\"h\xc3\xa9\"");     // printable UTF-8 stays
  EXPECT_EQ(quote("\xc2\x85"), "\"\\u0085\"");        // a C1 control does not
  // Three bytes, one character: the byte order mark U+FEFF is valid UTF-8 but not printable.
  EXPECT_EQ(quote("\xef\xbb\xbf"), "\"\\ufeff\"");
}

TEST(FlagSet, GenericKindsAndDefaultNotes) {
  // The starting values differ from the defaults registered below, so the checks made without any
  // parse show that registering itself writes them.
  bool b = false;
  std::int64_t i = 0;
  std::string s;
  FlagSet f("prog");
  f.boolFlag("on", &b, true, "a switch");
  f.intFlag("n", &i, -3, "a number");
  f.stringFlag("name", &s, "a\"b", "a text");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(s, "a\"b");
  // The listing is sorted by name, not by order of registration: "on" was registered first and
  // comes last. A boolean shows no value kind, and a text default is quoted with its inner quote
  // escaped.
  EXPECT_EQ(f.usage(),
            "Usage of prog:\n"
            "  -n int\n    \ta number (default -3)\n"
            "  -name string\n    \ta text (default \"a\\\"b\")\n"
            "  -on\n    \ta switch (default true)\n");
}
