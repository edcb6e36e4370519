// The exporter's series: counters that never go down, managers going down
// after two silent report periods, port series dropped and brought back.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <prometheus/registry.h>

#include "ostrel-ctl/export.h"
#include "tests/unit/http_get.h"

namespace {

using Clock = ExportSeries::Clock;
using namespace std::chrono_literals;

// name{label=value,...} -> value, of every series the registry serves now.
std::map<std::string, double> collect(prometheus::Registry& registry) {
  std::map<std::string, double> out;
  for (const prometheus::MetricFamily& f : registry.Collect()) {
    for (const prometheus::ClientMetric& m : f.metric) {
      std::string key = f.name + "{";
      for (const auto& l : m.label) key += l.name + "=" + l.value + ",";
      key += "}";
      out[key] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  return out;
}

std::optional<double> value(prometheus::Registry& r, const std::string& key) {
  auto all = collect(r);
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

const std::string kUpA = "ostrel_manager_up{manager=a:1,}";
const std::string kUpB = "ostrel_manager_up{manager=b:2,}";
const std::string kBytesA8388 = "ostrel_manager_port_bytes_total{manager=a:1,port=8388,}";
const std::string kBytesA9000 = "ostrel_manager_port_bytes_total{manager=a:1,port=9000,}";
const std::string kStampA = "ostrel_manager_last_report_timestamp_seconds{manager=a:1,}";

class ExportSeriesTest : public ::testing::Test {
 protected:
  prometheus::Registry registry_;
  ExportSeries series_{registry_, {"a:1", "b:2"}, 10s};
  Clock::time_point t0_ = Clock::now();
};

TEST_F(ExportSeriesTest, BeforeTheFirstReportEveryManagerIsDownWithoutPorts) {
  EXPECT_EQ(value(registry_, kUpA), 0);
  EXPECT_EQ(value(registry_, kUpB), 0);
  EXPECT_EQ(value(registry_, kStampA), 0);
  for (const auto& [key, v] : collect(registry_))
    EXPECT_EQ(key.find("ostrel_manager_port_bytes_total"), std::string::npos) << key;
  for (const auto& [key, v] : collect(registry_)) EXPECT_EQ(key.find("instance"), std::string::npos) << key;
  EXPECT_EQ(series_.nextExpiry(), Clock::time_point::max());
}

TEST_F(ExportSeriesTest, CounterNeverGoesDownAcrossRestartsOfTheServersTotal) {
  struct Step {
    std::int64_t reported;
    double counter;
  };
  // 200 after 1500: the port was re-keyed (its total starts from 0 again).
  const Step steps[] = {{1000, 1000}, {1500, 1500}, {1500, 1500}, {200, 1700},
                        {700, 2200},  {0, 2200},    {50, 2250}};
  Clock::time_point t = t0_;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reported);
    series_.report(0, {{"8388", s.reported}}, t, 1.5e9);
    t += 10s;
    EXPECT_EQ(value(registry_, kBytesA8388), s.counter);
    EXPECT_EQ(value(registry_, kUpA), 1);
  }
  EXPECT_EQ(value(registry_, kStampA), 1.5e9);
  EXPECT_EQ(value(registry_, kUpB), 0);  // the other manager never reported
}

TEST_F(ExportSeriesTest, APortClosedLosesItsSeriesAndComesBackWhereItStood) {
  series_.report(0, {{"8388", 100}, {"9000", 5}}, t0_, 1);
  series_.report(0, {{"8388", 150}}, t0_ + 10s, 2);
  EXPECT_EQ(value(registry_, kBytesA9000), std::nullopt);
  EXPECT_EQ(value(registry_, kBytesA8388), 150);
  // Opened again: the server counts from 0, and 7 is all new, even though
  // it is above the 5 the port had when it closed.
  series_.report(0, {{"8388", 150}, {"9000", 7}}, t0_ + 20s, 3);
  EXPECT_EQ(value(registry_, kBytesA9000), 12);
}

TEST_F(ExportSeriesTest, TwoSilentPeriodsMarkTheManagerDownAndDropItsPorts) {
  series_.report(0, {{"8388", 100}}, t0_, 1);
  series_.report(1, {{"8388", 7}}, t0_ + 5s, 1);
  EXPECT_EQ(series_.nextExpiry(), t0_ + 20s);

  series_.expire(t0_ + 20s - 1ms);
  EXPECT_EQ(value(registry_, kUpA), 1);
  EXPECT_EQ(value(registry_, kBytesA8388), 100);

  series_.expire(t0_ + 20s);
  EXPECT_EQ(value(registry_, kUpA), 0);
  EXPECT_EQ(value(registry_, kBytesA8388), std::nullopt);
  // The other manager reported later and stays up with its port.
  EXPECT_EQ(value(registry_, kUpB), 1);
  EXPECT_EQ(value(registry_, "ostrel_manager_port_bytes_total{manager=b:2,port=8388,}"), 7);
  EXPECT_EQ(series_.nextExpiry(), t0_ + 25s);

  // Back: up again, the counter goes on from its value.
  series_.report(0, {{"8388", 130}}, t0_ + 40s, 4);
  EXPECT_EQ(value(registry_, kUpA), 1);
  EXPECT_EQ(value(registry_, kBytesA8388), 130);
}

// /metrics over IPv6: the text as prometheus-cpp's own exposer served it
// for the same report (taken from a scrape of it), without that exposer's
// exposer_* series.
TEST(ExportRoutes, ServeTheSameTextOnIPv6) {
  auto registry = std::make_shared<prometheus::Registry>();
  ExportSeries series(*registry, {"127.0.0.1:16001"});
  series.report(0, {{"8388", 3145728}, {"9000", 12}}, Clock::now(), 1799044669.430441);
  auto ex = ostrel::http::Exposer::open(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0),
                                        exportRoutes(registry));
  ASSERT_TRUE(ex) << ex.error().message();
  auto reply = testing_http::get((*ex)->localEndpoint());
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing_http::bodyOf(*reply),
            "# HELP ostrel_manager_port_bytes_total Bytes relayed through the port, as the manager's reports "
            "show them while this exporter runs\n"
            "# TYPE ostrel_manager_port_bytes_total counter\n"
            "ostrel_manager_port_bytes_total{manager=\"127.0.0.1:16001\",port=\"9000\"} 12\n"
            "ostrel_manager_port_bytes_total{manager=\"127.0.0.1:16001\",port=\"8388\"} 3145728\n"
            "# HELP ostrel_manager_up 1 while the manager's traffic reports arrive, 0 after two report "
            "periods without one\n"
            "# TYPE ostrel_manager_up gauge\n"
            "ostrel_manager_up{manager=\"127.0.0.1:16001\"} 1\n"
            "# HELP ostrel_manager_last_report_timestamp_seconds Unix time of the manager's last traffic "
            "report; 0 before the first\n"
            "# TYPE ostrel_manager_last_report_timestamp_seconds gauge\n"
            "ostrel_manager_last_report_timestamp_seconds{manager=\"127.0.0.1:16001\"} 1799044669.430441\n");
}

}  // namespace

// The server restarted and its new total passed the old one before the
// exporter heard of it again: the start in the info answers tells, and
// nothing is lost. Reports without the start are passed over meanwhile.
TEST_F(ExportSeriesTest, ARestartToldByTheStartTimeLosesNothing) {
  series_.report(0, {{"8388", 6'295'456}}, t0_, 1, 1000);
  series_.report(0, {{"8388", 16'777'216}}, t0_ + 10s, 2, 2000);  // restarted, then 16 MiB
  EXPECT_EQ(value(registry_, kBytesA8388), 6'295'456 + 16'777'216);
  series_.report(0, {{"8388", 1}}, t0_ + 15s, 3);  // a report without the start: passed over
  EXPECT_EQ(value(registry_, kBytesA8388), 6'295'456 + 16'777'216);
  series_.report(0, {{"8388", 16'777'300}}, t0_ + 20s, 4, 2000);  // the same start: the difference
  EXPECT_EQ(value(registry_, kBytesA8388), 6'295'456 + 16'777'300);
}
