#include "ostrel/base/log.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>

#include <sys/stat.h>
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

// The journal's stream ("DEV:INODE" of JOURNAL_STREAM); 0:0 when none.
std::atomic<dev_t> journalDev{0};
std::atomic<ino_t> journalIno{0};

bool isJournal(int fd) {
  const ino_t ino = journalIno.load(std::memory_order_relaxed);
  if (ino == 0 || fd < 0) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == journalDev.load(std::memory_order_relaxed) && st.st_ino == ino;
}

// A descriptor with whether it is the journal's stream, found out once per
// change of either rather than once per line.
class SinkFd {
 public:
  explicit SinkFd(int fd) : fd_(fd) {}
  int fd() const { return fd_.load(std::memory_order_relaxed); }
  bool journal() const { return journal_.load(std::memory_order_relaxed); }
  int set(int fd) {
    const int old = fd_.exchange(fd);
    recheck();
    return old;
  }
  void recheck() { journal_.store(isJournal(fd()), std::memory_order_relaxed); }

 private:
  std::atomic<int> fd_;
  std::atomic<bool> journal_{false};
};

// The message as journal lines: each of its lines (a usage text has several)
// with the priority in front, the newline rule as for other lines.
void appendJournalLines(fmt::memory_buffer& buf, std::string_view prefix, Priority priority,
                        std::string_view message) {
  const char level[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  do {
    const std::size_t end = message.find('\n');
    const std::string_view line = message.substr(0, end);
    buf.append(std::string_view(level, sizeof level));
    buf.append(prefix);
    buf.append(line);
    buf.push_back('\n');
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
  } while (!message.empty());
}

// A logger with a time header. The header is formatted at most once a
// second: lines of the same second reuse it.
class HeaderLogger {
 public:
  HeaderLogger(int fd, std::string_view prefix, bool withDate)
      : fd_(fd), prefix_(prefix), withDate_(withDate) {}

  void write(Priority priority, std::string_view message) {
    std::lock_guard lock(mu_);
    fmt::memory_buffer buf;
    if (fd_.journal()) {
      appendJournalLines(buf, prefix_, priority, message);
    } else {
      refreshHeader(std::time(nullptr));
      buf.append(std::string_view(header_, headerLen_));
      appendLine(buf, message);
    }
    writeAll(fd_.fd(), buf.data(), buf.size());
  }

  int setFd(int fd) { return fd_.set(fd); }
  void recheck() { fd_.recheck(); }

 private:
  void refreshHeader(std::time_t now) {
    if (now == headerSecond_ && headerLen_ > 0) return;
    std::tm tm{};
    localtime_r(&now, &tm);
    auto out = fmt::format_to_n(header_, sizeof header_, "{}", prefix_).out;
    if (withDate_) {
      out = fmt::format_to_n(out, header_ + sizeof header_ - out, "{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday)
                .out;
    }
    out = fmt::format_to_n(out, header_ + sizeof header_ - out, "{:02d}:{:02d}:{:02d} ", tm.tm_hour,
                           tm.tm_min, tm.tm_sec)
              .out;
    headerLen_ = static_cast<std::size_t>(out - header_);
    headerSecond_ = now;
  }

  std::mutex mu_;
  SinkFd fd_;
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
SinkFd& bareOut() {
  static SinkFd fd(STDOUT_FILENO);
  return fd;
}
SinkFd& bareErr() {
  static SinkFd fd(STDERR_FILENO);
  return fd;
}

// Bare lines take no lock: one write(2) keeps each line whole.
void writeBare(const SinkFd& to, Priority priority, std::string_view message) {
  fmt::memory_buffer buf;
  if (to.journal()) appendJournalLines(buf, {}, priority, message);
  else appendLine(buf, message);
  writeAll(to.fd(), buf.data(), buf.size());
}

}  // namespace

void emit(Sink sink, Priority priority, std::string_view message) {
  switch (sink) {
    case Sink::Std: stdLog().write(priority, message); return;
    case Sink::Debug: dbgLog().write(priority, message); return;
    case Sink::BareOut: writeBare(bareOut(), priority, message); return;
    case Sink::BareErr: writeBare(bareErr(), priority, message); return;
  }
}

int setSinkFd(Sink sink, int fd) {
  switch (sink) {
    case Sink::Std: return stdLog().setFd(fd);
    case Sink::Debug: return dbgLog().setFd(fd);
    case Sink::BareOut: return bareOut().set(fd);
    case Sink::BareErr: return bareErr().set(fd);
  }
  return -1;
}

}  // namespace logdetail

void setStdLogOutput(int fd) {
  logdetail::setSinkFd(logdetail::Sink::Std, fd);
}

void setJournalStream(const char* journalStream) {
  using namespace logdetail;
  const std::string_view text = journalStream ? journalStream : "";
  unsigned long long dev = 0, ino = 0;
  const char* const last = text.data() + text.size();
  auto [afterDev, devErr] = std::from_chars(text.data(), last, dev);
  bool ok = devErr == std::errc() && afterDev != text.data() && afterDev != last && *afterDev == ':';
  if (ok) {
    auto [afterIno, inoErr] = std::from_chars(afterDev + 1, last, ino);
    ok = inoErr == std::errc() && afterIno == last && afterIno != afterDev + 1;
  }
  if (!ok) dev = ino = 0;
  journalDev.store(static_cast<dev_t>(dev), std::memory_order_relaxed);
  journalIno.store(static_cast<ino_t>(ino), std::memory_order_relaxed);
  stdLog().recheck();
  dbgLog().recheck();
  bareOut().recheck();
  bareErr().recheck();
}

}  // namespace ostrel
