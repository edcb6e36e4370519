#include "ostrel-ctl/commands.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel-ctl/apply.h"
#include "ostrel-ctl/export.h"
#include "ostrel-ctl/manager_client.h"
#include "ostrel-ctl/ports_query.h"
#include "ostrel-ctl/report_loop.h"
#include "ostrel-ctl/report_merge.h"
#include "ostrel-ctl/report_view.h"
#include "ostrel/base/printable.h"
#include "ostrel/protocol/manager_protocol.h"

namespace {

using namespace ostrel::manager;
using Clock = ManagerClient::Clock;

struct Session {
  const CtlArgs& args;
  std::FILE* out;
  std::FILE* err;
  std::vector<ManagerClient> clients;  // the managers that could be reached
  std::vector<bool> broken;            // by client: failed in a way already reported
  bool failed = false;
  bool interrupted = false;
  std::map<std::string, std::string> problems;  // by manager address: the last one reported

  Clock::duration timeout() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.timeoutSeconds));
  }
  bool fleet() const { return args.addresses.size() > 1; }

  void problem(const std::string& address, const std::string& what) {
    failed = true;
    problems[address] = what;
    if (fleet()) fmt::print(err, "ostrel-ctl: {}: {}\n", address, what);
    else fmt::print(err, "ostrel-ctl: {}\n", what);
  }

  // Sends the datagram to every manager and waits until each has answered
  // with a datagram that `wanted` accepts (others are skipped) or the
  // deadline passes. The answers by index; nothing where none came (a
  // manager that failed otherwise is reported here and marked in `broken`).
  // With `before`, that datagram is sent first (info, whose answer `other`
  // is given, as every datagram that is not the answer).
  using Other = std::function<void(std::size_t, const std::string&)>;
  std::vector<std::optional<std::string>> exchange(std::string_view datagram,
                                                   const std::function<bool(const std::string&)>& wanted,
                                                   Clock::time_point deadline, std::string_view before = {},
                                                   const Other& other = {}) {
    std::vector<bool> asked(clients.size(), false);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (broken[i]) continue;
      ostrel::Result<void> sent;
      if (!before.empty()) sent = clients[i].send(before);
      if (sent) sent = clients[i].send(datagram);
      if (!sent) {
        problem(clients[i].address(), sent.error().message());
        broken[i] = true;
        continue;
      }
      asked[i] = true;
    }
    return await(asked, wanted, deadline, other);
  }

  // Waits for an answer that `wanted` accepts from every client marked in
  // `from`, skipping other datagrams, until the deadline.
  std::vector<std::optional<std::string>> await(std::vector<bool> from,
                                                const std::function<bool(const std::string&)>& wanted,
                                                Clock::time_point deadline, const Other& other = {}) {
    std::vector<std::optional<std::string>> answers(clients.size());
    std::size_t waiting = 0;
    for (bool f : from) waiting += f ? 1 : 0;
    while (waiting > 0) {
      // Only those still waited for: what the others have stays for a later wait.
      auto ready = waitReadable(clients, deadline, &from);
      if (!ready) {
        interrupted = ready.error() == WaitEnd::Interrupted;
        break;
      }
      for (std::size_t i : *ready) {
        auto onDatagram = [&](std::string& d) {
          if (!wanted(d)) {
            if (other) other(i, d);
            return Take::More;
          }
          answers[i] = std::move(d);
          from[i] = false;
          --waiting;
          return Take::Enough;  // what came after the answer stays for the next wait
        };
        takeDatagrams(clients[i], onDatagram, [&](const ostrel::Error& e) {
          problem(clients[i].address(), e.message());
          broken[i] = true;
          from[i] = false;
          --waiting;
        });
      }
    }
    return answers;
  }

  std::string seconds(Clock::duration d) const {
    return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
  }

  int status() const { return interrupted ? 130 : (failed ? 1 : 0); }
};

bool isReply(const std::string& d) {
  return d == kReplyOk || d == kReplyErr;
}
bool isPong(const std::string& d) {
  return d == kReplyPong;
}

std::string nowText() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// One manager's result in -o json: its address and what it answered, or
// the problem that kept it from answering.
nlohmann::json managerResult(const Session& s, const std::string& address) {
  nlohmann::json r = {{"manager", address}};
  if (auto it = s.problems.find(address); it != s.problems.end()) r["error"] = it->second;
  return r;
}

std::string jsonText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json portsJson(const TrafficStats& totals) {
  nlohmann::json ports = nlohmann::json::object();
  for (const auto& [port, bytes] : totals) ports[port] = bytes;
  return ports;
}

