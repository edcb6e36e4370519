// A scripted StreamConn for tests: each read hands out the next scripted
// result (bytes and/or an error; bytes beyond the caller's length stay for the
// next read); when the script runs out, reads return
// `end`. Writes are recorded, or fail with `writeErr` when it is set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ostrel/net/tcp_stream.h"

namespace testing_loopback {

class FakeStream final : public ostrel::StreamConn {
 public:
  struct Step {
    std::vector<std::uint8_t> data;
    ostrel::Error err;
  };

  std::deque<Step> script;
  ostrel::Error end = ostrel::Error::eof();
  ostrel::Error writeErr;

  // What happened.
  std::vector<std::size_t> readAsks;  // b.size() of every read
  std::vector<std::uint8_t> written;
  std::vector<std::size_t> writeSizes;
  int closes = 0;
  int deadlineSets = 0;
  ostrel::Clock::time_point deadline = ostrel::Clock::time_point::max();

  asio::awaitable<ostrel::IoResult> read(std::span<std::uint8_t> b) override {
    readAsks.push_back(b.size());
    if (script.empty()) co_return ostrel::IoResult{0, end};
    Step& step = script.front();
    const std::size_t n = std::min(step.data.size(), b.size());
    std::copy_n(step.data.begin(), n, b.begin());
    if (n < step.data.size()) {  // the rest stays for the next read
      step.data.erase(step.data.begin(), step.data.begin() + static_cast<std::ptrdiff_t>(n));
      co_return ostrel::IoResult{n, {}};
    }
    ostrel::Error err = std::move(step.err);
    script.pop_front();
    co_return ostrel::IoResult{n, std::move(err)};
  }
  asio::awaitable<ostrel::IoResult> write(std::span<const std::uint8_t> b) override {
    writeSizes.push_back(b.size());
    if (writeErr) co_return ostrel::IoResult{0, writeErr};
    written.insert(written.end(), b.begin(), b.end());
    co_return ostrel::IoResult{b.size(), {}};
  }
  ostrel::Result<void> close() override {
    ++closes;
    return {};
  }
  void setReadDeadline(ostrel::Clock::time_point t) override {
    ++deadlineSets;
    deadline = t;
  }
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }
};

}  // namespace testing_loopback
