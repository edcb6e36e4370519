#include "ostrel-server/ops/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ostrel/base/log.h"

using ostrel::logdetail::Sink;
using PortTable = std::map<std::string, std::string>;

namespace {

// Collects the bare standard-error lines written during its life.
class ErrCapture {
 public:
  ErrCapture() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    old_ = ostrel::logdetail::setSinkFd(Sink::BareErr, fds_[1]);
  }
  ~ErrCapture() {
    if (fds_[1] >= 0) take();
    ::close(fds_[0]);
  }
  std::string take() {
    ostrel::logdetail::setSinkFd(Sink::BareErr, old_);
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int old_ = -1;
};

Config single(std::int64_t port, std::string password) {
  Config c;
  c.serverPort = port;
  c.password = std::move(password);
  return c;
}

}  // namespace

TEST(EnoughOptions, NeedsPortAndPassword) {
  EXPECT_TRUE(enoughOptions(single(8388, "pw")));
  EXPECT_TRUE(enoughOptions(single(-1, "pw")));
  EXPECT_FALSE(enoughOptions(single(0, "pw")));
  EXPECT_FALSE(enoughOptions(single(8388, "")));
}

TEST(UnifyPortPassword, SinglePortBecomesTheTable) {
  struct Case {
    std::int64_t port;
    std::string key;
  };
  for (const Case& c : {Case{8388, "8388"}, Case{-5, "-5"}, Case{65536, "65536"}}) {
    ErrCapture err;
    Config cfg = single(c.port, "pw");
    EXPECT_TRUE(unifyPortPassword(cfg).has_value());
    EXPECT_EQ(cfg.portPassword, (PortTable{{c.key, "pw"}}));
    EXPECT_EQ(err.take(), "");
  }
}

TEST(UnifyPortPassword, IncompleteSinglePortFails) {
  for (Config cfg : {single(0, ""), single(8388, ""), single(0, "pw")}) {
    ErrCapture err;
    ostrel::Result<void> r = unifyPortPassword(cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "not enough options");
    EXPECT_TRUE(cfg.portPassword.empty());
    EXPECT_EQ(err.take(), "must specify both port and password\n");
  }
}

TEST(UnifyPortPassword, TableWinsWithAWarning) {
  for (Config cfg : {single(8388, "pw"), single(8388, ""), single(0, "pw")}) {
    cfg.portPassword = {{"08388", "a"}, {"9000", "b"}};
    ErrCapture err;
    EXPECT_TRUE(unifyPortPassword(cfg).has_value());
    EXPECT_EQ(cfg.portPassword, (PortTable{{"08388", "a"}, {"9000", "b"}}));
    EXPECT_EQ(err.take(), "given port_password, ignore server_port and password option\n");
  }
  Config quiet;
  quiet.portPassword = {{"1", "a"}};
  ErrCapture err;
  EXPECT_TRUE(unifyPortPassword(quiet).has_value());
  EXPECT_EQ(err.take(), "");
}
