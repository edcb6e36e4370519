#include "commands.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "export.h"
#include "manager_client.h"
#include "ostrel/manager/protocol.h"
#include "report_loop.h"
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

  Clock::duration timeout() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.timeoutSeconds));
  }
  bool fleet() const { return args.addresses.size() > 1; }

  void problem(const std::string& address, const std::string& what) {
    failed = true;
    if (fleet())
      fmt::print(err, "ostrel-ctl: {}: {}\n", address, what);
    else
      fmt::print(err, "ostrel-ctl: {}\n", what);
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
        problem(clients[i].address(), sent.error());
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
            problem(clients[i].address(), got.error());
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

bool isReply(const std::string& d) { return d == kReplyOk || d == kReplyErr; }
bool isPong(const std::string& d) { return d == kReplyPong; }
bool isReport(const std::string& d) { return parseReport(d).has_value(); }

std::string nowText() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

int addOrRemove(Session& s, const std::string& datagram) {
  if (datagram.size() > kManagerBufSize) {
    fmt::print(s.err, "ostrel-ctl: the request is {} bytes; the manager reads at most {}\n",
               datagram.size(), kManagerBufSize);
    return 1;
  }
  auto answers = s.exchange(datagram, isReply, Clock::now() + s.timeout());
  for (std::size_t i = 0; i < s.clients.size(); ++i) {
    const std::string& address = s.clients[i].address();
    if (!answers[i]) {
      if (!s.interrupted && !s.broken[i]) s.problem(address, fmt::format("no reply from the manager at {} within {}", address, s.seconds(s.timeout())));
    } else if (*answers[i] == kReplyErr) {
      s.problem(address, fmt::format("the manager at {} refused the request (err)", address));
    } else if (s.fleet()) {
      fmt::print(s.out, "{}: ok\n", address);
    } else {
      fmt::print(s.out, "ok\n");
    }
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

void unsubscribe(Session& s) {
  const bool wasInterrupted = s.interrupted;
  const bool wasFailed = s.failed;
  s.exchange(kCommandPingStop, isPong, Clock::now() + s.timeout());
  s.interrupted = wasInterrupted;
  s.failed = wasFailed;  // a lost pong here changes nothing that was printed
}

int stats(Session& s) {
  std::vector<bool> subscribed = subscribe(s);
  std::vector<std::optional<std::string>> reports(s.clients.size());
  if (!s.interrupted) {
    // The next report comes within one period of the subscription.
    reports = s.await(subscribed, isReport, Clock::now() + kReportPeriod + s.timeout());
  }
  unsubscribe(s);
  TrafficStats sum;
  std::size_t reported = 0;
  for (std::size_t i = 0; i < s.clients.size(); ++i) {
    if (!subscribed[i]) continue;
    const std::string& address = s.clients[i].address();
    if (!reports[i]) {
      if (!s.interrupted && !s.broken[i])
        s.problem(address, fmt::format("no report from the manager at {} within {}", address,
                                       s.seconds(kReportPeriod + s.timeout())));
      continue;
    }
    const TrafficStats totals = *parseReport(*reports[i]);
    if (s.fleet()) fmt::print(s.out, "{}\n", address);
    fmt::print(s.out, "{}", renderReport(totals));
    for (const auto& [port, bytes] : totals) sum[port] += bytes;
    ++reported;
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
    fmt::print(s.out, "{}  {}\n", nowText(), s.clients[i].address());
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
    fmt::print(s.err, "ostrel-ctl: no report from {} for {}; subscribing again\n",
               s.clients[i].address(), s.seconds(silence));
    std::fflush(s.err);
  };
  if (!s.interrupted) followReports(s.clients, silence, handlers);
  s.interrupted = false;  // the way watch ends
  unsubscribe(s);
  return 0;
}

}  // namespace

int runCtl(const CtlArgs& args, std::FILE* out, std::FILE* err) {
  Session s{args, out, err, {}, {}};
  for (const std::string& address : args.addresses) {
    auto c = ManagerClient::connect(address);
    if (!c) {
      s.problem(address, c.error());
      continue;
    }
    s.clients.push_back(std::move(*c));
  }
  if (s.clients.empty()) return 1;
  s.broken.assign(s.clients.size(), false);

  switch (args.command) {
    case CtlCommand::Add: {
      std::optional<std::string> datagram = addCommand(args.port, args.password);
      if (!datagram) {
        fmt::print(err, "ostrel-ctl: the password is not valid UTF-8\n");
        return 1;
      }
      return addOrRemove(s, *datagram);
    }
    case CtlCommand::Remove: return addOrRemove(s, removeCommand(args.port));
    case CtlCommand::Stats: return stats(s);
    case CtlCommand::Watch: return watch(s);
    case CtlCommand::Export: return runExport(s.clients, args.listen, out, err);
  }
  return 1;
}
