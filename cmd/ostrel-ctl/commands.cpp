#include "commands.h"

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

#include "export.h"
#include "manager_client.h"
#include "ostrel/manager/protocol.h"
#include "ostrel/printable.h"
#include "report_loop.h"
#include "report_merge.h"
#include "report_view.h"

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
  std::vector<std::optional<std::string>> exchange(std::string_view datagram,
                                                   const std::function<bool(const std::string&)>& wanted,
                                                   Clock::time_point deadline) {
    std::vector<bool> asked(clients.size(), false);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (broken[i]) continue;
      if (auto sent = clients[i].send(datagram); !sent) {
        problem(clients[i].address(), sent.error().message());
        broken[i] = true;
        continue;
      }
      asked[i] = true;
    }
    return await(asked, wanted, deadline);
  }

  // Waits for an answer that `wanted` accepts from every client marked in
  // `from`, skipping other datagrams, until the deadline.
  std::vector<std::optional<std::string>> await(std::vector<bool> from,
                                                const std::function<bool(const std::string&)>& wanted,
                                                Clock::time_point deadline) {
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
        for (;;) {
          auto got = clients[i].receiveNow();
          if (!got) {
            problem(clients[i].address(), got.error().message());
            broken[i] = true;
            from[i] = false;
            --waiting;
            break;
          }
          if (!*got) break;
          if (wanted(**got)) {
            answers[i] = std::move(**got);
            from[i] = false;
            --waiting;
            break;  // what came after the answer stays for the next wait
          }
        }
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

int addOrRemove(Session& s, const std::string& datagram) {
  if (datagram.size() > kManagerBufSize) {
    fmt::print(s.err, "ostrel-ctl: the request is {} bytes; the manager reads at most {}\n", datagram.size(),
               kManagerBufSize);
    return 1;
  }
  const bool json = s.args.output == CtlOutput::Json;
  auto answers = s.exchange(datagram, isReply, Clock::now() + s.timeout());
  std::map<std::string, std::string> replies;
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
    } else if (json) {
    } else if (s.fleet()) {
      fmt::print(s.out, "{}: ok\n", address);
    } else {
      fmt::print(s.out, "ok\n");
    }
  }
  if (json) {
    nlohmann::json managers = nlohmann::json::array();
    for (const std::string& address : s.args.addresses) {
      nlohmann::json r = managerResult(s, address);
      if (auto it = replies.find(address); it != replies.end()) r["reply"] = it->second;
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

// Waits until every client marked in `from` has sent a whole report (all its
// datagrams), or the deadline passes.
std::vector<std::optional<TrafficStats>> collectReports(Session& s, std::vector<bool> from,
                                                        Clock::time_point deadline) {
  std::vector<std::optional<TrafficStats>> reports(s.clients.size());
  std::vector<ReportAssembler> parts(s.clients.size());
  std::size_t waiting = static_cast<std::size_t>(std::count(from.begin(), from.end(), true));
  auto done = [&](std::size_t i, TrafficStats report) {
    reports[i] = std::move(report);
    from[i] = false;
    --waiting;
  };
  while (waiting > 0) {
    Clock::time_point until = deadline;
    for (std::size_t i = 0; i < s.clients.size(); ++i)
      if (from[i]) until = std::min(until, parts[i].deadline());
    auto ready = waitReadable(s.clients, until, &from);
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < s.clients.size(); ++i)
      if (from[i])
        if (std::optional<TrafficStats> whole = parts[i].expire(now)) done(i, std::move(*whole));
    if (!ready) {
      if (ready.error() == WaitEnd::Interrupted) {
        s.interrupted = true;
        break;
      }
      if (now >= deadline) break;
      continue;
    }
    for (std::size_t i : *ready) {
      while (from[i]) {
        auto got = s.clients[i].receiveNow();
        if (!got) {
          s.problem(s.clients[i].address(), got.error().message());
          s.broken[i] = true;
          from[i] = false;
          --waiting;
          break;
        }
        if (!*got) break;
        std::optional<TrafficStats> part = parseReport(**got);
        if (!part) continue;  // a late pong
        std::vector<TrafficStats> whole = parts[i].add((*got)->size(), std::move(*part), now);
        if (parts[i].overflowed())
          fmt::print(s.err, "ostrel-ctl: {}\n", overflowLine(s.clients[i].address()));
        if (!whole.empty()) done(i, std::move(whole.front()));
      }
    }
  }
  return reports;
}

int stats(Session& s) {
  std::vector<bool> subscribed = subscribe(s);
  std::vector<std::optional<TrafficStats>> reports(s.clients.size());
  // The next report comes within one period of the subscription.
  const Clock::duration reportWait = kReportPeriod + s.timeout();
  if (!s.interrupted) reports = collectReports(s, subscribed, Clock::now() + reportWait);
  TrafficStats sum;
  std::size_t reported = 0;
  const bool json = s.args.output == CtlOutput::Json;
  std::map<std::string, const TrafficStats*> byAddress;
  for (std::size_t i = 0; i < s.clients.size(); ++i) {
    if (!subscribed[i]) continue;
    const std::string& address = s.clients[i].address();
    if (!reports[i]) {
      // Also a manager that went away after its pong: nothing came.
      if (!s.interrupted && !s.broken[i])
        s.problem(address,
                  fmt::format("no report from the manager at {} within {}", address, s.seconds(reportWait)));
      continue;
    }
    const TrafficStats& totals = *reports[i];
    byAddress[address] = &totals;
    if (!json) {
      if (s.fleet()) fmt::print(s.out, "{}\n", ostrel::printable(address));
      fmt::print(s.out, "{}", renderReport(totals));
    }
    for (const auto& [port, bytes] : totals) sum[port] += bytes;
    ++reported;
  }
  unsubscribe(s);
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
                         args.command == CtlCommand::Stats;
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
    case CtlCommand::Remove: return addOrRemove(s, removeCommand(args.port));
    case CtlCommand::Stats: return stats(s);
    case CtlCommand::Watch: return watch(s);
    case CtlCommand::Export: return runExport(s.clients, args.listen, out, err);
    case CtlCommand::Help:
    case CtlCommand::Version: return 0;  // main answers these
  }
  return 1;
}
