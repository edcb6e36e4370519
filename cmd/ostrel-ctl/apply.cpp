#include "ostrel-ctl/apply.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel-ctl/ports_query.h"
#include "ostrel/base/printable.h"
#include "ostrel/protocol/manager_protocol.h"
#include "ostrel/protocol/port_table.h"

namespace {

using namespace ostrel::manager;
using Clock = ManagerClient::Clock;

// What one manager was brought to: what the tool last applied there, and
// the start of the server it applied it to (a new start: applied afresh).
struct Known {
  std::optional<std::int64_t> startedMs;
  PortTable applied;
  std::string lastProblem;  // under --watch the same problem is said once
};

enum class Act { Added, Applied, Removed };

struct Request {
  Act act;
  std::string port;
  std::string datagram;
};

struct Outcome {
  std::vector<std::pair<Act, std::string>> done;
  std::string problem;
};

const char* actName(Act a) {
  return a == Act::Added ? "added" : a == Act::Applied ? "applied" : "removed";
}

struct ApplyRun {
  std::span<ManagerClient> clients;
  const CtlArgs& args;
  std::FILE* out;
  std::FILE* err;
  std::vector<Known> known;
  bool interrupted = false;

  Clock::duration timeout() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.timeoutSeconds));
  }
  bool watching() const { return args.watchSeconds > 0; }

  // The requests that make manager i as the table wants, given its open ports.
  std::vector<Request> plan(std::size_t i, const PortTable& table, const PortsAnswer& a) {
    Known& k = known[i];
    const std::optional<std::int64_t> started = a.info ? std::optional(a.info->startedMs) : std::nullopt;
    if (!started || started != k.startedMs) k.applied.clear();  // another server, or one that cannot say
    k.startedMs = started;
    std::vector<Request> requests;
    for (const auto& [port, password] : table) {
      const bool open = a.ports->contains(port);
      // Under --watch, a port this tool keyed on this very server is left alone.
      if (watching() && open) {
        auto it = k.applied.find(port);
        if (it != k.applied.end() && it->second == password) continue;
      }
      ostrel::Result<std::string> d = addCommand(port, password);
      if (!d) continue;  // the table's reader took only valid UTF-8
      requests.push_back({open ? Act::Applied : Act::Added, port, std::move(*d)});
    }
    if (args.prune)
      for (const auto& [port, total] : *a.ports)
        if (!table.contains(port)) requests.push_back({Act::Removed, port, removeCommand(port)});
    return requests;
  }

  // Sends each manager its requests one at a time (the replies do not say
  // which request they answer), the managers side by side; each reply may
  // take -t.
  std::vector<Outcome> send(std::vector<std::vector<Request>> queues, const PortTable& table) {
    std::vector<Outcome> outcomes(clients.size());
    std::vector<std::size_t> next(clients.size(), 0);
    std::vector<Clock::time_point> due(clients.size(), Clock::time_point::max());
    auto sendNext = [&](std::size_t i) {
      if (next[i] >= queues[i].size()) return;
      if (auto sent = clients[i].send(queues[i][next[i]].datagram); !sent) {
        outcomes[i].problem = sent.error().message();
        next[i] = queues[i].size();
        return;
      }
      due[i] = Clock::now() + timeout();
    };
    for (std::size_t i = 0; i < clients.size(); ++i) sendNext(i);
    for (;;) {
      std::vector<bool> from(clients.size(), false);
      Clock::time_point until = Clock::time_point::max();
      for (std::size_t i = 0; i < clients.size(); ++i) {
        from[i] = next[i] < queues[i].size() && outcomes[i].problem.empty();
        if (from[i]) until = std::min(until, due[i]);
      }
      if (std::find(from.begin(), from.end(), true) == from.end()) break;
      auto ready = waitReadable(clients, until, &from);
      if (!ready && ready.error() == WaitEnd::Interrupted) {
        interrupted = true;
        break;
      }
      const Clock::time_point now = Clock::now();
      if (ready) {
        for (std::size_t i : *ready) {
          if (!from[i]) continue;
          auto onDatagram = [&](const std::string& d) {
            if (d != kReplyOk && d != kReplyErr) return Take::More;  // a late pong or report
            const Request& r = queues[i][next[i]];
            if (d == kReplyErr) {
              outcomes[i].problem =
                  fmt::format("the manager at {} refused to {} port {} (err)", clients[i].address(),
                              r.act == Act::Removed ? "remove" : "add", r.port);
              return Take::Enough;
            }
            outcomes[i].done.emplace_back(r.act, r.port);
            if (r.act == Act::Removed) known[i].applied.erase(r.port);
            else known[i].applied[r.port] = table.at(r.port);
            ++next[i];
            sendNext(i);
            return Take::Enough;
          };
          takeDatagrams(clients[i], onDatagram,
                        [&](const ostrel::Error& e) { outcomes[i].problem = e.message(); });
        }
      }
      for (std::size_t i = 0; i < clients.size(); ++i)
        if (next[i] < queues[i].size() && outcomes[i].problem.empty() && now >= due[i]) {
          outcomes[i].problem = fmt::format("no reply from the manager at {} within {}", clients[i].address(),
                                            secondsText(timeout()));
        }
    }
    return outcomes;
  }

  // One round; true when every manager converged.
  bool round(const PortTable& table) {
    PortsQuery q = queryPorts(clients, std::vector<bool>(clients.size(), true), timeout());
    if (q.interrupted) {
      interrupted = true;
      return false;
    }
    std::vector<std::vector<Request>> queues(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (q.answers[i].ports) queues[i] = plan(i, table, q.answers[i]);
    std::vector<Outcome> outcomes = send(queues, table);
    if (interrupted) return false;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!q.answers[i].ports) outcomes[i].problem = q.answers[i].problem;
      if (q.answers[i].overflowed)
        outcomes[i].problem = fmt::format("the manager at {} has too many ports", clients[i].address());
    }
    return report(outcomes);
  }

  bool report(const std::vector<Outcome>& outcomes) {
    std::size_t counts[3] = {0, 0, 0}, failed = 0;
    bool anything = false;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      for (const auto& [act, port] : outcomes[i].done) ++counts[static_cast<int>(act)];
      anything = anything || !outcomes[i].done.empty();
      if (!outcomes[i].problem.empty()) ++failed;
      const bool news = outcomes[i].problem != known[i].lastProblem;
      anything = anything || news;
    }
    const bool json = args.output == CtlOutput::Json;
    if (json && (anything || !watching())) {
      nlohmann::json managers = nlohmann::json::array();
      for (std::size_t i = 0; i < clients.size(); ++i) {
        nlohmann::json m = {{"manager", clients[i].address()}};
        for (Act act : {Act::Added, Act::Applied, Act::Removed}) {
          nlohmann::json ports = nlohmann::json::array();
          for (const auto& [a, port] : outcomes[i].done)
            if (a == act) ports.push_back(port);
          m[actName(act)] = std::move(ports);
        }
        if (!outcomes[i].problem.empty()) m["error"] = outcomes[i].problem;
        managers.push_back(std::move(m));
      }
      fmt::print(out, "{}\n",
                 nlohmann::json({{"ok", failed == 0}, {"managers", std::move(managers)}})
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else if (!json) {
      for (std::size_t i = 0; i < clients.size(); ++i)
        for (const auto& [act, port] : outcomes[i].done)
          fmt::print(out, "{}: {} {}\n", ostrel::printable(clients[i].address()), actName(act), port);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const std::string& problem = outcomes[i].problem;
      if (!problem.empty() && (!watching() || problem != known[i].lastProblem))
        fmt::print(err, "ostrel-ctl: {}: {}\n", clients[i].address(), problem);
      if (watching() && problem.empty() && !known[i].lastProblem.empty())
        fmt::print(err, "ostrel-ctl: {}: answers again\n", clients[i].address());
      known[i].lastProblem = problem;
    }
    if (!json && (anything || !watching()))
      fmt::print(out, "apply: {} added, {} applied, {} removed; {} of {} managers converged\n", counts[0],
                 counts[1], counts[2], clients.size() - failed, clients.size());
    std::fflush(out);
    std::fflush(err);
    return failed == 0;
  }
};

}  // namespace

