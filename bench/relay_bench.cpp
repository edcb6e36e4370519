// relay_bench: the load tool of `make bench`.
//
//   relay_bench serve [--threads N]
//       Opens the tool's own targets on 127.0.0.1 (sink, source, duplex, echo,
//       idle, check; see load/targets.h), prints their ports as one JSON
//       line and serves until SIGTERM or SIGINT. --listen ADDR: the address
//       they listen on (127.0.0.1).
//
//   relay_bench run --case CASE --mode ostrel|plain --server HOST:PORT [options]
//       Drives one case against a relay and prints one JSON line. In ostrel
//       mode the client speaks the relay's protocol (vector and target header
//       for 127.0.0.1:--target-port, encrypted with --method/--password); in
//       plain mode it connects straight to a plain relay's frontend; in
//       socks5 mode it asks a SOCKS5 proxy to CONNECT to 127.0.0.1:--target-port.
//       Cases: stream-up, stream-down (--conns 1), parallel (--conns 64, both
//       directions), connect-rate (--conns 64 workers; connect, header, 1 KB
//       echoed, close), idle-memory (--conns 8000 held open; the VmRSS of
//       the relay's processes --pid P[,P...] is read before and after, summed:
//       nginx relays in several worker processes). With --pid the timed
//       cases also report the cores the relay used in the window. Case
//       requests: the small tenant of the fairness case (--conns 32 connections, each a --size 100 byte
//       request every --interval-ms 10, its echo read before the next; the latency of each, p50/p99/p99.9,
//       and the requests done in the window).
//       verified-up: --conns 1 uploads of --bytes B each, through the real
//       cipher in ostrel mode, to the check target, which verifies every
//       byte; the rate is over the whole transfer (--seconds is its time
//       limit). --mix PORT:METHOD,... (ostrel mode): the connections go to
//       these ports of the relay in turn, each under its own method.
//       --target-host ADDR (ostrel mode): the target's address (127.0.0.1).
//       --seconds S (5), --bytes B (throughput cases: end once B bytes moved),
//       --warmup S (0.5), --threads T (4), --settle S (1).
//
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/load/args.h"
#include "bench/load/cases.h"
#include "bench/load/link.h"
#include "bench/load/pool.h"
#include "bench/load/proc.h"
#include "bench/load/targets.h"
#include "ostrel/crypto/cipher.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

