#include "ostrel-server/core/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include "ostrel-server/core/udp_tables.h"
#include "ostrel-server/core/version.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void add(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter) m.counter.value = value;
  else m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

double load(const std::atomic<std::uint64_t>& a) {
  return static_cast<double>(a.load(std::memory_order_relaxed));
}

constexpr std::string_view kProtoLabels[] = {"tcp", "udp"};
constexpr std::string_view kDirectionLabels[] = {"up", "down"};

}  // namespace

std::shared_ptr<PortCounters> Metrics::port(std::string_view port) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = ports_.find(port); it != ports_.end()) return it->second;
  }
  return std::make_shared<PortCounters>();
}

void Metrics::openPort(const std::string& port) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = ports_.try_emplace(port);
  if (fresh) it->second = std::make_shared<PortCounters>();
}

void Metrics::closePort(std::string_view port) {
  std::shared_ptr<PortCounters> gone;  // released after the lock
  std::lock_guard lock(mu_);
  if (auto it = ports_.find(port); it != ports_.end()) {
    gone = std::move(it->second);
    ports_.erase(it);
  }
}

void Metrics::failPort(const std::string& port) {
  std::lock_guard lock(mu_);
  failed_.insert(port);
}

void Metrics::unfailPort(std::string_view port) {
  std::lock_guard lock(mu_);
  if (auto it = failed_.find(port); it != failed_.end()) failed_.erase(it);
}

std::vector<MetricFamily> Metrics::collect(const UdpTables& udpTables) const {
  std::vector<std::pair<std::string, std::shared_ptr<PortCounters>>> ports;
  std::vector<std::string> failed;
  {
    std::lock_guard lock(mu_);
    ports.assign(ports_.begin(), ports_.end());
    failed.assign(failed_.begin(), failed_.end());
  }
  const bool udp = udp_;
  std::vector<MetricFamily> out;

  MetricFamily build = family("ostrel_build_info", "The server's version; always 1", MetricType::Gauge);
  add(build, {{"version", kVersion}}, 1);
  out.push_back(std::move(build));

  MetricFamily bytes = family("ostrel_relayed_bytes_total",
                              "Payload bytes relayed through the port: up is client to target, "
                              "down is target to client",
                              MetricType::Counter);
  MetricFamily connections =
      family("ostrel_connections_total", "Client connections accepted on the port", MetricType::Counter);
  MetricFamily active =
      family("ostrel_connections_active", "Client connections of the port open now", MetricType::Gauge);
  MetricFamily handshakes = family("ostrel_handshake_failures_total",
                                   "Client connections whose target header could not be had: header "
                                   "(invalid: a wrong key or garbage), timeout, closed (the client went)",
                                   MetricType::Counter);
  MetricFamily dials = family("ostrel_dial_failures_total",
                              "Targets that could not be reached: lookup (the name did not resolve), "
                              "connect",
                              MetricType::Counter);
  double tcpOpen = 0, udpOpen = 0;
  for (const auto& [port, c] : ports) {
    ++tcpOpen;
    if (c->udpOpen.load(std::memory_order_relaxed)) ++udpOpen;
    for (std::size_t p = 0; p < (udp ? 2u : 1u); ++p)
      for (std::size_t d = 0; d < 2; ++d)
        add(bytes,
            {{"direction", std::string(kDirectionLabels[d])},
             {"port", port},
             {"proto", std::string(kProtoLabels[p])}},
            load(c->bytes[p][d]));
    add(connections, {{"port", port}}, load(c->connections));
    add(active, {{"port", port}}, static_cast<double>(c->active.load(std::memory_order_relaxed)));
    for (std::size_t r = 0; r < kHandshakeFailureLabels.size(); ++r)
      add(handshakes, {{"port", port}, {"reason", std::string(kHandshakeFailureLabels[r])}},
          load(c->handshakeFailures[r]));
    for (std::size_t r = 0; r < kDialFailureLabels.size(); ++r)
      add(dials, {{"port", port}, {"reason", std::string(kDialFailureLabels[r])}}, load(c->dialFailures[r]));
  }
  out.push_back(std::move(bytes));
  out.push_back(std::move(connections));
  out.push_back(std::move(active));
  out.push_back(std::move(handshakes));
  out.push_back(std::move(dials));

  MetricFamily open = family("ostrel_ports_open", "Ports open, by protocol", MetricType::Gauge);
  add(open, {{"proto", "tcp"}}, tcpOpen);
  add(open, {{"proto", "udp"}}, udpOpen);
  out.push_back(std::move(open));

  // Served only while a port waits: without one the family is left out.
  if (!failed.empty()) {
    MetricFamily notOpen = family("ostrel_ports_failed",
                                  "Ports of the configuration that could not be opened and are tried "
                                  "again; 1 each",
                                  MetricType::Gauge);
    for (const std::string& port : failed) add(notOpen, {{"port", port}, {"proto", "tcp"}}, 1);
    out.push_back(std::move(notOpen));
  }
  MetricFamily reloads = family("ostrel_reload_failures_total",
                                "Hang-up reloads refused (the file) or that left a port of the file closed",
                                MetricType::Counter);
  add(reloads, {}, load(reloadFailures_));
  out.push_back(std::move(reloads));

  MetricFamily assoc =
      family("ostrel_udp_associations", "Datagram client associations open now", MetricType::Gauge);
  add(assoc, {}, static_cast<double>(udpTables.natList.size()));
  out.push_back(std::move(assoc));

  MetricFamily drops = family("ostrel_udp_dropped_datagrams_total",
                              "Client datagrams not sent on to their target, by reason", MetricType::Counter);
  for (std::size_t r = 0; r < kDatagramDropLabels.size(); ++r)
    add(drops, {{"reason", std::string(kDatagramDropLabels[r])}},
        load(drops_[r]) +
            (r == static_cast<std::size_t>(DatagramDrop::TooLarge) ? load(udpTables.droppedTooLarge) : 0.0));
  out.push_back(std::move(drops));

  for (MetricFamily& f : processMetrics()) out.push_back(std::move(f));
  return out;
}

