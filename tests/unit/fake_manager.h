// A manager played by a test: a UDP socket on 127.0.0.1 served by a thread of
// its own, answering every datagram with what the test's function returns,
// and, while `flood` gives datagrams, sending them to the last sender.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

class FakeManager {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& got)>;
  using Flood = std::function<std::optional<std::string>()>;

  explicit FakeManager(Answer answer, Flood flood = {})
      : answer_(std::move(answer)), flood_(std::move(flood)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    // Without its socket the test would talk to port 0 and fail far from here.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      ADD_FAILURE() << "fake manager: no socket on 127.0.0.1: " << std::generic_category().message(errno);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeManager() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every datagram received so far, in order.
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void run() {
    sockaddr_in last{};
    bool haveLast = false;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      const bool flooding = flood_ && haveLast;
      if (::poll(&p, 1, flooding ? 0 : 20) > 0) {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        const std::string got(buf, static_cast<std::size_t>(n));
        {
          std::lock_guard lock(mu_);
          received_.push_back(got);
        }
        last = from;
        haveLast = true;
        for (const std::string& d : answer_(got))
          ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        continue;
      }
      if (!flooding) continue;
      if (std::optional<std::string> d = flood_())
        ::sendto(fd_, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&last), sizeof last);
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Answer answer_;
  Flood flood_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Output of a command captured in a temporary file.
class Captured {
 public:
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* file() { return f_; }
  std::string text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* f_;
};
