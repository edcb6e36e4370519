// The server's command line on any arguments (the input split at NUL bytes).
// Whatever the parse gives is consistent: help is the usage listing, an error
// is one of the parser's messages followed by it, and on success the arguments left over start
// where an option cannot; the values parsed, written back as "-name=value",
// parse to the same values. The integer parser agrees with std::from_chars on
// plain decimal text, and quote() never lets a control byte through.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostrel-server/ops/startup.h"
#include "ostrel/config/flags.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Status = FlagSet::Result::Status;

// Input past the 64th piece is dropped, not joined to the last argument.
constexpr std::size_t kMaxArgs = 64;

// Parsed values are read from opts after flags.parse, so each parse gets its own pair and starts
// from the defaults.
struct ServerFlags {
  StartupOptions opts;
  FlagSet flags{"ostrel-server"};
  ServerFlags() { registerServerFlags(flags, opts); }
};

// Empty pieces between NULs are kept but a trailing NUL adds none: "a\0\0b" gives "a", "", "b",
// while "a\0" gives just "a".
std::vector<std::string> splitArgs(std::string_view in) {
  std::vector<std::string> args;
  while (!in.empty() && args.size() < kMaxArgs) {
    // Without a NUL left, nul is npos and substr takes the whole remainder. The npos test below is
    // needed because npos + 1 wraps to 0, which would take the same text again until the cap.
    const std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in = nul == in.npos ? std::string_view{} : in.substr(nul + 1);
  }
  return args;
}

// Name and value share one argument, so a value that is empty or starts with '-' cannot be taken
// for the next option. Defaults are written too.
std::vector<std::string> writeBack(const StartupOptions& o) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  const ServerSettings& s = o.settings;
  return {"-version=" + b(o.printVer),
          "-c=" + s.configFile,
          "-k=" + o.cmdConfig.password,
          "-p=" + std::to_string(o.cmdConfig.serverPort),
          "-t=" + std::to_string(o.cmdConfig.timeout),
          "-m=" + o.cmdConfig.method,
          "-core=" + std::to_string(o.core),
          "--d=" + b(s.debug.on),
          "-A=" + b(s.sanitizeIps),
          "-u=" + b(s.udp),
          "-manager-address=" + s.managerAddr};
}

// Compares the same eleven values that writeBack emits. An option added to one belongs in the
// other, or a value set by the input is reported as lost.
void checkSameOptions(const StartupOptions& a, const StartupOptions& b) {
  FUZZ_CHECK(a.printVer == b.printVer && a.core == b.core, "-version/-core differ");
  FUZZ_CHECK(a.cmdConfig.password == b.cmdConfig.password && a.cmdConfig.method == b.cmdConfig.method,
             "-k/-m differ");
  FUZZ_CHECK(a.cmdConfig.serverPort == b.cmdConfig.serverPort && a.cmdConfig.timeout == b.cmdConfig.timeout,
             "-p/-t differ");
  FUZZ_CHECK(
      a.settings.configFile == b.settings.configFile && a.settings.managerAddr == b.settings.managerAddr,
      "-c/-manager-address differ");
  FUZZ_CHECK(a.settings.debug.on == b.settings.debug.on && a.settings.sanitizeIps == b.settings.sanitizeIps &&
                 a.settings.udp == b.settings.udp,
             "-d/-A/-u differ");
}

