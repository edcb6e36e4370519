/*
 * Runs the configuration code on literal JSON, on files in a temporary directory and on records
 * built by hand. The decoding tests pass text straight to decodeConfig, most of them through a
 * helper that turns a refusal into a test failure. The parseConfig tests add the file system: what
 * may be opened, and which error code the caller sees. The remaining tests start from filled
 * records and check how one is laid over another and which port tables are refused before anything
 * listens. Expected messages are often compared in full, so rewording one in the code breaks tests
 * here.
 */
#include "ostrel/config/config.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using PortTable = std::map<std::string, std::string>;

namespace {

// For texts that must decode. A function that returns a value cannot use ASSERT, so a refusal is
// recorded as a failure and an all-default record is returned; the caller's own checks then run on
// that record and may fail as well.
Config decodeOk(std::string_view text) {
  auto c = decodeConfig(text);
  EXPECT_TRUE(c.has_value()) << text << " -> " << (c ? "" : c.error().message());
  return c ? std::move(*c) : Config{};
}

// Owns one fresh directory for the length of a test; the destructor removes it with everything in
// it, so paths handed out by file() must not be used after the object is gone.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ostrel-config-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, std::string_view content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, closed and flushed at the end of this statement, so the content
    // is on disk before the path is returned. Binary mode keeps the bytes as given, and a second
    // call with the same name replaces the first content.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

TEST(DecodeConfig, EveryKey) {
  Config c = decodeOk(R"({
    "server": ["::", "0.0.0.0"], "server_port": 8388, "local_port": 1080,
    "local_address": "127.0.0.1", "password": "pw", "method": "rc4-md5",
    "port_password": {"8387": "a", "08388": "b"}, "timeout": -5,
    "server_password": [["x", "y"], []]
  })");
  ASSERT_TRUE(c.server.has_value());
  // The server value is kept as parsed JSON because it may be a text, a list or something else;
  // the comparison is by value, so spacing in the file does not matter.
  EXPECT_EQ(*c.server, nlohmann::json::parse(R"(["::","0.0.0.0"])"));
  EXPECT_EQ(c.serverPort, 8388);
  EXPECT_EQ(c.localPort, 1080);
  EXPECT_EQ(c.localAddress, "127.0.0.1");
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(c.method, "rc4-md5");
  EXPECT_EQ(c.portPassword, (PortTable{{"8387", "a"}, {"08388", "b"}}));  // keys kept as written
  EXPECT_EQ(c.timeout, -5);
  // The empty inner list stays as an empty row, so the positions of the rows match the file.
  EXPECT_EQ(c.serverPassword, (std::vector<std::vector<std::string>>{{"x", "y"}, {}}));
}

// A top-level null counts as an empty record, with or without white space around it, and an
// unknown key is skipped together with whatever is nested under it.
TEST(DecodeConfig, EmptyAndNullRecordsAreAllZero) {
  for (std::string_view text :
       {"{}", "null", " \n null \t", "{\"unknown\": {\"deep\": [1, {\"x\": null}]}}"}) {
    Config c = decodeOk(text);
    EXPECT_FALSE(c.server.has_value()) << text;
    EXPECT_EQ(c.serverPort, 0) << text;
    EXPECT_EQ(c.password, "") << text;
    EXPECT_TRUE(c.portPassword.empty()) << text;
    EXPECT_EQ(c.timeout, 0) << text;
  }
}

TEST(DecodeConfig, KeysMatchWithoutLetterCase) {
  Config c = decodeOk(R"({"Server_Port": 8388, "PASSWORD": "pw", "Method": "salsa20", "TimeOut": 9,
                          "Port_Password": {"1": "a"}, "\u017Ferver_port": 1})");
  // U+017F (long s) folds onto 's' like a capital letter would: it is the
  // later occurrence of a case variant, so it wins over Server_Port.
  EXPECT_EQ(c.serverPort, 1);
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(c.method, "salsa20");
  EXPECT_EQ(c.timeout, 9);
  EXPECT_EQ(c.portPassword, (PortTable{{"1", "a"}}));
  // Near misses are other keys, and ignored.
  Config none = decodeOk(R"({"server port": 1, "serverport": 2, "server_port ": 3, "passwords": "x"})");
  // The three near misses carry 1, 2 and 3, so if one were wrongly matched the value seen here
  // would tell which.
  EXPECT_EQ(none.serverPort, 0);
  EXPECT_EQ(none.password, "");
}

