#include "ostrel/crypto/encrypt_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ostrel::encrypt_ahead {

// Helper: the jobs are encrypted one at a time in queue order, except that
// a lane's jobs wait while the lane encrypts one it took back (its stream is
// busy there).

std::deque<Job*>::iterator Helper::next() {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    (*it)->lockedHere();
    if (!(*it)->lane_->ownerEncrypting_) return it;
  }
  return queue.end();
}

void Helper::erase(const Job& job) {
  const auto it = std::ranges::find(queue, &job);
  if (it != queue.end()) queue.erase(it);
}

void Helper::run() {
  MutexLock lock(mu);
  for (;;) {
    if (stop) return;
    const auto it = next();
    if (it == queue.end()) {
      lock.wait(work);
      continue;
    }
    Job& job = **it;
    queue.erase(it);
    job.lockedHere();
    job.state_ = Job::State::Running;
    ++job.lane_->running_;
    lock.unlock();
    Result<void> r = job.stream_->xorKeyStream(job.data_, job.data_);
    lock.lock();
    job.lockedHere();
    job.result_ = std::move(r);
    job.state_ = Job::State::Done;
    --job.lane_->running_;
    ++job.lane_->ran_;
    ++ran;
    done.notify_all();
  }
}

namespace {

enum class Mode { Off, WhenIdle, Always };

// OSTREL_ENCRYPT_AHEAD: "0" off, "always" without the idle check (to
// measure the overlap on a machine that is never idle), else when idle.
Mode modeFromEnvironment() {
  const char* v = std::getenv("OSTREL_ENCRYPT_AHEAD");
  if (v == nullptr) return Mode::WhenIdle;
  if (std::strcmp(v, "0") == 0) return Mode::Off;
  if (std::strcmp(v, "always") == 0) return Mode::Always;
  return Mode::WhenIdle;
}

// How long one look at the cores holds: the window of its idle counts.
constexpr std::chrono::milliseconds kIdleCheckEvery{200};
// A core is free for the helper when, over the last window, the CPUs the
// thread may run on were idle for this share of one core, counting the
// helper's own time as free (it would have it again) ...
constexpr double kFreeShare = 0.5;
// ... of which at least this much was idle beside the helper: when other
// threads take the rest, the helper stops taking its part.
constexpr double kIdleBesideShare = 0.1;

// Seconds the CPUs in `cpus` have been idle since boot (the kernel's per-CPU
// idle and iowait counts in /proc/stat); negative when they cannot be read.
double idleSeconds(const cpu_set_t& cpus) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "cpu3 user nice system idle iowait irq ...", a line per CPU after the
  // machine's total ("cpu  ...").
  unsigned long long ticks = 0;
  bool found = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with("cpu") || line.size() < 4 || std::isdigit(static_cast<unsigned char>(line[3])) == 0)
      continue;
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    if (std::sscanf(line.data(), "cpu%d %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                    &iowait) != 6)
      continue;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) continue;
    ticks += idle + iowait;
    found = true;
  }
  static const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (!found || kTicksPerSecond <= 0) return -1;
  return static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond);
}

// The calling thread's helper, started with its first lane and stopped and
// joined when the thread ends. Jobs still queued then stay queued: their
// lanes take them back (the helper's state lives while a lane holds it).
struct ThreadHelper {
  Mode mode = Mode::Off;
  bool freeNow = false;  // the last look's answer
  std::chrono::steady_clock::time_point looked{};  // none yet: the epoch
  double idleBefore = -1;                          // idleSeconds then
  double helperBefore = 0;                         // helperSeconds then
  std::shared_ptr<Helper> helper;
  std::thread thread;