int runApply(std::span<ManagerClient> clients, const CtlArgs& args, std::FILE* out, std::FILE* err) {
  ostrel::Result<PortTable> table = readPortTable(args.table);
  if (!table) {
    fmt::print(err, "ostrel-ctl: apply: {}\n", table.error().message());
    return 1;
  }
  ApplyRun run{clients, args, out, err, std::vector<Known>(clients.size())};
  if (!run.watching()) return run.round(*table) ? 0 : 1;
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.watchSeconds));
  std::string lastTableProblem;
  for (;;) {
    const Clock::time_point start = Clock::now();
    run.round(*table);
    if (run.interrupted || stopRequested()) return 0;
    // The next round starts a period after this one started, or at once when
    // this one took longer: rounds never overlap or queue up.
    auto slept = waitReadable({}, start + period);
    if ((!slept && slept.error() == WaitEnd::Interrupted) || stopRequested()) return 0;
    ostrel::Result<PortTable> again = readPortTable(args.table);
    if (!again) {
      if (again.error().message() != lastTableProblem)
        fmt::print(err, "ostrel-ctl: apply: {}; keeping the last good table\n", again.error().message());
      lastTableProblem = again.error().message();
      std::fflush(err);
      continue;
    }
    lastTableProblem.clear();
    table = std::move(again);
  }
}
