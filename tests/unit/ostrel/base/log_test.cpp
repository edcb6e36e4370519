/*
 * Points a log sink at a pipe, writes through the public functions and compares the bytes that
 * arrive. A sink normally writes a time header or a bare line; once setJournalStream names the
 * stream behind its descriptor, lines start with a priority instead. Sink descriptors and the
 * journal stream are state shared by the whole process, so each test puts them back. A pipe's
 * write end has to be closed before its reader can see the end of the output.
 */
#include "ostrel/base/log.h"

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ostrel/base/error.h"

using ostrel::logdetail::Sink;

namespace {

// Points one sink at a pipe for the life of the object and collects what
// arrives. Lines are short, so they fit the pipe without a reader thread
// unless a test starts one.
class Capture {
 public:
  explicit Capture(Sink sink) : sink_(sink) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // setSinkFd returns the descriptor it replaces, kept so that take() and the destructor can put
    // it back.
    old_ = ostrel::logdetail::setSinkFd(sink_, fds_[1]);
  }
  ~Capture() {
    // The sink is restored before the pipe closes, so no later line goes to a closed descriptor.
    // After take() this sets the same descriptor once more, and the write end is skipped because
    // it is already -1.
    ostrel::logdetail::setSinkFd(sink_, old_);
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // The pipe as JOURNAL_STREAM would name it: "DEV:INODE".
  std::string streamId() const {
    // Reads the write end, so it has to be called before take() closes it.
    struct stat st {};
    EXPECT_EQ(::fstat(fds_[1], &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  // Everything written so far (closes the write end: call once).
  std::string take() {
    // read() returns 0 only when no write end is open, so the loop below would block if the sink's
    // end were not closed first.
    ostrel::logdetail::setSinkFd(sink_, old_);
    ::close(fds_[1]);
    // Keeps the destructor from closing this number again, when it may already belong to another
    // file.
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  Sink sink_;
  int fds_[2] = {-1, -1};
  int old_ = -1;
};

// Builds the header a line should have at time t, trailing space included: 20 characters with the
// date, as in "2024/01/02 03:04:05 ", and 9 without.
std::string localHeader(std::time_t t, bool withDate) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, withDate ? "%Y/%m/%d %H:%M:%S " : "%H:%M:%S ", &tm);
  return buf;
}

// A value that counts how often it is formatted.
struct Counted {
  // Points at the test's own tally, so formatting a copy is counted as well.
  int* count;
};

}  // namespace

// The specialisation has to stand outside the unnamed namespace and before the first use of
// Counted as an argument. Format specs are parsed by the string_view formatter it derives from.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

TEST(StdLog, HeaderIsLocalDateAndTime) {
  Capture cap(Sink::Std);
  // The clock may tick while the line is written, so the time is taken on both sides and the
  // header may match either.
  std::time_t before = std::time(nullptr);
  ostrel::log::printf("server listening port {}", 8388);
  std::time_t after = std::time(nullptr);
  std::string line = cap.take();

  ASSERT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d server listening port 8388\n)")))
      << line;
  std::string header = line.substr(0, 20);
  EXPECT_TRUE(header == localHeader(before, true) || header == localHeader(after, true)) << header;
}

TEST(StdLog, NewlineAddedOnlyWhenMissing) {
  Capture cap(Sink::Std);
  ostrel::log::printf("one\n");
  ostrel::log::printf("two");
  // An empty message still makes a line, the blank one in the expected text.
  ostrel::log::printf("");
  ostrel::log::printf("three\n\n");  // only one newline is ever added, none removed
  std::string out = cap.take();
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string stripped = std::regex_replace(out, line, "");
  EXPECT_EQ(stripped, "one\ntwo\n\nthree\n\n");
}

TEST(StdLog, PrintlnPutsOneSpaceBetweenOperands) {
  Capture cap(Sink::Std);
  // The separator is added even after an operand that ends in a space, hence two spaces after "a".
  ostrel::log::println("a ", "b", 42, ostrel::Error("boom"));
  std::string out = cap.take();
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out.substr(20), "a  b 42 boom\n");
}

TEST(DebugLog, LayoutHasPrefixAndTimeWithoutDate) {
  Capture cap(Sink::Debug);
  ostrel::DebugLog on{true};
  std::time_t before = std::time(nullptr);
  on.printf("new client {}\n", "127.0.0.1:5000");
  std::time_t after = std::time(nullptr);
  on.println("x", "y");
  std::string out = cap.take();

  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex(R"(\[DEBUG\] (\d\d:\d\d:\d\d )new client 127\.0\.0\.1:5000\n)"
                                          R"(\[DEBUG\] \d\d:\d\d:\d\d x y\n)")))
      << out;
  // m[1] is the first line's time with its trailing space, the form localHeader() gives without
  // the date.
  EXPECT_TRUE(m[1] == localHeader(before, false) || m[1] == localHeader(after, false)) << m[1];
}

