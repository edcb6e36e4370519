#include "ostrel-ctl/args.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "ostrel-ctl/listen.h"
#include "ostrel/net/addr.h"

namespace {

// A command of the operator's: its name, how many arguments follow it, and
// its usage line.
struct CommandForm {
  std::string_view name;
  std::size_t args;
  std::string_view usage;
  CtlCommand command;
};
constexpr CommandForm kCommandForms[] = {
    {"add", 2, "add PORT PASSWORD", CtlCommand::Add},
    {"remove", 1, "remove PORT", CtlCommand::Remove},
    {"stats", 0, "stats", CtlCommand::Stats},
    {"watch", 0, "watch", CtlCommand::Watch},
    {"export", 0, "export [--listen ADDR]", CtlCommand::Export},
    {"apply", 1, "apply FILE [--prune] [--watch SECONDS]", CtlCommand::Apply},
    {"reload", 1, "reload PID", CtlCommand::Reload},
};

bool isPort(const std::string& s) {
  return ostrel::parsePort(s, ostrel::PortSyntax::PlainNonZero).has_value();
}

// A manager's address: host:port, the host bracketed when it holds a colon
// (an empty host is this machine), the port from 1 to 65535.
ostrel::Result<void> addressFault(const std::string& text) {
  const ostrel::Result<ostrel::HostPort> parts = ostrel::splitHostPort(text);
  const std::error_code fault = parts ? std::error_code() : parts.error().code();
  if (fault == ostrel::Errc::AddressWithoutPort)
    return std::unexpected(ostrel::Error(fmt::format("{:?} is not host:port", text)));
  if (fault == ostrel::Errc::MalformedHost)
    return std::unexpected(ostrel::Error(
        fmt::format("{:?} is not host:port (an IPv6 address goes in brackets: [::1]:6001)", text)));
  if (!parts || !isPort(parts->port))
    return std::unexpected(
        ostrel::Error(fmt::format("{:?}: the port must be a number from 1 to 65535", text)));
  return {};
}

enum class Option { A, T, O, Listen, Prune, Watch, Help, Version, Unknown };

Option optionNamed(std::string_view name) {
  if (name == "a") return Option::A;
  if (name == "t") return Option::T;
  if (name == "o") return Option::O;
  if (name == "listen") return Option::Listen;
  if (name == "prune") return Option::Prune;
  if (name == "watch") return Option::Watch;
  if (name == "h" || name == "help") return Option::Help;
  if (name == "version") return Option::Version;
  return Option::Unknown;
}

}  // namespace