// remove: asks info first, which the manager answers before it handles
// the remove, so that the tool can say when the port was not open.
int addOrRemove(Session& s, const std::string& datagram, const std::string& removing = {}) {
  if (datagram.size() > kManagerBufSize) {
    fmt::print(s.err, "ostrel-ctl: the request is {} bytes; the manager reads at most {}\n", datagram.size(),
               kManagerBufSize);
    return 1;
  }
  const bool json = s.args.output == CtlOutput::Json;
  std::vector<ReportAssembler> infoParts(s.clients.size());
  std::vector<std::optional<TrafficStats>> open(s.clients.size());
  auto info = [&](std::size_t i, const std::string& d) {
    ostrel::Result<ServerInfo> part = parseInfo(d);
    if (!part) return;
    for (TrafficStats& whole : infoParts[i].add(d.size(), std::move(part->ports), Clock::now()))
      open[i] = std::move(whole);
  };
  auto answers = removing.empty()
                     ? s.exchange(datagram, isReply, Clock::now() + s.timeout())
                     : s.exchange(datagram, isReply, Clock::now() + s.timeout(), kCommandInfo, info);
  std::map<std::string, std::string> replies;
  std::map<std::string, bool> wasOpen;
  for (std::size_t i = 0; i < s.clients.size(); ++i) {
    const std::string& address = s.clients[i].address();
    if (!answers[i]) {
      if (!s.interrupted && !s.broken[i])
        s.problem(address,
                  fmt::format("no reply from the manager at {} within {}", address, s.seconds(s.timeout())));
      continue;
    }
    replies[address] = *answers[i];
    if (*answers[i] == kReplyErr) {
      s.problem(address, fmt::format("the manager at {} refused the request (err)", address));
      continue;
    }
    std::string note;
    if (open[i]) {
      wasOpen[address] = open[i]->contains(removing);
      if (!wasOpen[address]) note = fmt::format(" (port {} was not open)", removing);
    }
    if (json) {
    } else if (s.fleet()) {
      fmt::print(s.out, "{}: ok{}\n", address, note);
    } else {
      fmt::print(s.out, "ok{}\n", note);
    }
  }
  if (json) {
    nlohmann::json managers = nlohmann::json::array();
    for (const std::string& address : s.args.addresses) {
      nlohmann::json r = managerResult(s, address);
      if (auto it = replies.find(address); it != replies.end()) r["reply"] = it->second;
      if (auto it = wasOpen.find(address); it != wasOpen.end()) r["was_open"] = it->second;
      managers.push_back(std::move(r));
    }
    fmt::print(s.out, "{}\n", jsonText({{"ok", s.status() == 0}, {"managers", std::move(managers)}}));
  }
  return s.status();
}

// Subscribes every manager; the ones that did not answer are reported.
std::vector<bool> subscribe(Session& s) {
  auto pongs = s.exchange(kCommandPing, isPong, Clock::now() + s.timeout());
  std::vector<bool> subscribed(s.clients.size());
  for (std::size_t i = 0; i < s.clients.size(); ++i) {
    subscribed[i] = pongs[i].has_value();
    if (!subscribed[i] && !s.interrupted && !s.broken[i])
      s.problem(s.clients[i].address(), fmt::format("no pong from the manager at {} within {}",
                                                    s.clients[i].address(), s.seconds(s.timeout())));
  }
  return subscribed;
}

// Ends every subscription without waiting for the pongs: the wait for the
// managers' answers is over (-t bounds it), and a manager that went away
// changes nothing that was printed.
void unsubscribe(Session& s) {
  for (std::size_t i = 0; i < s.clients.size(); ++i)
    if (!s.broken[i]) (void)s.clients[i].send(kCommandPingStop);
}

