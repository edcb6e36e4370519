// ostrel-ctl against managers played by the test on loopback: reports that
// never end, the info answer, apply's rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "args.h"
#include "commands.h"
#include "fake_manager.h"
#include "ostrel/manager/protocol.h"
#include "report_merge.h"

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
  std::atomic<std::size_t> next{0};
  FakeManager m(
      [](const std::string& got) -> std::vector<std::string> {
        if (got == "ping" || got == "ping-stop") return {"pong"};
        return {};
      },
      [&]() -> std::optional<std::string> {
        std::size_t n = next;
        std::string d = fullPart(n);
        next = n;
        return d;
      });
  Captured out, err;
  const int status = runCtl(argsFor({"-a", m.address(), "-t", "2", "stats"}), out.file(), err.file());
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
      "info: {\"ports\":{\"8388\":12},\"started\":5,\"version\":\"1.2.2\",\"workers\":1}";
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