namespace {

// The fields of /proc/self/stat after the command name (which may hold
// spaces and parentheses: it ends at the last ')'); field 3 is index 0.
std::vector<std::string> selfStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos) return fields;
  std::istringstream rest(line.substr(end + 1));
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

// The boot time in Unix seconds ("btime" of /proc/stat), 0 when unknown.
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

std::vector<MetricFamily> processMetrics() {
  std::vector<MetricFamily> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const std::vector<std::string> stat = selfStat();
  // Fields (numbered as proc(5) does): 14 utime, 15 stime, 22 starttime,
  // 23 vsize, 24 rss; index = number - 3.
  auto field = [&](std::size_t number) {
    return number - 3 < stat.size() ? std::strtod(stat[number - 3].c_str(), nullptr) : 0.0;
  };

  MetricFamily cpu = family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                            MetricType::Counter);
  add(cpu, {}, ticks > 0 ? (field(14) + field(15)) / ticks : 0);
  out.push_back(std::move(cpu));

  std::error_code ec;
  double fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++fds;
  MetricFamily open = family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
  add(open, {}, fds > 0 ? fds - 1 : 0);  // less the one that lists them
  out.push_back(std::move(open));

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  MetricFamily max = family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
  add(max, {}, lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(lim.rlim_cur));
  out.push_back(std::move(max));

  MetricFamily vsize =
      family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge);
  add(vsize, {}, field(23));
  out.push_back(std::move(vsize));

  MetricFamily rss =
      family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge);
  add(rss, {}, field(24) * page);
  out.push_back(std::move(rss));

  MetricFamily start = family("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.", MetricType::Gauge);
  add(start, {}, ticks > 0 ? bootTime() + field(22) / ticks : 0);
  out.push_back(std::move(start));
  return out;
}