int stats(Session& s) {
  // info where the manager answers it (at once), else its next report.
  PortsQuery q = queryPorts(s.clients, std::vector<bool>(s.clients.size(), true), s.timeout());
  s.interrupted = q.interrupted;
  TrafficStats sum;
  std::size_t reported = 0;
  const bool json = s.args.output == CtlOutput::Json;
  std::map<std::string, const TrafficStats*> byAddress;
  for (std::size_t i = 0; i < s.clients.size(); ++i) {
    const std::string& address = s.clients[i].address();
    const PortsAnswer& a = q.answers[i];
    if (a.overflowed) fmt::print(s.err, "ostrel-ctl: {}\n", overflowLine(address));
    if (!a.ports) {
      if (!s.interrupted && !a.problem.empty()) s.problem(address, a.problem);
      continue;
    }
    const TrafficStats& totals = *a.ports;
    byAddress[address] = &totals;
    if (!json) {
      if (s.fleet()) fmt::print(s.out, "{}\n", ostrel::printable(address));
      fmt::print(s.out, "{}", renderReport(totals));
    }
    for (const auto& [port, bytes] : totals) sum[port] += bytes;
    ++reported;
  }
  if (json) {
    nlohmann::json managers = nlohmann::json::array();
    for (const std::string& address : s.args.addresses) {
      nlohmann::json r = managerResult(s, address);
      if (auto it = byAddress.find(address); it != byAddress.end()) r["ports"] = portsJson(*it->second);
      managers.push_back(std::move(r));
    }
    fmt::print(
        s.out, "{}\n",
        jsonText({{"ok", s.status() == 0}, {"managers", std::move(managers)}, {"total", portsJson(sum)}}));
    return s.status();
  }
  // Behind a balancer the instances share the ports: their sum is the port's traffic.
  if (s.fleet() && reported > 0) fmt::print(s.out, "total\n{}", renderReport(sum));
  return s.status();
}

int watch(Session& s) {
  std::vector<bool> subscribed = subscribe(s);
  // Managers that did not answer are watched on (they are subscribed again
  // after a silence), but with none answering there is nothing to watch.
  if (std::find(subscribed.begin(), subscribed.end(), true) == subscribed.end()) return 1;
  const Clock::duration silence = kSilence;
  struct Seen {
    std::optional<TrafficStats> totals;
    Clock::time_point at;
  };
  std::vector<Seen> seen(s.clients.size());
  ReportHandlers handlers;
  handlers.report = [&](std::size_t i, const TrafficStats& totals, Clock::time_point now) {
    Seen& before = seen[i];
    fmt::print(s.out, "{}  {}\n", nowText(), ostrel::printable(s.clients[i].address()));
    const double elapsed = std::chrono::duration<double>(now - before.at).count();
    fmt::print(s.out, "{}\n", renderReport(totals, before.totals ? &*before.totals : nullptr, elapsed));
    std::fflush(s.out);
    before = Seen{totals, now};
  };
  handlers.receiveError = [&](std::size_t, const std::string& why) {
    fmt::print(s.err, "ostrel-ctl: {}\n", why);
    std::fflush(s.err);
  };
  handlers.resubscribe = [&](std::size_t i) {
    fmt::print(s.err, "ostrel-ctl: no report from {} for {}; subscribing again\n", s.clients[i].address(),
               s.seconds(silence));
    std::fflush(s.err);
  };
  if (!s.interrupted) followReports(s.clients, silence, handlers);
  s.interrupted = false;  // the way watch ends
  unsubscribe(s);
  return 0;
}

}  // namespace

int runCtl(const CtlArgs& args, std::FILE* out, std::FILE* err) {
  Session s{args, out, err, {}, {}, false, false, {}};
  for (const std::string& address : args.addresses) {
    auto c = ManagerClient::connect(address);
    if (!c) {
      s.problem(address, c.error().message());
      continue;
    }
    s.clients.push_back(std::move(*c));
  }
  if (s.clients.empty()) {
    const bool answers = args.command == CtlCommand::Add || args.command == CtlCommand::Remove ||
                         args.command == CtlCommand::Stats || args.command == CtlCommand::Apply;
    if (args.output == CtlOutput::Json && answers) {
      nlohmann::json managers = nlohmann::json::array();
      for (const std::string& address : args.addresses) managers.push_back(managerResult(s, address));
      fmt::print(out, "{}\n", jsonText({{"ok", false}, {"managers", std::move(managers)}}));
    }
    return 1;
  }
  s.broken.assign(s.clients.size(), false);

  switch (args.command) {
    case CtlCommand::Add: {
      ostrel::Result<std::string> datagram = addCommand(args.port, args.password);
      if (!datagram) {
        fmt::print(err, "ostrel-ctl: {}\n", datagram.error().message());
        return 1;
      }
      return addOrRemove(s, *datagram);
    }
    case CtlCommand::Remove: return addOrRemove(s, removeCommand(args.port), args.port);
    case CtlCommand::Stats: return stats(s);
    case CtlCommand::Watch: return watch(s);
    case CtlCommand::Export: return runExport(s.clients, args.listen, out, err);
    case CtlCommand::Apply: return runApply(s.clients, args, out, err);
    case CtlCommand::Reload:
    case CtlCommand::Help:
    case CtlCommand::Version: return 0;  // main answers these
  }
  return 1;
}
