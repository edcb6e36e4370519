// The three kinds of output line.
//
//  - Standard log: "YYYY/MM/DD HH:MM:SS message\n", local time; standard error
//    until setStdLogOutput moves it (start-up moves it to standard output).
//  - Debug log: "[DEBUG] HH:MM:SS message\n" on standard output, written only
//    through a DebugLog switch that is on.
//  - Bare lines: no header, straight to standard output or standard error.
//
// Formats are fmt format strings. Every line gets exactly one trailing newline
// (none is added when the message already ends in one) and goes out in one
// write(2); each logger writes under its own mutex so its lines never mix.
// println puts exactly one space between operands and a newline at the end.
//
// Under the journal (a sink's descriptor is the stream systemd names in
// JOURNAL_STREAM, see setJournalStream) every line instead begins with its
// syslog priority, "<3>" for errors up to "<7>" for debug lines, and carries
// no time of its own: the journal stamps each line itself.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostrel {

// A line's syslog priority, shown only under the journal.
enum class Priority { Err = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

namespace logdetail {
enum class Sink { Std, Debug, BareOut, BareErr };
// Writes one message as one line of the given sink (header, newline rule, one write).
// Write failures are ignored: a log line is never worth stopping the relay for.
void emit(Sink sink, Priority priority, std::string_view message);

// Points a sink at another descriptor and returns the one it used before.
// Meant for tests that capture lines through a pipe; the caller keeps
// ownership of both descriptors. Safe while other threads log.
int setSinkFd(Sink sink, int fd);

template <class... Args>
std::string joinOperands(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, fmt::format_to(std::back_inserter(out), "{}", args)), ...);
  return out;
}
}  // namespace logdetail

// Redirects the standard log (file descriptor 1 or 2).
void setStdLogOutput(int fd);

// The journal's stream, as systemd passes it in JOURNAL_STREAM: "DEV:INODE",
// both decimal. From now on the lines of every sink whose descriptor is that
// stream carry a priority prefix and no time stamp. Null, empty or malformed:
// no sink is the journal's. Call before other threads log.
void setJournalStream(const char* journalStream);

// Standard log: printf/println at the informational priority, noticeln for
// ordinary events worth a look (notice), warnf/warnln for lines that warn,
// errorf/errorln for errors.
namespace log {
template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  logdetail::emit(logdetail::Sink::Std, Priority::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void println(const Args&... args) {
  logdetail::emit(logdetail::Sink::Std, Priority::Info, logdetail::joinOperands(args...));
}
template <class... Args>
void noticeln(const Args&... args) {
  logdetail::emit(logdetail::Sink::Std, Priority::Notice, logdetail::joinOperands(args...));
}
template <class... Args>
void warnf(fmt::format_string<Args...> f, Args&&... args) {
  logdetail::emit(logdetail::Sink::Std, Priority::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warnln(const Args&... args) {
  logdetail::emit(logdetail::Sink::Std, Priority::Warning, logdetail::joinOperands(args...));
}
template <class... Args>
void errorf(fmt::format_string<Args...> f, Args&&... args) {
  logdetail::emit(logdetail::Sink::Std, Priority::Err, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void errorln(const Args&... args) {
  logdetail::emit(logdetail::Sink::Std, Priority::Err, logdetail::joinOperands(args...));
}
}  // namespace log

// Bare lines on standard output (bare::out*, informational; bare::outErrorln,
// an error) or standard error (bare::err*, errors; bare::warnPrintln, a
// warning).
namespace bare {
template <class... Args>
void outPrintf(fmt::format_string<Args...> f, Args&&... args) {
  logdetail::emit(logdetail::Sink::BareOut, Priority::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void outPrintln(const Args&... args) {
  logdetail::emit(logdetail::Sink::BareOut, Priority::Info, logdetail::joinOperands(args...));
}
template <class... Args>
void outErrorln(const Args&... args) {
  logdetail::emit(logdetail::Sink::BareOut, Priority::Err, logdetail::joinOperands(args...));
}
template <class... Args>
void errPrintf(fmt::format_string<Args...> f, Args&&... args) {
  logdetail::emit(logdetail::Sink::BareErr, Priority::Err, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void errPrintln(const Args&... args) {
  logdetail::emit(logdetail::Sink::BareErr, Priority::Err, logdetail::joinOperands(args...));
}
template <class... Args>
void warnPrintln(const Args&... args) {
  logdetail::emit(logdetail::Sink::BareErr, Priority::Warning, logdetail::joinOperands(args...));
}
}  // namespace bare

// A debug switch. When off, an operation costs one test and formats nothing.
struct DebugLog {
  bool on = false;

  explicit operator bool() const { return on; }

  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) const {
    if (on)
      logdetail::emit(logdetail::Sink::Debug, Priority::Debug, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void println(const Args&... args) const {
    if (on) logdetail::emit(logdetail::Sink::Debug, Priority::Debug, logdetail::joinOperands(args...));
  }
};

}  // namespace ostrel