TEST(DecodeConfig, CaseVariantsNameTheSameFieldAndTheLaterWins) {
  // The same two spellings are tried in both orders: position in the file decides, and an exact
  // lower-case match gets no preference over a variant.
  EXPECT_EQ(decodeOk(R"({"server_port": 1, "Server_Port": 2})").serverPort, 2);
  EXPECT_EQ(decodeOk(R"({"Server_Port": 2, "server_port": 1})").serverPort, 1);
  EXPECT_EQ(decodeOk(R"({"password": "exact", "PASSWORD": "variant"})").password, "variant");
  // Tables under either spelling are one field: they merge, the later entries winning.
  EXPECT_EQ(decodeOk(R"({"port_password": {"1": "a", "2": "x"}, "Port_Password": {"2": "b"}})").portPassword,
            (PortTable{{"1", "a"}, {"2", "b"}}));
  // A wrong kind under any spelling fails the file, also when a later value would win.
  EXPECT_FALSE(decodeConfig(R"({"Server_Port": "2", "server_port": 1})"));
}

TEST(DecodeConfig, DuplicatesLaterWinsAndTablesMerge) {
  Config c = decodeOk(R"({"server_port": 1, "password": "a", "server_port": 2, "password": "b",
                          "port_password": {"1": "x", "2": "y"}, "port_password": {"2": "z", "3": "w"},
                          "server_password": [["a"]], "server_password": [["b"], ["c"]]})");
  EXPECT_EQ(c.serverPort, 2);
  EXPECT_EQ(c.password, "b");
  // Merged key by key: "1" comes from the first table alone, "2" goes from y to z, and "3" is
  // added by the second.
  EXPECT_EQ(c.portPassword, (PortTable{{"1", "x"}, {"2", "z"}, {"3", "w"}}));
  // Unlike the port table, this list is replaced as a whole: the earlier row "a" is gone and not
  // joined with "b" and "c".
  EXPECT_EQ(c.serverPassword, (std::vector<std::vector<std::string>>{{"b"}, {"c"}}));
  EXPECT_EQ(decodeOk(R"({"port_password": {"1": "x", "1": "y"}})").portPassword, (PortTable{{"1", "y"}}));
  EXPECT_EQ(*decodeOk(R"({"server": {"a": 1, "a": 2}})").server, nlohmann::json::parse(R"({"a":2})"));
}

TEST(DecodeConfig, NullLeavesFieldsEmpty) {
  Config c = decodeOk(R"({"server": null, "server_port": null, "password": null, "port_password": null,
                          "timeout": null, "server_password": null})");
  EXPECT_FALSE(c.server.has_value());
  EXPECT_EQ(c.serverPort, 0);
  EXPECT_EQ(c.password, "");
  EXPECT_TRUE(c.portPassword.empty());
  // After a value: text and integers keep it, a table is emptied.
  Config later = decodeOk(R"({"server_port": 5, "server_port": null, "password": "p", "password": null,
                              "port_password": {"1": "a"}, "port_password": null, "server": 1, "server": null})");
  EXPECT_EQ(later.serverPort, 5);
  EXPECT_EQ(later.password, "p");
  EXPECT_TRUE(later.portPassword.empty());
  EXPECT_FALSE(later.server.has_value());
  // Null entries inside the lists are empty texts.
  Config inner = decodeOk(R"({"port_password": {"1": null}, "server_password": [null, ["a", null]]})");
  EXPECT_EQ(inner.portPassword, (PortTable{{"1", ""}}));
  // The depth decides what a null becomes: in the outer list it is an empty row, inside a row it
  // is an empty text that still takes its place after "a".
  EXPECT_EQ(inner.serverPassword, (std::vector<std::vector<std::string>>{{}, {"a", ""}}));
}

TEST(DecodeConfig, IntegerRange) {
  EXPECT_EQ(decodeOk(R"({"timeout": 9223372036854775807})").timeout, INT64_MAX);
  EXPECT_EQ(decodeOk(R"({"timeout": -9223372036854775808})").timeout, INT64_MIN);
  EXPECT_EQ(decodeOk(R"({"timeout": -0})").timeout, 0);
  // One past the largest signed value still fits an unsigned 64-bit integer, so a plain cast would
  // turn it into INT64_MIN. In the same way the next value down from the minimum would wrap to
  // INT64_MAX, and 2^64 would wrap to 0, which reads as no time-out. They have to be refused, not
  // converted.
  EXPECT_FALSE(decodeConfig(R"({"timeout": 9223372036854775808})"));
  EXPECT_FALSE(decodeConfig(R"({"timeout": -9223372036854775809})"));
  EXPECT_FALSE(decodeConfig(R"({"timeout": 18446744073709551616})"));
}