ostrel::Result<CtlArgs> parseCtlArgs(const std::vector<std::string>& args) {
  CtlArgs out;
  std::vector<std::string> positional;
  bool listenGiven = false, outputGiven = false, help = false, version = false;
  bool pruneGiven = false, watchGiven = false;
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnd || a.size() < 2 || a.front() != '-') {
      positional.push_back(a);  // "-" too: a password read from standard input
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    const std::size_t dashes = a.compare(0, 2, "--") == 0 ? 2 : 1;
    std::string name = a.substr(dashes);
    std::optional<std::string> value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option option = optionNamed(name);
    const std::string shown = "-" + name;
    if (option == Option::Unknown)
      return std::unexpected(ostrel::Error(fmt::format("unknown option {}", a.substr(0, a.find('=')))));
    if (option == Option::Help || option == Option::Version || option == Option::Prune) {
      if (value) return std::unexpected(ostrel::Error(fmt::format("option {} takes no value", shown)));
      (option == Option::Help ? help : option == Option::Version ? version : pruneGiven) = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size())
        return std::unexpected(ostrel::Error(fmt::format("option {} needs a value", shown)));
      value = args[++i];
    }
    switch (option) {
      case Option::A:
        if (ostrel::Result<void> address = addressFault(*value); !address)
          return std::unexpected(address.error().prefixed("-a"));
        out.addresses.push_back(*value);
        break;
      case Option::T: {
        double seconds = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
        if (value->empty() || ec != std::errc() || end != value->data() + value->size() || !(seconds > 0) ||
            seconds > 3600)
          return std::unexpected(ostrel::Error(
              fmt::format("-t: {:?} is not a number of seconds above 0 (at most 3600)", *value)));
        out.timeoutSeconds = seconds;
        out.timeoutGiven = true;
        break;
      }
      case Option::O:
        if (*value == "json") out.output = CtlOutput::Json;
        else if (*value == "text") out.output = CtlOutput::Text;
        else return std::unexpected(ostrel::Error(fmt::format("-o: {:?} is neither text nor json", *value)));
        outputGiven = out.output == CtlOutput::Json;
        break;
      case Option::Watch: {
        double seconds = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
        if (value->empty() || ec != std::errc() || end != value->data() + value->size() || !(seconds > 0) ||
            seconds > 86400)
          return std::unexpected(ostrel::Error(
              fmt::format("--watch: {:?} is not a number of seconds above 0 (at most 86400)", *value)));
        out.watchSeconds = seconds;
        watchGiven = true;
        break;
      }
      case Option::Listen:
        if (auto parsed = parseListenAddr(*value); !parsed)
          return std::unexpected(ostrel::Error(fmt::format("--listen: {}", parsed.error())));
        out.listen = *value;
        listenGiven = true;
        break;
      default: break;
    }
  }
  if (help || (!positional.empty() && positional.front() == "help")) {
    out.command = CtlCommand::Help;
    return out;
  }
  if (version) {
    out.command = CtlCommand::Version;
    return out;
  }
  if (out.addresses.empty()) out.addresses.push_back(kDefaultManagerAddr);
  if (positional.empty()) return std::unexpected(ostrel::Error("no command given"));

  const std::string& cmd = positional.front();
  const std::size_t rest = positional.size() - 1;
  const CommandForm* form = std::ranges::find(kCommandForms, cmd, &CommandForm::name);
  if (form == std::end(kCommandForms))
    return std::unexpected(ostrel::Error(fmt::format("unknown command {:?}", cmd)));
  if (rest < form->args)
    return std::unexpected(ostrel::Error(fmt::format("{}: too few arguments (usage: {})", cmd, form->usage)));
  if (rest > form->args)
    return std::unexpected(ostrel::Error(fmt::format("{}: unexpected argument {:?} (usage: {})", cmd,
                                                     positional[form->args + 1], form->usage)));
  out.command = form->command;
  if (listenGiven && out.command != CtlCommand::Export)
    return std::unexpected(ostrel::Error(fmt::format("--listen is an option of export, not of {}", cmd)));
  if ((pruneGiven || watchGiven) && out.command != CtlCommand::Apply)
    return std::unexpected(ostrel::Error(
        fmt::format("{} is an option of apply, not of {}", pruneGiven ? "--prune" : "--watch", cmd)));
  out.prune = pruneGiven;
  if (out.command == CtlCommand::Apply) {
    out.table = positional[1];
    if (out.table.empty()) return std::unexpected(ostrel::Error("apply: FILE is empty"));
  }
  if (out.command == CtlCommand::Reload) {
    // Digits only, so that no sign or blank turns it into a process group.
    const std::string& text = positional[1];
    int pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (text.empty() || text.front() == '-' || text.front() == '+' || ec != std::errc() ||
        end != text.data() + text.size() || pid <= 0)
      return std::unexpected(
          ostrel::Error(fmt::format("reload: PID must be a process id above 0, not {:?}", text)));
    out.pid = pid;
  }
  if (outputGiven && (out.command == CtlCommand::Watch || out.command == CtlCommand::Export ||
                      out.command == CtlCommand::Reload))
    return std::unexpected(
        ostrel::Error(fmt::format("-o json is for add, remove, stats and apply, not {}", cmd)));
  if (out.command == CtlCommand::Add || out.command == CtlCommand::Remove) {
    out.port = positional[1];
    if (!isPort(out.port))
      return std::unexpected(
          ostrel::Error(fmt::format("{}: PORT must be a number from 1 to 65535, not {:?}", cmd, out.port)));
  }
  if (out.command == CtlCommand::Add) {
    out.password = positional[2];
    if (out.password.empty()) return std::unexpected(ostrel::Error("add: the password is empty"));
  }
  return out;
}

std::string ctlUsage() {
  return fmt::format(
      "usage: ostrel-ctl [options] COMMAND\n"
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
      "  export             serve every manager's reports on /metrics for\n"
      "                     Prometheus, until interrupted\n"
      "  apply FILE         open every port of FILE (the server's configuration\n"
      "                     format) on every manager, re-keying where it differs\n"
      "  reload PID         have the server of process PID re-read its file and\n"
      "                     wait for the outcome (up to 60 s, or -t); exits 1 when\n"
      "                     the file was refused or a port of it is not open\n"
      "  help               print this text\n"
      "\n"
      "options (before or after the command; -x v, -x=v and --x v alike):\n"
      "  -a HOST:PORT       manager address (default {0}); may be repeated\n"
      "  -t SECONDS         how long a manager may take to answer (default 2)\n"
      "  -o text|json       output of add, remove, stats and apply (default text)\n"
      "  --listen ADDR      export: HOST:PORT, :PORT (every address) or PORT\n"
      "                     (on 127.0.0.1); default {1}\n"
      "  --prune            apply: also close the open ports FILE does not name\n"
      "  --watch SECONDS    apply: again every SECONDS, re-reading FILE, until\n"
      "                     interrupted\n"
      "  -h, --help         print this text\n"
      "  --version          print the version\n"
      "  --                 what follows is not an option (a password with a dash)\n",
      kDefaultManagerAddr, kDefaultExportAddr);
}

std::string ctlVersion() {
  return "ostrel-ctl version " OSTREL_VERSION;
}