TEST(DebugLog, OffWritesAndFormatsNothing) {
  Capture cap(Sink::Debug);
  int formatted = 0;
  ostrel::DebugLog off;
  off.printf("{}", Counted{&formatted});
  off.println(Counted{&formatted});
  EXPECT_EQ(formatted, 0);

  // Shows that the counter does move when the log is on; without this the 0 above would prove
  // nothing.
  ostrel::DebugLog{true}.println(Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_TRUE(std::regex_match(cap.take(), std::regex(R"(\[DEBUG\] \d\d:\d\d:\d\d counted\n)")));
}

TEST(BareLines, HaveNoHeader) {
  {
    Capture cap(Sink::BareErr);
    // As in println above, the operand's own space and the separator both stay, giving two after
    // the colon.
    ostrel::bare::errPrintln("Can't resolve address: ", "no such host");
    ostrel::bare::errPrintf("error reading {}: {}\n", "x.json", "bad");
    EXPECT_EQ(cap.take(), "Can't resolve address:  no such host\nerror reading x.json: bad\n");
  }
  {
    Capture cap(Sink::BareOut);
    ostrel::bare::outPrintf("[udp] {}", "line");
    EXPECT_EQ(cap.take(), "[udp] line\n");
  }
}

TEST(StdLog, LinesOfManyThreadsNeverMix) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int old = ostrel::logdetail::setSinkFd(Sink::Std, fds[1]);
  std::string out;
  // The output is 4000 lines of 223 bytes, 892,000 in all, more than a pipe holds by default, so
  // without a reader the writers would block.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });

  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) ostrel::log::printf("{} {}", t, payload);
    });
  for (auto& w : writers) w.join();
  // The order matters: the writers are joined, the sink leaves the pipe, and closing the write end
  // lets the reader see the end. Joining the reader any earlier would wait forever, and out may be
  // read only after that join.
  ostrel::logdetail::setSinkFd(Sink::Std, old);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::regex header(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::size_t count = 0, start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string l = out.substr(start, end - start);
    // The header takes 20 characters, the thread's digit and a space 2, the payload 200; the
    // newline is not part of l.
    ASSERT_EQ(l.size(), 20u + 2u + 200u) << l;
    ASSERT_TRUE(std::regex_match(l.substr(0, 20), header)) << l;
    // The thread number is a single digit because kThreads is below 10.
    int t = l[20] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    // The payload must be the letter of the thread that the line names, 200 times 'c' for t = 2,
    // so a piece of another thread's line would show.
    EXPECT_EQ(l.substr(21), " " + std::string(200, static_cast<char>('a' + t)));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

// Under the journal each line begins with its priority and has no time of
// its own; the debug prefix stays, and every line of a message that has
// several gets the priority.
TEST(JournalStream, LinesCarryPriorityAndNoTime) {
  // Sets the journal stream for one scope. It is declared after the Capture because the id comes
  // from that pipe, and so it is also undone first.
  struct Journal {
    explicit Journal(const std::string& id) { ostrel::setJournalStream(id.c_str()); }
    ~Journal() { ostrel::setJournalStream(nullptr); }
  };
  {
    Capture cap(Sink::Std);
    Journal j(cap.streamId());
    ostrel::log::printf("server listening port {}\n", 8388);
    ostrel::log::warnf("closing port {} to update password", 8388);
    ostrel::log::errorln("error connecting to:", "example.com:80", "refused");
    ostrel::log::printf("");
    // The numbers are syslog levels, lower being more urgent: 6 for printf, 4 for warnf, 3 for
    // errorln. The empty message leaves a priority with nothing after it.
    EXPECT_EQ(cap.take(),
              "<6>server listening port 8388\n<4>closing port 8388 to update password\n"
              "<3>error connecting to: example.com:80 refused\n<6>\n");
  }
  {
    Capture cap(Sink::Debug);
    Journal j(cap.streamId());
    ostrel::DebugLog{true}.printf("new client {}", "127.0.0.1:5000");
    EXPECT_EQ(cap.take(), "<7>[DEBUG] new client 127.0.0.1:5000\n");
  }
  {
    Capture cap(Sink::BareErr);
    Journal j(cap.streamId());
    ostrel::bare::errPrintln("must specify both port and password");
    ostrel::bare::warnPrintln("given port_password, ignore server_port and password option");
    // One call with two lines gives two priorities; the newline at the end starts no third line.
    ostrel::bare::errPrintf("Usage of x:\n  -c string\n");
    EXPECT_EQ(cap.take(),
              "<3>must specify both port and password\n"
              "<4>given port_password, ignore server_port and password option\n"
              "<3>Usage of x:\n<3>  -c string\n");
  }
  {
    Capture cap(Sink::BareOut);
    Journal j(cap.streamId());
    ostrel::bare::outPrintln("[udp]invalid domain name.");
    EXPECT_EQ(cap.take(), "<6>[udp]invalid domain name.\n");
  }
}

// A JOURNAL_STREAM that names another stream, or is malformed, changes no
// line: the lines keep their time and get no priority.
TEST(JournalStream, OtherOrMalformedStreamChangesNothing) {
  // "1:1" is well formed but names a stream other than the pipes; others lack a number or the
  // colon, or carry a sign, letters or trailing characters.
  for (const std::string id : {"1:1", "", "12", ":5", "5:", "a:b", "5:6x", "-1:2"}) {
    SCOPED_TRACE(id);
    Capture cap(Sink::Std);
    Capture bare(Sink::BareErr);
    ostrel::setJournalStream(id.c_str());
    ostrel::log::errorf("error parsing config file {}", "x.json");
    ostrel::bare::errPrintln("must specify both port and password");
    ostrel::setJournalStream(nullptr);
    EXPECT_TRUE(std::regex_match(
        cap.take(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error parsing config file x\.json\n)")));
    EXPECT_EQ(bare.take(), "must specify both port and password\n");
  }
  // The stream of another sink's descriptor: only that sink is the journal's.
  Capture stdCap(Sink::Std);
  Capture bare(Sink::BareErr);
  // Each Capture has its own pipe and thus its own inode, so the id matches one sink only. The
  // string is a temporary that ends with this statement, before any line is logged.
  ostrel::setJournalStream(bare.streamId().c_str());
  ostrel::log::printf("x");
  ostrel::bare::errPrintln("y");
  ostrel::setJournalStream(nullptr);
  EXPECT_TRUE(std::regex_match(stdCap.take(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d x\n)")));
  EXPECT_EQ(bare.take(), "<3>y\n");
}