TEST(DecodeConfig, WrongKindOrMalformedFailsTheWholeFile) {
  // First come values of the wrong kind, where 1.0 and 1e3 are refused although they are whole
  // numbers: an integer must be written without fraction or exponent. Then come documents that are
  // not an object, empty input, text after the end of the object, and leniencies such as trailing
  // commas, leading zeros, bare keys and comments.
  const char* bad[] = {
      R"({"server_port": "8388"})",
      R"({"timeout": 1.5})",
      R"({"timeout": 1e3})",
      R"({"timeout": 1.0})",
      R"({"local_port": true})",
      R"({"password": 123})",
      R"({"method": ["aes-256-cfb"]})",
      R"({"local_address": {}})",
      R"({"port_password": {"8388": 1}})",
      R"({"port_password": {"8388": ["x"]}})",
      R"({"port_password": ["8388", "x"]})",
      R"({"port_password": "8388:x"})",
      R"({"server_password": ["x"]})",
      R"({"server_password": [[1]]})",
      R"({"server_password": {}})",
      R"([])",
      R"([{"server_port": 1}])",
      R"("text")",
      R"(42)",
      R"(true)",
      "",
      "   ",
      R"({"server_port": 1} x)",
      R"({"server_port": 1}{})",
      R"({"server_port": 1,})",
      R"({"server_port": 01})",
      R"({server_port: 1})",
      R"({"server_port": 1 /* comment */})",
      R"({"password": "\x"})",
  };
  for (const char* text : bad) {
    auto c = decodeConfig(text);
    EXPECT_FALSE(c.has_value()) << text;
    // error() may only be read when there is no value, so a text that is wrongly accepted fails
    // the check above without touching it.
    if (!c) {
      EXPECT_FALSE(c.error().message().empty()) << text;
    }
  }
  auto c = decodeConfig(R"({"server_port": "8388"})");
  ASSERT_FALSE(c);
  // A wrong kind is reported with the name of its field, so that the user can find the entry.
  EXPECT_NE(c.error().message().find("server_port"), std::string::npos) << c.error().message();
}

// The parser quotes the text it stopped at; the quote may itself hold what
// the parser's own message could follow with ("'; expected ...").
TEST(DecodeConfig, SyntaxErrorsDoNotQuoteTheFile) {
  // The first text stops at a bad escape, the others at a string that never ends. Those others
  // hold "'; expected" inside the string, so code that cuts the quote out at the first such match
  // would leave the rest of the password in the message.
  const char* texts[] = {
      R"({"password": "secret\q"})",
      R"({"password": "secret'; expected )",
      R"({"password": "secret'; expected end of input)",
      R"({"password": "secret'; expected '[)",
      R"("por:D'; expected secret)",
  };
  for (const char* text : texts) {
    auto c = decodeConfig(text);
    ASSERT_FALSE(c) << text;
    const std::string& msg = c.error().message();
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
    // The position survives the removal of the quote; it is what the user has left to find the
    // mistake.
    EXPECT_NE(msg.find("line 1"), std::string::npos) << msg;
  }
  // The parser's fixed tail is kept.
  auto c = decodeConfig(R"({"password" "x"})");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().ends_with("; expected ':'")) << c.error().message();
}

TEST(parseConfig, MissingFileIsToldApart) {
  TempDir dir;
  // A missing file and a missing directory on the way to it both count as a missing configuration.
  for (std::string path : {dir.path() + "/nope.json", dir.path() + "/no/such/dir/config.json"}) {
    auto c = parseConfig(path);
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().code(), std::errc::no_such_file_or_directory) << path;
    EXPECT_NE(c.error().message().find(path), std::string::npos) << c.error().message();
  }
  // Every other failure carries another cause (or none).
  std::string malformed = dir.file("bad.json", "{");
  std::string wrongKind = dir.file("kind.json", R"({"timeout": "1"})");
  std::string empty = dir.file("empty.json", "");
  // This path uses a regular file as a directory. The system reports that as "not a directory", a
  // different cause from a missing file, and the two must stay distinct.
  std::string notDir = dir.file("plain", "{}") + "/config.json";
  for (const std::string& path : {malformed, wrongKind, empty, dir.path(), notDir}) {
    auto c = parseConfig(path);
    ASSERT_FALSE(c) << path;
    EXPECT_NE(c.error().code(), std::errc::no_such_file_or_directory) << path;
  }
  if (::geteuid() != 0) {  // root reads anything
    // The directory can still be cleaned up afterwards: removing a file needs rights on its
    // directory, not on the file.
    std::string locked = dir.file("locked.json", "{}");
    ::chmod(locked.c_str(), 0);
    auto c = parseConfig(locked);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code(), std::errc::permission_denied);
  }
}