void printLine(const nlohmann::json& j) {
  std::cout << j.dump() << std::endl;
}

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool waitUntil(const std::function<bool()>& done, double timeoutSeconds) {
  auto end = SteadyClock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (!done()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

int serveMain(const bench::Args& args) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // inherited by the pool's threads
  signal(SIGPIPE, SIG_IGN);
  bench::raiseFileLimit(20000);

  bench::ContextPool pool(static_cast<std::size_t>(args.integer("threads", 4)));
  const auto host = asio::ip::make_address(args.text("listen", "127.0.0.1"));
  nlohmann::json ports = {
      {"sink", bench::startTarget(pool, bench::TargetKind::Sink, host)},
      {"source", bench::startTarget(pool, bench::TargetKind::Source, host)},
      {"duplex", bench::startTarget(pool, bench::TargetKind::Duplex, host)},
      {"echo", bench::startTarget(pool, bench::TargetKind::Echo, host)},
      {"idle", bench::startTarget(pool, bench::TargetKind::Idle, host)},
      {"check", bench::startTarget(pool, bench::TargetKind::Check, host)},
  };
  pool.start();
  printLine(ports);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::fflush(nullptr);
  std::_Exit(0);  // connections may be mid-transfer; nothing to tidy up
}

struct RunSetup {
  std::string caseName;
  bench::Route route;
  std::vector<bench::Route> routes;  // --mix: the connections' routes in turn; else {route}
  std::int64_t conns;
  double seconds, warmup, settle;
  std::uint64_t enough = 0;  // ends the window early once the counter grew this much
  std::vector<int> pids;     // the relay's processes, when given
  nlohmann::json out;
};

// The one tally of this run. It outlives every coroutine: a detached
// coroutine may still be ending while the process exits.
bench::Tally tally;

// Stops every session: closes their streams until none is left running.
void stopSessions(bench::ContextPool& pool) {
  tally.stop = true;
  auto end = SteadyClock::now() + 5s;
  while (tally.running > 0 && SteadyClock::now() < end) {
    for (std::size_t i = 0; i < pool.size(); ++i) asio::post(pool.at(i), bench::closeLiveStreams);
    std::this_thread::sleep_for(20ms);
  }
}

// A counter sampled from the end of the warm-up for `seconds`, or until it
// has grown by `enough` when that is set: rate per second. Also the cores
// this client kept busy in that window and, with a relay pid, the relay's.
double sampleRate(const std::atomic<std::uint64_t>& counter, RunSetup& s) {
  sleepFor(s.warmup);
  auto cpu0 = bench::cpuSeconds(s.pids);
  auto self0 = bench::cpuSeconds(getpid());
  auto c0 = counter.load();
  auto t0 = SteadyClock::now();
  auto end = t0 + std::chrono::duration<double>(s.seconds);
  while (SteadyClock::now() < end && (s.enough == 0 || counter.load() - c0 < s.enough))
    std::this_thread::sleep_for(5ms);
  auto c1 = counter.load();
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  auto cpu1 = bench::cpuSeconds(s.pids);
  auto self1 = bench::cpuSeconds(getpid());
  s.out["window_s"] = elapsed;
  s.out["count"] = c1 - c0;
  if (cpu0 && cpu1) s.out["relay_cores"] = (*cpu1 - *cpu0) / elapsed;
  if (self0 && self1) s.out["client_cores"] = (*self1 - *self0) / elapsed;
  return static_cast<double>(c1 - c0) / elapsed;
}

int runThroughput(bench::ContextPool& pool, RunSetup& s, bench::Flow flow) {
  pool.start();
  for (std::int64_t i = 0; i < s.conns; ++i)
    asio::co_spawn(pool.next(),
                   bench::bulkSession(s.routes[static_cast<std::size_t>(i) % s.routes.size()], flow, &tally),
                   asio::detached);
  bool ready = waitUntil([&] { return tally.ready == std::uint64_t(s.conns) || tally.errors > 0; }, 10);
  if (ready && tally.errors == 0) {
    s.out["value"] = sampleRate(tally.bytes, s) / 1e6;
    s.out["unit"] = "MB/s";
  }
  s.out["errors"] = tally.errors.load();
  if (!ready) s.out["error"] = "connections not ready after 10 s";
  if (tally.errors) s.out["error"] = tally.firstError();
  printLine(s.out);
  stopSessions(pool);
  return s.out.contains("value") ? 0 : 1;
}

// Every connection uploads `enough` bytes to the check target; the rate is
// over the whole transfer, from the first connect to the last verdict.
int runVerified(bench::ContextPool& pool, RunSetup& s) {
  if (s.enough == 0) throw std::invalid_argument("verified-up needs --bytes");
  auto t0 = SteadyClock::now();
  pool.start();
  for (std::int64_t i = 0; i < s.conns; ++i)
    asio::co_spawn(
        pool.next(),
        bench::verifiedUpload(s.routes[static_cast<std::size_t>(i) % s.routes.size()], s.enough, &tally),
        asio::detached);
  bool finished = waitUntil([&] { return tally.done + tally.errors >= std::uint64_t(s.conns); }, s.seconds);
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  s.out["window_s"] = elapsed;
  s.out["verified"] = tally.done.load();
  s.out["errors"] = tally.errors.load();
  if (tally.errors) s.out["error"] = tally.firstError();
  else if (!finished) s.out["error"] = "not verified within " + std::to_string(s.seconds) + " s";
  else {
    s.out["value"] = static_cast<double>(tally.bytes.load()) / elapsed / 1e6;
    s.out["unit"] = "MB/s";
  }
  printLine(s.out);
  stopSessions(pool);
  return s.out.contains("value") ? 0 : 1;
}

int runConnectRate(bench::ContextPool& pool, RunSetup& s) {
  pool.start();
  for (std::int64_t i = 0; i < s.conns; ++i)
    asio::co_spawn(pool.next(), bench::connectWorker(s.route, &tally), asio::detached);
  waitUntil([&] { return tally.ready == std::uint64_t(s.conns); }, 10);
  auto errorsBefore = tally.errors.load();
  s.out["value"] = sampleRate(tally.done, s);
  s.out["unit"] = "conn/s";
  s.out["errors"] = tally.errors.load();
  if (tally.errors) s.out["error"] = tally.firstError();
  else if (tally.done == 0) s.out["error"] = "no exchange completed";
  if (tally.errors > errorsBefore || tally.done == 0) s.out.erase("value");
  printLine(s.out);
  stopSessions(pool);
  return s.out.contains("value") ? 0 : 1;
}

// The value at fraction q of sorted samples (nearest rank).
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(std::lround(q * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(i, sorted.size() - 1)];
}

int runRequests(bench::ContextPool& pool, RunSetup& s, std::chrono::microseconds interval, std::size_t size) {
  static bench::LatencyLog lat;
  pool.start();
  for (std::int64_t i = 0; i < s.conns; ++i)
    asio::co_spawn(pool.next(), bench::requestSession(s.route, &tally, &lat, interval, size), asio::detached);
  bool ready = waitUntil([&] { return tally.ready == std::uint64_t(s.conns) || tally.errors > 0; }, 10);
  if (ready && tally.errors == 0) {
    sleepFor(s.warmup);
    auto cpu0 = bench::cpuSeconds(s.pids);
    auto t0 = SteadyClock::now();
    lat.measuring = true;
    sleepFor(s.seconds);
    lat.measuring = false;
    double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    auto cpu1 = bench::cpuSeconds(s.pids);
    sleepFor(0.2);  // the last requests of the window complete (or are late)
    std::vector<double> v = lat.take();
    std::sort(v.begin(), v.end());
    s.out["window_s"] = elapsed;
    s.out["done"] = v.size();
    s.out["due"] = static_cast<std::int64_t>(static_cast<double>(s.conns) * elapsed /
                                             std::chrono::duration<double>(interval).count());
    if (cpu0 && cpu1) s.out["relay_cores"] = (*cpu1 - *cpu0) / elapsed;
    if (!v.empty()) {
      s.out["p50_ms"] = quantile(v, 0.50) / 1000;
      s.out["p99_ms"] = quantile(v, 0.99) / 1000;
      s.out["p999_ms"] = quantile(v, 0.999) / 1000;
      s.out["max_ms"] = v.back() / 1000;
      s.out["value"] = quantile(v, 0.99) / 1000;
      s.out["unit"] = "ms";
    }
  }
  s.out["errors"] = tally.errors.load();
  if (!ready) s.out["error"] = "connections not ready after 10 s";
  if (tally.errors) {
    s.out["error"] = tally.firstError();
    s.out.erase("value");
  }
  printLine(s.out);
  stopSessions(pool);
  return s.out.contains("value") ? 0 : 1;
}

// Reads VmRSS until two readings 200 ms apart agree within 0.5 % (3 s at most).
std::optional<std::int64_t> settledResident(const std::vector<int>& pids) {
  auto last = bench::residentKiB(pids);
  for (int i = 0; i < 15 && last; ++i) {
    std::this_thread::sleep_for(200ms);
    auto now = bench::residentKiB(pids);
    if (!now) return now;
    if (std::abs(*now - *last) * 200 <= *last) return now;
    last = now;
  }
  return last;
}

int runIdleMemory(bench::ContextPool& pool, RunSetup& s) {
  auto limit = bench::raiseFileLimit(static_cast<std::uint64_t>(s.conns) + 256);
  if (limit < static_cast<std::uint64_t>(s.conns) + 256) {
    s.out["skipped"] = "descriptor limit " + std::to_string(limit) + " is below " +
                       std::to_string(s.conns + 256) + " and cannot be raised";
    printLine(s.out);
    return 0;
  }
  auto before = settledResident(s.pids);
  if (!before) {
    s.out["error"] = "no relay process (--pid)";
    printLine(s.out);
    return 1;
  }
  static std::atomic<std::int64_t> next{0};
  pool.start();
  std::int64_t openers = std::min<std::int64_t>(s.conns, 128);
  for (std::int64_t i = 0; i < openers; ++i)
    asio::co_spawn(pool.next(), bench::idleOpener(s.route, &tally, &next, s.conns), asio::detached);
  bool opened = waitUntil([&] { return tally.ready + tally.errors >= std::uint64_t(s.conns); }, 120);
  sleepFor(s.settle);
  auto after = settledResident(s.pids);
  auto held = tally.ready.load();
  s.out["held"] = held;
  s.out["errors"] = tally.errors.load();
  s.out["rss_before_kib"] = *before;
  if (after) s.out["rss_after_kib"] = *after;
  if (!opened) s.out["error"] = "connections not open after 120 s";
  else if (tally.errors) s.out["error"] = tally.firstError();
  else if (!after) s.out["error"] = "relay process ended";
  else {
    s.out["value"] = static_cast<double>(*after - *before) / static_cast<double>(held);
    s.out["unit"] = "KB/conn";
  }
  printLine(s.out);
  tally.stop = true;
  for (std::size_t i = 0; i < pool.size(); ++i) asio::post(pool.at(i), bench::closeHeldLinks);
  return s.out.contains("value") ? 0 : 1;
}

int runMain(const bench::Args& args) {
  signal(SIGPIPE, SIG_IGN);
  RunSetup s;
  s.caseName = args.required("case");
  std::string mode = args.required("mode");
  if (mode != "ostrel" && mode != "plain" && mode != "socks5")
    throw std::invalid_argument("--mode is ostrel, plain or socks5");
  s.route.ostrel = mode == "ostrel";
  s.route.socks5 = mode == "socks5";
  if (s.route.socks5)
    s.route.targetPort = static_cast<std::uint16_t>(std::stoi(args.required("target-port")));
  s.route.server = args.required("server");
  s.seconds = args.number("seconds", 5);
  s.warmup = args.number("warmup", 0.5);
  s.settle = args.number("settle", 1);
  s.pids = bench::pidList(args.text("pid"));
  s.enough = static_cast<std::uint64_t>(args.integer("bytes", 0));
  std::string method = args.text("method", "aes-256-cfb");
  bool bulk = s.caseName == "stream-up" || s.caseName == "stream-down" || s.caseName == "verified-up";
  s.conns = args.integer("conns", bulk                          ? 1
                                  : s.caseName == "idle-memory" ? 8000
                                  : s.caseName == "requests"    ? 32
                                                                : 64);
  s.out = {{"case", s.caseName}, {"mode", mode}, {"conns", s.conns}};
  if (s.route.ostrel) s.out["method"] = method;

  // The ciphers of the routes; each route points at its own.
  std::vector<std::unique_ptr<ostrel::Cipher>> ciphers;
  auto makeCipher = [&](const std::string& name) -> const ostrel::Cipher* {
    auto made = ostrel::newCipher(name, args.text("password", "bench"));
    if (!made) {
      s.out["error"] = name + ": " + made.error().message();
      return nullptr;
    }
    ciphers.push_back(std::make_unique<ostrel::Cipher>(std::move(*made)));
    return ciphers.back().get();
  };
  if (s.route.ostrel) {
    s.route.targetPort = static_cast<std::uint16_t>(std::stoi(args.required("target-port")));
    s.route.targetHost = asio::ip::make_address(args.text("target-host", "127.0.0.1"));
    s.route.cipher = makeCipher(method);
    if (!s.route.cipher) {
      printLine(s.out);
      return 1;
    }
  }
  // --mix PORT:METHOD,...: a route per entry, on the --server's host.
  std::string mix = args.text("mix");
  if (!mix.empty()) {
    if (!s.route.ostrel) throw std::invalid_argument("--mix needs --mode ostrel");
    const std::string host = s.route.server.substr(0, s.route.server.rfind(':'));
    for (std::size_t at = 0; at < mix.size();) {
      std::size_t end = std::min(mix.find(',', at), mix.size());
      std::string entry = mix.substr(at, end - at);
      std::size_t colon = entry.find(':');
      if (colon == std::string::npos) throw std::invalid_argument("--mix entries are PORT:METHOD");
      bench::Route r = s.route;
      r.server = host + ":" + entry.substr(0, colon);
      r.cipher = makeCipher(entry.substr(colon + 1));
      if (!r.cipher) {
        printLine(s.out);
        return 1;
      }
      s.routes.push_back(r);
      at = end + 1;
    }
    s.out["mix"] = mix;
  }
  if (s.routes.empty()) s.routes.push_back(s.route);
  bench::raiseFileLimit(static_cast<std::uint64_t>(s.conns) * 2 + 256);

  bench::ContextPool pool(static_cast<std::size_t>(args.integer("threads", 4)));
  int status = 1;
  if (s.caseName == "stream-up") status = runThroughput(pool, s, bench::Flow::Up);
  else if (s.caseName == "stream-down") status = runThroughput(pool, s, bench::Flow::Down);
  else if (s.caseName == "parallel") status = runThroughput(pool, s, bench::Flow::Both);
  else if (s.caseName == "verified-up") status = runVerified(pool, s);
  else if (s.caseName == "connect-rate") status = runConnectRate(pool, s);
  else if (s.caseName == "idle-memory") status = runIdleMemory(pool, s);
  else if (s.caseName == "requests")
    status = runRequests(pool, s, std::chrono::microseconds(args.integer("interval-ms", 10) * 1000),
                         static_cast<std::size_t>(args.integer("size", 100)));
  else throw std::invalid_argument("unknown case " + s.caseName);

  // The result is out; end without waiting on a relay that may hang.
  std::fflush(nullptr);
  pool.release();
  std::thread([] {
    std::this_thread::sleep_for(5s);
    std::_Exit(0);
  }).detach();
  pool.join();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string sub = argc > 1 ? argv[1] : "";
    if (sub == "serve") return serveMain(bench::Args(argc, argv, 2));
    if (sub == "run") return runMain(bench::Args(argc, argv, 2));
    std::cerr << "usage: relay_bench serve [--threads N] | relay_bench run --case CASE --mode ostrel|plain "
                 "--server HOST:PORT ...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "relay_bench: " << e.what() << "\n";
    return 2;
  }
}
