// One manager as ostrel-ctl reaches it: a UDP socket connected to the
// manager's address. Connected, the kernel drops datagrams from any other
// sender and reports "connection refused" when nothing listens there.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/base/error.h"

class ManagerClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Resolves host:port ("[v6]:port" for an IPv6 address) and connects.
  static ostrel::Result<ManagerClient> connect(const std::string& address);

  ManagerClient(ManagerClient&& other) noexcept;
  ManagerClient& operator=(ManagerClient&& other) noexcept;
  ~ManagerClient();

  const std::string& address() const { return address_; }
  int fd() const { return fd_; }

  ostrel::Result<void> send(std::string_view datagram);
  // One datagram if one is ready, nothing if none is; never waits.
  ostrel::Result<std::optional<std::string>> receiveNow();

 private:
  ManagerClient(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_ = -1;
  std::string address_;
};

// Blocks SIGINT and SIGTERM and makes them set the flag that
// stopRequested reads; waitReadable then ends with Interrupted when one comes.
void blockStopSignals();
bool stopRequested();

// The most datagrams taken from one client in a row before the loop that
// takes them looks at its deadlines, the stop signals and the other clients
// again: a manager that never stops sending (report parts without a last
// one, a flood) must not keep the tool from ever ending its wait.
inline constexpr std::size_t kReceiveBurst = 16;
// The most datagrams dropped as left over from an earlier question: more
// than a socket's receive buffer holds, so that against a sender that never
// stops the dropping still ends.
inline constexpr std::size_t kStaleDatagrams = 1024;

// What the loop that takes datagrams (takeDatagrams) does after one.
enum class Take { More, Enough };

// The one loop that takes datagrams from a manager, for every command: the
// datagrams waiting on `client`, at most kReceiveBurst in a row, each handed
// to onDatagram (a std::string&, that it may move from) until it answers
// Take::Enough (what came after stays for a later wait). A failed receive is
// handed to onError (an ostrel::Error) and ends the taking. Never waits.
template <class OnDatagram, class OnError>
void takeDatagrams(ManagerClient& client, OnDatagram&& onDatagram, OnError&& onError) {
  for (std::size_t taken = 0; taken < kReceiveBurst; ++taken) {
    ostrel::Result<std::optional<std::string>> got = client.receiveNow();
    if (!got) {
      onError(got.error());
      return;
    }
    if (!*got) return;
    if (onDatagram(**got) == Take::Enough) return;
  }
}

enum class WaitEnd { TimedOut, Interrupted };

// Waits until at least one client has a datagram to read (their indexes), the
// deadline passes, or SIGINT or SIGTERM comes. Those two are meant to be
// blocked in the caller (see blockStopSignals) and are let in only while it waits.
// With `only`, just the clients it marks are waited for.
std::expected<std::vector<std::size_t>, WaitEnd> waitReadable(std::span<ManagerClient> clients,
                                                              ManagerClient::Clock::time_point deadline,
                                                              const std::vector<bool>* only = nullptr);