// A FIFO without a writer would block a plain open (and a read) for good;
// it is refused at once, as is every other kind of file that is not regular.
TEST(parseConfig, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    // Run on another thread so that a blocked open shows up as a time-out here instead of hanging
    // the whole test program.
    auto pending = std::async(std::launch::async, [&] { return parseConfig(path); });
    if (pending.wait_for(5s) != std::future_status::ready) {
      // Release the blocked open so that the test ends, then fail.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      // FAIL returns from the test, and the destructor of a future from std::async waits for its
      // thread. The call must have been released and ended first, also because it uses path by
      // reference.
      pending.wait();
      FAIL() << "parseConfig blocked";
    }
    auto c = pending.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "open " + path + ": not a regular file");
    EXPECT_NE(c.error().code(), std::errc::no_such_file_or_directory);
  }
  // A link to a regular file is read through.
  const std::string target = dir.file("real.json", "{}");
  const std::string link = dir.path() + "/link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // What counts is the kind of file the link leads to, not the link itself.
  EXPECT_TRUE(parseConfig(link));
}

// The record carries the file's time-out; the caller puts it into effect.
TEST(parseConfig, TheTimeOutIsTheFiles) {
  TempDir dir;
  auto c = parseConfig(dir.file("c.json", R"({"timeout": 60, "port_password": {"8388": "x"}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->timeout, 60);
  EXPECT_EQ((*c)->portPassword, (PortTable{{"8388", "x"}}));
  EXPECT_EQ(timeoutDuration((*c)->timeout), 60s);

  auto none = parseConfig(dir.file("none.json", "{}"));
  ASSERT_TRUE(none);
  EXPECT_EQ(timeoutDuration((*none)->timeout), 0s);  // no "timeout": none

  // The time-out in this file is fine by itself, but a wrong kind in a later field still fails the
  // load, so no partly filled record comes back.
  EXPECT_FALSE(parseConfig(dir.file("bad.json", R"({"timeout": 5, "server_port": "x"})")));
  EXPECT_FALSE(parseConfig(dir.path() + "/missing.json"));

  // Nanoseconds in 64 bits reach only about 9.2 billion seconds, roughly 292 years; multiplying
  // this count by 10^9 would overflow.
  auto huge = parseConfig(dir.file("huge.json", R"({"timeout": 9223372036854775807})"));
  ASSERT_TRUE(huge);
  EXPECT_EQ(timeoutDuration((*huge)->timeout), std::chrono::nanoseconds::max());  // saturates
}

// The first record is the base and is changed in place; the second is laid over it. Two rounds run
// on the same base: one with almost nothing set, then one with nearly everything set.
TEST(updateConfig, LaysNonEmptyValuesOver) {
  Config old;
  old.server = nlohmann::json("file-server");
  old.serverPort = 1;
  old.localPort = 2;
  old.localAddress = "la";
  old.password = "file-pw";
  old.method = "rc4-md5";
  old.portPassword = {{"1", "a"}};
  old.timeout = 60;
  old.serverPassword = {{"s"}};

  Config cmd;  // as the command line fills it: only -t given
  cmd.timeout = 300;
  updateConfig(old, cmd);
  EXPECT_FALSE(old.server.has_value());  // an absent value prints "<nil>": copied
  // A zero port or an empty text in the overlay means "not given", so the values of the file stay.
  EXPECT_EQ(old.serverPort, 1);
  EXPECT_EQ(old.localPort, 2);
  EXPECT_EQ(old.localAddress, "la");
  EXPECT_EQ(old.password, "file-pw");
  EXPECT_EQ(old.method, "rc4-md5");
  EXPECT_EQ(old.timeout, 300);
  EXPECT_EQ(timeoutDuration(old.timeout), 300s);

  Config full;
  full.server = nlohmann::json("");  // prints as empty text: not copied
  full.serverPort = 8388;
  full.localPort = 9;
  full.localAddress = "x";
  full.password = "cmd-pw";
  full.method = "salsa20";
  full.portPassword = {{"2", "b"}};
  full.serverPassword = {{"t"}};
  // The time-out is the exception to the rule that zero means "not given": this 0 replaces the 300
  // left by the first round.
  full.timeout = 0;
  // The first round cleared the server, so it is set again; otherwise the next check could not
  // tell a kept value from one that was never there.
  old.server = nlohmann::json(5);
  updateConfig(old, full);
  EXPECT_EQ(*old.server, nlohmann::json(5));
  EXPECT_EQ(old.serverPort, 8388);
  EXPECT_EQ(old.localPort, 9);
  EXPECT_EQ(old.localAddress, "x");
  EXPECT_EQ(old.password, "cmd-pw");
  EXPECT_EQ(old.method, "salsa20");
  EXPECT_EQ(old.portPassword, (PortTable{{"1", "a"}}));  // tables and lists are never copied
  EXPECT_EQ(old.serverPassword, (std::vector<std::vector<std::string>>{{"s"}}));
  EXPECT_EQ(old.timeout, 0);  // -t 0 switches the time-out off
  EXPECT_EQ(timeoutDuration(old.timeout), 0s);
}

TEST(updateConfig, WithItselfChangesNothing) {
  Config c;
  c.serverPort = 8388;
  c.password = "pw";
  c.timeout = 300;
  c.server = nlohmann::json::array({1});
  // Source and destination are the same object here, so no field may be cleared or moved from
  // before it has been read.
  updateConfig(c, c);
  EXPECT_EQ(c.serverPort, 8388);
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(*c.server, nlohmann::json::array({1}));
  EXPECT_EQ(timeoutDuration(c.timeout), 300s);
}

TEST(checkPortTable, RefusesWhatNoListenerCouldServe) {
  struct Case {
    PortTable table;
    std::string method;
    std::string refusal;  // empty: accepted
  };
  // The table is ordered by text, not by number: "048211" sorts before "48211" because '0' is less
  // than '4', and "+8388" before "8388" because '+' is less than '8'. The later key is the one
  // named as refused. An empty key and "00" both read as port 0, yet the messages show a key as it
  // was written.
  const Case cases[] = {
      {{{"8388", "a"}, {"9000", "b"}}, "aes-256-cfb", ""},
      {{{"+8388", "a"}, {"08389", "b"}}, "chacha20-ietf", ""},  // written as the listener reads them
      {{{"0", "a"}},
       "aes-256-cfb",
       "error listening port 0: listen tcp :0: port 0 is not a port to listen on"},
      {{{"", "a"}}, "aes-256-cfb", "error listening port : listen tcp :: port 0 is not a port to listen on"},
      {{{"00", "a"}},
       "aes-256-cfb",
       "error listening port 00: listen tcp :00: port 0 is not a port to listen on"},
      {{{"70000", "a"}}, "aes-256-cfb", "error listening port 70000: listen tcp :70000: invalid port"},
      {{{"-1", "a"}}, "aes-256-cfb", "error listening port -1: listen tcp :-1: invalid port"},
      {{{"no-such-service", "a"}},
       "aes-256-cfb",
       "error listening port no-such-service: listen tcp :no-such-service: unknown port"},
      // Two keys for one port: the later in the table's order is refused.
      {{{"48211", "a"}, {"048211", "b"}},
       "aes-256-cfb",
       "error listening port 48211: listen tcp :48211: the same port as 048211"},
      {{{"+8388", "a"}, {"8388", "b"}},
       "aes-256-cfb",
       "error listening port 8388: listen tcp :8388: the same port as +8388"},
      {{{"8388", "a"}, {"9000", ""}}, "aes-256-cfb", "Error generating cipher for port: 9000 empty password"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.method = c.method;
    cfg.portPassword = c.table;
    const ostrel::Result<void> checked = checkPortTable(cfg);
    // An accepted table gives an empty text, so one comparison covers both outcomes. The trace
    // shows the table's first key, which is not always the refused one.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.refusal) << c.table.begin()->first;
  }
}

TEST(checkPortNotTaken, APortOfTheTableByNumber) {
  Config cfg;
  // "08388" has to match by its number, while "0" and "x y" are entries that must neither match a
  // real port nor make the check fail.
  cfg.portPassword = {{"08388", "a"}, {"0", "b"}, {"x y", "c"}};
  EXPECT_TRUE(checkPortNotTaken(cfg, 9000));
  EXPECT_TRUE(checkPortNotTaken(cfg, 0));  // any free port: never one of the table's
  const ostrel::Result<void> taken = checkPortNotTaken(cfg, 8388);
  ASSERT_FALSE(taken);
  // The message names the key as the table writes it, with its leading zero, so that it can be
  // searched for in the file.
  EXPECT_EQ(taken.error().message(), "taken by the configuration's port 08388");
}
