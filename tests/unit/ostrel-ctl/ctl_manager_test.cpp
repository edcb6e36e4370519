// ostrel-ctl against managers played by the test on loopback: reports that
// never end, the info answer, apply's rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel-ctl/args.h"
#include "ostrel-ctl/commands.h"
#include "ostrel-ctl/report_merge.h"
#include "ostrel/protocol/manager_protocol.h"
#include "ostrel/protocol/port_table.h"
#include "tests/unit/fake_manager.h"

namespace {

using ostrel::manager::TrafficStats;

// A report part as full as a part that more parts follow, its ports named
// from `next` on, in byte order.
std::string fullPart(std::size_t& next) {
  std::string d = "stat: {";
  bool first = true;
  while (d.size() < ostrel::manager::kMaxReportDatagram - 40) {
    if (!first) d += ',';
    d += fmt::format("\"p{:08}\":1", next++);
    first = false;
  }
  return d + "}";
}

CtlArgs argsFor(std::vector<std::string> words) {
  auto parsed = parseCtlArgs(words);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return *parsed;
}

}  // namespace

TEST(ReportAssembler, AReportThatNeverEndsIsCutAndItsRestDropped) {
  const auto t0 = ReportAssembler::Clock::now();
  ReportAssembler a;
  std::size_t next = 0, reports = 0, held = 0;
  const std::size_t full = ostrel::manager::kMaxReportDatagram - 10;
  // Ten times the cap, in parts that each follow the one before.
  while (next < ReportAssembler::kMaxPorts * 10) {
    TrafficStats part;
    for (int k = 0; k < 5000; ++k) part.emplace(fmt::format("p{:08}", next++), 1);
    for (const TrafficStats& whole : a.add(full, std::move(part), t0)) {
      ++reports;
      held = whole.size();
    }
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(held, ReportAssembler::kMaxPorts);
  EXPECT_TRUE(a.overflowed());
  EXPECT_FALSE(a.overflowed());  // once per report
  // The next report (its first port does not follow) is taken again.
  EXPECT_EQ(a.add(100, {{"8388", 1}}, t0), (std::vector<TrafficStats>{{{"8388", 1}}}));
  // And a cut report's silence ends the dropping too.
  for (std::size_t i = 0; i <= ReportAssembler::kMaxPorts; i += 5000) {
    TrafficStats part;
    for (int k = 0; k < 5000; ++k) part.emplace(fmt::format("q{:08}", i + k), 1);
    a.add(full, std::move(part), t0);
  }
  EXPECT_TRUE(a.overflowed());
  EXPECT_FALSE(a.expire(t0 + ReportAssembler::kPartWait));
  EXPECT_EQ(a.add(full, {{"r", 1}}, t0 + ReportAssembler::kPartWait).size(), 0u);
  EXPECT_EQ(a.expire(t0 + 2 * ReportAssembler::kPartWait), (TrafficStats{{"r", 1}}));
}

TEST(CtlAgainstAFakeManager, EndlessReportPartsAreBoundedAndSaidSo) {
  // The parts are sent as fast as the socket takes them, so that the tool's
  // socket is never empty for long: its wait must still end when its
  // deadlines say (-t for the info answer, then the cut report is taken).
  std::atomic<std::size_t> next{0};
  std::atomic<bool> flooding{true};
  FakeManager m(
      [](const std::string& got) -> std::vector<std::string> {
        if (got == "ping" || got == "ping-stop") return {"pong"};
        return {};
      },
      [&]() -> std::optional<std::string> {
        if (!flooding) return std::nullopt;
        std::size_t n = next;
        std::string d = fullPart(n);
        next = n;
        return d;
      });
  Captured out, err;
  const CtlArgs args = argsFor({"-a", m.address(), "-t", "0.5", "stats"});
  auto run = std::async(std::launch::async, [&] { return runCtl(args, out.file(), err.file()); });
  // The longest stats may wait for a manager that pongs but never answers
  // info, and a wide margin: a tool held by the flood does not end at all.
  const auto longest =
      std::chrono::milliseconds(500) + ostrel::manager::kReportPeriod + std::chrono::seconds(10);
  const bool ended = run.wait_for(longest) == std::future_status::ready;
  flooding = false;  // lets a tool held by the flood end, so that the test does
  const int status = run.get();
  EXPECT_TRUE(ended) << "stats went on reading an endless sender past its wait";
  EXPECT_EQ(status, 0) << err.text();
  const std::string table = out.text();
  // The header and at most the cap of rows.
  EXPECT_EQ(static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')),
            ReportAssembler::kMaxPorts + 1);
  EXPECT_NE(err.text().find(overflowLine(m.address())), std::string::npos) << err.text();
  EXPECT_GT(next.load(), ReportAssembler::kMaxPorts);
}

// stats takes the info answer (no report period's wait); remove says when
// the port was not open; a manager without info is still answered by its report.
TEST(CtlAgainstAFakeManager, StatsAndRemoveUseInfo) {
  const std::string info =
      "info: {\"ports\":{\"8388\":12},\"started\":5,\"version\":\"9.8.7\",\"workers\":1}";
  FakeManager m([&](const std::string& got) -> std::vector<std::string> {
    if (got == "info") return {info};
    if (got == "ping" || got == "ping-stop") return {"pong"};
    if (got.starts_with("remove:")) return {"ok"};
    return {};
  });
  FakeManager old([](const std::string& got) -> std::vector<std::string> {
    if (got == "ping") return {"pong", "stat: {\"9000\":7}"};
    if (got == "ping-stop") return {"pong"};
    if (got.starts_with("remove:")) return {"ok"};
    return {};
  });
  {
    Captured out, err;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(runCtl(argsFor({"-a", m.address(), "-a", old.address(), "stats"}), out.file(), err.file()), 0)
        << err.text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(out.text(), fmt::format("{}\nPORT  BYTES  HUMAN\n8388     12   12 B\n"
                                      "{}\nPORT  BYTES  HUMAN\n9000      7    7 B\n"
                                      "total\nPORT  BYTES  HUMAN\n8388     12   12 B\n9000      7    7 B\n",
                                      m.address(), old.address()));
  }
  struct Case {
    std::string port;
    std::string out;
  };
  for (const Case& c : {Case{"8388", "ok\n"}, Case{"9999", "ok (port 9999 was not open)\n"}}) {
    Captured out, err;
    EXPECT_EQ(runCtl(argsFor({"-a", m.address(), "remove", c.port}), out.file(), err.file()), 0);
    EXPECT_EQ(out.text(), c.out);
    Captured out2, err2;  // a manager that predates info: nothing said either way
    EXPECT_EQ(runCtl(argsFor({"-a", old.address(), "-t", "0.5", "remove", c.port}), out2.file(), err2.file()),
              0);
    EXPECT_EQ(out2.text(), "ok\n");
  }
}

namespace {

// A manager with ports: info tells them, add: and remove: change them.
class PortsManager {
 public:
  explicit PortsManager(std::map<std::string, std::string> ports) : ports_(std::move(ports)) {}
  FakeManager::Answer answer() {
    return [this](const std::string& got) -> std::vector<std::string> {
      std::lock_guard lock(mu_);
      if (got == "info") {
        ostrel::manager::ServerInfo info{"9.8.7", 7, 1, {}};
        for (const auto& [port, pw] : ports_) info.ports[port] = 0;
        return ostrel::manager::formatInfo(info);
      }
      if (got == "ping" || got == "ping-stop") return {"pong"};
      const nlohmann::json req = nlohmann::json::parse(got.substr(got.find(':') + 1), nullptr, false);
      const std::string port = std::to_string(req.value("server_port", 0));
      if (got.starts_with("add:")) ports_[port] = req.value("password", "");
      else if (got.starts_with("remove:")) ports_.erase(port);
      else return {};
      return {"ok"};
    };
  }
  std::map<std::string, std::string> ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> ports_;
};

std::string tableFile(const std::string& text) {
  static int n = 0;
  const std::string path = fmt::format("{}/ctl_apply_{}_{}.json", ::testing::TempDir(), ::getpid(), n++);
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(PortTable, ReadAsTheServerReadsItAndCheckedWhole) {
  using ostrel::manager::decodePortTable;
  using ostrel::manager::PortTable;
  struct Good {
    std::string text;
    PortTable table;
  };
  for (const Good& g : {
           Good{R"({"port_password": {"8388": "a", "8389": "b"}, "method": "x", "timeout": "odd"})",
                {{"8388", "a"}, {"8389", "b"}}},
           Good{R"({"Server_Port": 8388, "PASSWORD": "pw", "extra": [1, {"a": null}]})", {{"8388", "pw"}}},
           Good{R"({"port_password": {"1": "a"}, "port_password": {"2": "b", "1": "c"}})",
                {{"1", "c"}, {"2", "b"}}},
           Good{R"({"port_password": {"1": "a"}, "server_port": 9, "password": "ignored"})", {{"1", "a"}}},
       }) {
    auto t = decodePortTable(g.text);
    ASSERT_TRUE(t) << g.text << ": " << t.error().message();
    EXPECT_EQ(*t, g.table) << g.text;
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  for (const Bad& b : {
           Bad{"", "not valid JSON (at byte 1)"},
           Bad{R"({"port_password": {"8388": "secret"})", "not valid JSON (at byte 37)"},
           Bad{"[]", "the table must be a JSON object, not an array"},
           Bad{"{}", "no ports: neither \"port_password\" nor \"server_port\" with \"password\""},
           Bad{R"({"port_password": {"70000": "a"}})", "port \"70000\" is not a port from 1 to 65535"},
           Bad{R"({"port_password": {"0": "a"}})", "port \"0\" is not a port from 1 to 65535"},
           Bad{R"({"port_password": {"8388": ""}})", "port 8388: the password is empty"},
           Bad{R"({"port_password": {"8388": 5}})",
               "\"port_password\" entry \"8388\": want a string, got a number"},
           Bad{R"({"server_port": "8388", "password": "pw"})",
               "\"server_port\": want an integer, got a string"},
           Bad{R"({"port_password": {"08388": "a"}})",
               "port \"08388\" is not plain decimal: the server would keep it as written, and its manager "
               "knows "
               "the port as 8388"},
           Bad{R"({"port_password": {"8388": "a", "+8388": "b"}})",
               "ports \"+8388\" and \"8388\" name one port"},
       }) {
    auto t = decodePortTable(b.text);
    ASSERT_FALSE(t) << b.text;
    EXPECT_EQ(t.error().message(), b.message) << b.text;
    EXPECT_EQ(t.error().message().find("secret"), std::string::npos);
  }
}

TEST(CtlApply, ABadTableSendsNothing) {
  PortsManager state({});
  FakeManager m(state.answer());
  for (const char* text : {"{", R"({"port_password": {"70000": "a"}})", R"({"port_password": {"1": ""}})"}) {
    Captured out, err;
    EXPECT_EQ(runCtl(argsFor({"-a", m.address(), "apply", tableFile(text)}), out.file(), err.file()), 1);
    const std::string said = err.text();
    EXPECT_TRUE(said.starts_with("ostrel-ctl: apply: ")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(out.text(), "");
  }
  Captured out, err;
  EXPECT_EQ(runCtl(argsFor({"-a", m.address(), "apply", "/nonexistent/ports.json"}), out.file(), err.file()),
            1);
  EXPECT_TRUE(m.received().empty());
}

// Added, applied, removed with --prune; a manager that does not answer is
// named and makes the status 1 while the other converges.
TEST(CtlApply, EveryManagerIsBroughtToTheTable) {
  PortsManager state({{"8388", "old"}, {"9000", "x"}});
  FakeManager m(state.answer());
  FakeManager silent([](const std::string&) { return std::vector<std::string>{}; });
  const std::string table = tableFile(R"({"port_password": {"8388": "new", "8389": "b"}})");
  Captured out, err;
  EXPECT_EQ(
      runCtl(argsFor({"-a", m.address(), "-a", silent.address(), "-t", "0.3", "apply", table, "--prune"}),
             out.file(), err.file()),
      1);
  EXPECT_EQ(state.ports(), (std::map<std::string, std::string>{{"8388", "new"}, {"8389", "b"}}));
  EXPECT_EQ(out.text(), fmt::format("{0}: applied 8388\n{0}: added 8389\n{0}: removed 9000\n"
                                    "apply: 1 added, 1 applied, 1 removed; 1 of 2 managers converged\n",
                                    m.address()));
  EXPECT_EQ(err.text(),
            fmt::format("ostrel-ctl: {0}: no pong from the manager at {0} within 0.3 s\n", silent.address()));
  Captured out2, err2;
  EXPECT_EQ(runCtl(argsFor({"-a", m.address(), "-o", "json", "apply", table}), out2.file(), err2.file()), 0);
  EXPECT_EQ(out2.text(), fmt::format(R"({{"managers":[{{"added":[],"applied":["8388","8389"],"manager":"{}",)"
                                     R"("removed":[]}}],"ok":true}})"
                                     "\n",
                                     m.address()));
}