void checkParse(const std::vector<std::string>& args) {
  ServerFlags f;
  FlagSet::Result r = f.flags.parse(args);
  const std::string usage = f.flags.usage();
  switch (r.status) {
    case Status::Help: FUZZ_CHECK(r.output == usage, "help is not the usage listing"); return;
    case Status::Error: {
      // Passing this also keeps the subtraction below from wrapping: the output is at least one
      // byte, the newline, longer than the usage.
      FUZZ_CHECK(r.output.size() > usage.size() && r.output.ends_with("\n" + usage),
                 "error without message and usage");
      // Values are quoted; option names are shown as typed.
      const std::string_view message(r.output.data(), r.output.size() - usage.size() - 1);
      bool known = false;
      for (std::string_view start :
           {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
            "invalid value \"", "invalid boolean value \""})
        known = known || message.starts_with(start);
      FUZZ_CHECK(known, "unknown message: %.*s", static_cast<int>(message.size()), message.data());
      return;
    }
    case Status::Ok: break;
  }
  FUZZ_CHECK(r.output.empty(), "output on success");
  FUZZ_CHECK(r.rest.size() <= args.size(), "more left than given");
  // The count of arguments consumed: with 5 given and 2 left it is 3, so rest[0] must equal
  // args[3].
  const std::size_t used = args.size() - r.rest.size();
  for (std::size_t i = 0; i < r.rest.size(); ++i)
    FUZZ_CHECK(r.rest[i] == args[used + i], "rest is not the tail of the arguments");
  // After a "--" the rest may begin with anything: "-u", "--", "-x" can leave "-x". Otherwise the
  // first one left must be empty, a lone "-" or text without a leading dash.
  if (!r.rest.empty() && !(used > 0 && args[used - 1] == "--")) {
    const std::string& first = r.rest.front();
    FUZZ_CHECK(first.size() < 2 || first[0] != '-', "stopped at an option: %s", first.c_str());
  }

  // A fresh set, so a value lost in writing back shows as its default instead of surviving from
  // the first parse.
  ServerFlags again;
  FlagSet::Result r2 = again.flags.parse(writeBack(f.opts));
  FUZZ_CHECK(r2.status == Status::Ok && r2.rest.empty(), "written-back options fail: %s", r2.output.c_str());
  checkSameOptions(f.opts, again.opts);
}

// Plain decimal (optional '-', no leading zero, no '_') has one meaning.
void checkInt(std::string_view s) {
  ostrel::Result<std::int64_t> p = parseInt64(s);
  FUZZ_CHECK(p || p.error().message() == "parse error" || p.error().message() == "value out of range",
             "error text");
  if (p) {
    // Holds for every accepted spelling, not just decimal.
    ostrel::Result<std::int64_t> back = parseInt64(std::to_string(*p));
    FUZZ_CHECK(back && *back == *p, "decimal text of %lld", static_cast<long long>(*p));
  }
  // Strips one sign only: "--5" leaves "-5" and "-" leaves nothing, and both return at the next
  // line.
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != digits.npos) return;
  if (digits.size() > 1 && digits[0] == '0') return;  // octal
  std::int64_t want = 0;
  // Takes s with its sign, since -9223372036854775808 fits while 9223372036854775808 does not.
  // Even out of range, from_chars moves end past all the digits.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), want);
  FUZZ_CHECK(end == s.data() + s.size(), "from_chars stopped early");
  if (ec == std::errc::result_out_of_range) {
    FUZZ_CHECK(!p && p.error().code() == std::errc::result_out_of_range, "%.*s in range",
               static_cast<int>(s.size()), s.data());
  } else {
    FUZZ_CHECK(p && *p == want, "%.*s", static_cast<int>(s.size()), s.data());
  }
}

void checkQuote(std::string_view s) {
  const std::string q = quote(s);
  // The size test stops a lone quote from counting as both ends.
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', "not in quotes");
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    // Unsigned, so bytes from 0x80 up pass as they are instead of comparing as negative.
    const auto c = static_cast<unsigned char>(q[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f, "control byte 0x%02x shown raw", c);
    if (c == '"') FUZZ_CHECK(q[i - 1] == '\\', "unescaped quote");
  }
  // Text with nothing to escape must come back unchanged inside the quotes; empty text counts,
  // giving just the two quotes.
  bool plain = true;
  for (char c : s) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  if (plain) FUZZ_CHECK(q == "\"" + std::string(s) + "\"", "printable text changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args =
      splitArgs(std::string_view(reinterpret_cast<const char*>(data), size));
  checkParse(args);
  // The arguments double as samples for the two helpers; being split at NULs, they never contain
  // one.
  for (const std::string& a : args) {
    checkInt(a);
    checkQuote(a);
  }
  return 0;
}