  // CPU time the helper thread has had (0 before it starts).
  double helperSeconds() {
    if (!helper) return 0;
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
      return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  // A new look at the cores (see coreFree) when the last one is older than
  // a window.
  void look(std::chrono::steady_clock::time_point now) {
    if (now - looked < kIdleCheckEvery) return;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const double idle = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? idleSeconds(cpus) : -1;
    const double helped = helperSeconds();
    const double window = std::chrono::duration<double>(now - looked).count();
    const double idleBeside = idle - idleBefore;
    freeNow = looked != std::chrono::steady_clock::time_point{} && idle >= 0 && idleBefore >= 0 &&
              idleBeside >= kIdleBesideShare * window &&
              idleBeside + (helped - helperBefore) >= kFreeShare * window;
    idleBefore = idle;
    helperBefore = helped;
    looked = now;
  }

  std::shared_ptr<Helper> get() {
    if (!helper) {
      helper = std::make_shared<Helper>();
      thread = std::thread([h = helper] { h->run(); });
      pthread_setname_np(thread.native_handle(), "ostrel-ahead");
    }
    return helper;
  }

  ~ThreadHelper() {
    if (!helper) return;
    {
      const MutexLock lock(helper->mu);
      helper->stop = true;
    }
    helper->work.notify_all();
    thread.join();
  }
};

ThreadHelper& thisThread() {
  thread_local ThreadHelper t;
  return t;
}

}  // namespace

void enableOnThisThread(bool checkIdle) {
  static const Mode kFromEnvironment = modeFromEnvironment();
  thisThread().mode = !checkIdle && kFromEnvironment != Mode::Off ? Mode::Always : kFromEnvironment;
}

void disableOnThisThread() {
  thisThread().mode = Mode::Off;
}

Counts countsOnThisThread() {
  const std::shared_ptr<Helper>& h = thisThread().helper;
  if (!h) return {};
  const MutexLock lock(h->mu);
  return {h->ran, h->takenBack};
}

bool enabled() {
  return thisThread().mode != Mode::Off;
}

bool coreFree() {
  ThreadHelper& t = thisThread();
  if (t.mode != Mode::WhenIdle) return t.mode == Mode::Always;
  t.look(std::chrono::steady_clock::now());
  return t.freeNow;
}

Lane::Lane() : helper_(thisThread().get()) {}

Lane::~Lane() {
  MutexLock lock(helper_->mu);
  std::erase_if(helper_->queue, [this](const Job* j) { return j->lane_ == this; });
  while (running_ != 0) lock.wait(helper_->done);
}

void Lane::submit(Job& job, KeyStream& stream, std::span<std::uint8_t> data) {
  job.stream_ = &stream;
  job.data_ = data;
  job.lane_ = this;
  {
    const MutexLock lock(helper_->mu);
    job.lockedHere();
    job.result_ = {};
    job.state_ = Job::State::Queued;
    helper_->queue.push_back(&job);
  }
  helper_->work.notify_one();
}

Result<void> Lane::finish(Job& job) {
  MutexLock lock(helper_->mu);
  job.lockedHere();
  if (job.state_ == Job::State::Queued) {
    // Not started: encrypted here. The lane's later jobs wait meanwhile,
    // as they follow this one in the stream.
    helper_->erase(job);
    job.state_ = Job::State::Idle;
    ownerEncrypting_ = true;
    ++takenBack_;
    ++helper_->takenBack;
    lock.unlock();
    Result<void> r = job.stream_->xorKeyStream(job.data_, job.data_);
    lock.lock();
    ownerEncrypting_ = false;
    const bool more = helper_->next() != helper_->queue.end();
    lock.unlock();
    if (more) helper_->work.notify_one();
    return r;
  }
  while (job.state_ == Job::State::Running) lock.wait(helper_->done);
  job.state_ = Job::State::Idle;
  return std::move(job.result_);
}

int Lane::ran() const {
  const MutexLock lock(helper_->mu);
  return ran_;
}

int Lane::takenBack() const {
  const MutexLock lock(helper_->mu);
  return takenBack_;
}

}  // namespace ostrel::encrypt_ahead
