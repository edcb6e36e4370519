#include "ostrel/log.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace ostrel {
namespace logdetail {
namespace {

// Writes all of buf. One write(2) does it for every line a terminal or pipe
// takes at once; the loop only matters after a signal or a short write.
void writeAll(int fd, const char* buf, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
}

void appendLine(fmt::memory_buffer& buf, std::string_view message) {
  buf.append(message);
  if (message.empty() || message.back() != '\n') buf.push_back('\n');
}

// A logger with a time header. The header is formatted at most once a
// second: lines of the same second reuse it.
class HeaderLogger {
 public:
  HeaderLogger(int fd, std::string_view prefix, bool withDate)
      : fd_(fd), prefix_(prefix), withDate_(withDate) {}

  void write(std::string_view message) {
    std::lock_guard lock(mu_);
    refreshHeader(std::time(nullptr));
    fmt::memory_buffer buf;
    buf.append(std::string_view(header_, headerLen_));
    appendLine(buf, message);
    writeAll(fd_.load(std::memory_order_relaxed), buf.data(), buf.size());
  }

  int setFd(int fd) { return fd_.exchange(fd); }

 private:
  void refreshHeader(std::time_t now) {
    if (now == headerSecond_ && headerLen_ > 0) return;
    std::tm tm{};
    localtime_r(&now, &tm);
    auto out = fmt::format_to_n(header_, sizeof header_, "{}", prefix_).out;
    if (withDate_) {
      out = fmt::format_to_n(out, header_ + sizeof header_ - out, "{:04d}/{:02d}/{:02d} ",
                             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)
                .out;
    }
    out = fmt::format_to_n(out, header_ + sizeof header_ - out, "{:02d}:{:02d}:{:02d} ",
                           tm.tm_hour, tm.tm_min, tm.tm_sec)
              .out;
    headerLen_ = static_cast<std::size_t>(out - header_);
    headerSecond_ = now;
  }

  std::mutex mu_;
  std::atomic<int> fd_;
  std::string_view prefix_;
  bool withDate_;
  std::time_t headerSecond_ = 0;
  char header_[64] = {};
  std::size_t headerLen_ = 0;
};

// Function-local statics: safe to log from any static initialiser.
HeaderLogger& stdLog() {
  static HeaderLogger logger(STDERR_FILENO, "", true);
  return logger;
}
HeaderLogger& dbgLog() {
  static HeaderLogger logger(STDOUT_FILENO, "[DEBUG] ", false);
  return logger;
}
std::atomic<int> bareOutFd{STDOUT_FILENO};
std::atomic<int> bareErrFd{STDERR_FILENO};

// Bare lines take no lock: one write(2) keeps each line whole.
void writeBare(int fd, std::string_view message) {
  fmt::memory_buffer buf;
  appendLine(buf, message);
  writeAll(fd, buf.data(), buf.size());
}

}  // namespace

void emit(Sink sink, std::string_view message) {
  switch (sink) {
    case Sink::Std: stdLog().write(message); return;
    case Sink::Debug: dbgLog().write(message); return;
    case Sink::BareOut: writeBare(bareOutFd.load(std::memory_order_relaxed), message); return;
    case Sink::BareErr: writeBare(bareErrFd.load(std::memory_order_relaxed), message); return;
  }
}

int setSinkFd(Sink sink, int fd) {
  switch (sink) {
    case Sink::Std: return stdLog().setFd(fd);
    case Sink::Debug: return dbgLog().setFd(fd);
    case Sink::BareOut: return bareOutFd.exchange(fd);
    case Sink::BareErr: return bareErrFd.exchange(fd);
  }
  return -1;
}

}  // namespace logdetail

void setStdLogOutput(int fd) { logdetail::setSinkFd(logdetail::Sink::Std, fd); }

}  // namespace ostrel
