/*
 * Turns the argument list into a CtlArgs in one pass: leading options first, then the command
 * word, then its operands, whose number depends on the command. Errors return at once as text, so
 * a caller gets either a fully checked result or the first problem found. Runs without I/O;
 * addresses are passed on unchecked.
 */
#include "args.h"

#include <charconv>

#include <fmt/format.h>

namespace {

// The length limit keeps the value at 99999 or less, so it can't overflow, and the leading zero
// test gives each port one spelling: "080" fails at once, "70000" parses but fails the range, and
// "80x" stops before the end.
bool isPort(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.front() == '0') return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() && value >= 1 && value <= 65535;
}

}  // namespace

std::expected<CtlArgs, std::string> parseCtlArgs(const std::vector<std::string>& args) {
  CtlArgs out;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return std::unexpected("help");
    if (a == "-a" || a == "-t") {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", a));
      // The next argument is taken whatever it looks like, so "-a -t" stores "-t" as an address.
      const std::string& v = args[++i];
      if (a == "-a") {
        out.addresses.push_back(v);
        continue;
      }
      double seconds = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      // Written as !(seconds > 0) so that a parsed "nan" is refused too; "inf" falls to the upper
      // limit and "2s" to the end check.
      if (ec != std::errc() || end != v.data() + v.size() || !(seconds > 0) || seconds > 3600)
        return std::unexpected(fmt::format("-t: {:?} is not a number of seconds above 0 (at most 3600)", v));
      out.timeoutSeconds = seconds;
      continue;
    }
    // A lone "-" or an empty argument ends the options and is then refused as an unknown command.
    if (!a.empty() && a.front() == '-' && a != "-") return std::unexpected(fmt::format("unknown option {}", a));
    break;
  }
  // Added only when no -a was given, so a single -a replaces the default and Session::fleet()
  // still sees one manager.
  if (out.addresses.empty()) out.addresses.push_back(kDefaultManagerAddr);
  if (i >= args.size()) return std::unexpected("no command given");

  const std::string& cmd = args[i++];
  // From here i is the first operand; for "add 8388 pw" rest is 2.
  const std::size_t rest = args.size() - i;
  // Must pass before args[i] is read, as it proves the operands exist.
  auto wantArgs = [&](std::size_t n, const char* form) -> std::expected<void, std::string> {
    if (rest != n) return std::unexpected(fmt::format("usage: {}", form));
    return {};
  };
  if (cmd == "add") {
    if (auto ok = wantArgs(2, "add PORT PASSWORD"); !ok) return std::unexpected(ok.error());
    out.command = CtlCommand::Add;
    out.port = args[i];
    out.password = args[i + 1];
    if (out.password.empty()) return std::unexpected("add: the password is empty");
  } else if (cmd == "remove") {
    if (auto ok = wantArgs(1, "remove PORT"); !ok) return std::unexpected(ok.error());
    out.command = CtlCommand::Remove;
    out.port = args[i];
  } else if (cmd == "stats") {
    if (auto ok = wantArgs(0, "stats"); !ok) return std::unexpected(ok.error());
    out.command = CtlCommand::Stats;
  } else if (cmd == "watch") {
    if (auto ok = wantArgs(0, "watch"); !ok) return std::unexpected(ok.error());
    out.command = CtlCommand::Watch;
  } else if (cmd == "export") {
    if (rest == 2 && args[i] == "--listen" && !args[i + 1].empty()) {
      out.listen = args[i + 1];
    } else if (rest != 0) {
      return std::unexpected("usage: export [--listen host:port]");
    }
    out.command = CtlCommand::Export;
  } else {
    return std::unexpected(fmt::format("unknown command {:?}", cmd));
  }
  // Checked after the operand count and the empty password, so those errors win; other commands
  // leave port empty and must skip this.
  if ((out.command == CtlCommand::Add || out.command == CtlCommand::Remove) && !isPort(out.port))
    return std::unexpected(fmt::format("{}: PORT must be a number from 1 to 65535, not {:?}", cmd, out.port));
  return out;
}

std::string ctlUsage(const std::string& program) {
  return fmt::format(
      "usage: {0} [-a host:port]... [-t seconds] COMMAND\n"
      "\n"
      "Talks to the manager socket of ostrel-server (-manager-address).\n"
      "\n"
      "commands:\n"
      "  add PORT PASSWORD  open PORT, or re-key it when the password differs\n"
      "                     (PASSWORD - reads it from the first line of standard input)\n"
      "  remove PORT        close PORT\n"
      "  stats              wait for one traffic report (up to 10 s) and print it\n"
      "  watch              print every report with the rate since the previous one,\n"
      "                     until interrupted\n"
      "  export [--listen host:port]\n"
      "                     serve every manager's reports on /metrics for\n"
      "                     Prometheus (default {2}), until interrupted\n"
      "\n"
      "options:\n"
      "  -a host:port       manager address (default {1}); may be repeated\n"
      "  -t seconds         how long to wait for a reply (default 2)\n",
      program, kDefaultManagerAddr, kDefaultExportAddr);
}
