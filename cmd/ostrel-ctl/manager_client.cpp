/*
 * Talks to managers over connected, non-blocking datagram sockets, one per ManagerClient, and
 * waits on them and on the stop signals together. A caller sends, waits in waitReadable, then
 * takes datagrams with receiveNow from the clients whose indexes came back. Each client owns its
 * descriptor, with -1 for none. blockStopSignals belongs before the first wait: it installs the
 * handler and blocks both signals, waitReadable lets them in only while it sleeps, and
 * stopRequested reads what the handler left.
 */
#include "ostrel-ctl/manager_client.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <utility>

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ostrel/net/addr.h"

namespace {

// std::strerror's text, without its buffer that another thread's call may
// write over meanwhile.
std::string errnoText(int err) {
  return std::generic_category().message(err);
}

}  // namespace

ostrel::Result<ManagerClient> ManagerClient::connect(const std::string& address) {
  const ostrel::Result<ostrel::HostPort> parts = ostrel::splitHostPort(address);
  if (!parts || parts->port.empty())
    return std::unexpected(ostrel::Error(fmt::format("{:?} is not host:port", address)));
  const std::string& host = parts->host;
  const std::string& port = parts->port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE resolves to the loopback address, so
  // :PORT means this machine.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0)
    return std::unexpected(ostrel::Error(fmt::format("cannot resolve {}: {}", address, ::gai_strerror(rc))));
  // IPv4 addresses first, as the server picks one for a name: a datagram
  // socket "connects" to any address, so the first one tried is the one used.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = found; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) order.push_back(ai);
  for (addrinfo* ai = found; ai; ai = ai->ai_next)
    if (ai->ai_family != AF_INET) order.push_back(ai);
  std::string lastError = "no address";
  for (addrinfo* ai : order) {
    // Non-blocking, because receiveNow relies on recv coming back at once when nothing is waiting.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastError = errnoText(errno);
      continue;
    }
    // Connecting a datagram socket sends nothing, so success does not show that a server listens.
    // A refusal turns up only in a later send or recv.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return ManagerClient(fd, address);
    }
    // Taken before close, which may change errno.
    lastError = errnoText(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return std::unexpected(ostrel::Error(fmt::format("cannot reach {}: {}", address, lastError)));
}

// The -1 left in other keeps its destructor from closing the descriptor that now belongs here.
ManagerClient::ManagerClient(ManagerClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

ManagerClient& ManagerClient::operator=(ManagerClient&& other) noexcept {
  // Without this test a self-move would close the descriptor and go on holding its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

ManagerClient::~ManagerClient() {
  if (fd_ >= 0) ::close(fd_);
}

ostrel::Result<void> ManagerClient::send(std::string_view datagram) {
  for (;;) {
    const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
    // A datagram goes out whole or not at all, so there is no partial send to continue.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED)
      return std::unexpected(
          ostrel::Error(fmt::format("nothing listens at {} (connection refused)", address_)));
    return std::unexpected(ostrel::Error(fmt::format("sending to {}: {}", address_, errnoText(errno))));
  }
}

ostrel::Result<std::optional<std::string>> ManagerClient::receiveNow() {
  // Larger than the 16-bit UDP length field allows, so recv cuts no datagram short.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An empty datagram gives an empty string, not an end of stream; nullopt is kept for nothing
    // waiting.
    if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno == ECONNREFUSED)
      return std::unexpected(
          ostrel::Error(fmt::format("nothing listens at {} (connection refused)", address_)));
    return std::unexpected(ostrel::Error(fmt::format("receiving from {}: {}", address_, errnoText(errno))));
  }
}

std::expected<std::vector<std::size_t>, WaitEnd> waitReadable(std::span<ManagerClient> clients,
                                                              ManagerClient::Clock::time_point deadline,
                                                              const std::vector<bool>* only) {
  std::vector<pollfd> fds;
  fds.reserve(clients.size());
  // Clients left out still get an entry, so that an index in fds is also the index in clients.
  // When only is given, it needs an entry for every client.
  for (std::size_t i = 0; i < clients.size(); ++i)  // a negative fd is skipped by poll
    fds.push_back({only && !(*only)[i] ? -1 : clients[i].fd(), POLLIN, 0});
  for (;;) {
    // Rounded up, since 0.3 ms cut down to 0 would end the wait early. A deadline already passed
    // ends it without a look at the sockets.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ManagerClient::Clock::now());
    if (left.count() <= 0) return std::unexpected(WaitEnd::TimedOut);
    // The interrupt and termination signals are blocked outside the wait and
    // taken only inside it, so one that comes just before cannot be missed.
    sigset_t during;
    // Starts from the thread's current mask, so other blocked signals stay blocked during the
    // wait.
    pthread_sigmask(SIG_SETMASK, nullptr, &during);
    sigdelset(&during, SIGINT);
    sigdelset(&during, SIGTERM);
    // One sleep is capped at 2^30 ms, about 12 days; if more is left, the loop sleeps again. 2500
    // ms becomes 2 s and 500000000 ns.
    const auto capped = std::min<long long>(left.count(), 1LL << 30);
    const timespec wait{static_cast<time_t>(capped / 1000), static_cast<long>(capped % 1000) * 1000000L};
    const int rc = ::ppoll(fds.data(), fds.size(), &wait, &during);
    if (rc < 0) {
      if (errno == EINTR) return std::unexpected(WaitEnd::Interrupted);
      return std::unexpected(WaitEnd::TimedOut);
    }
    if (rc == 0) continue;  // the deadline check above ends the wait
    std::vector<std::size_t> ready;
    // Error events count as ready too, so that receiveNow gets to report a refused connection.
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) ready.push_back(i);
    return ready;
  }
}

namespace {
volatile std::sig_atomic_t stopSignalled = 0;  // a signal handler can only reach a global
extern "C" void onStopSignal(int) {
  stopSignalled = 1;
}
}  // namespace

// The handler matters although it only sets a flag: the default action would end the process
// inside ppoll, whereas with a handler ppoll returns EINTR and the caller can still clean up.
// Threads started after this call inherit the blocked mask, which leaves the signals to the thread
// that waits.
void blockStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Once the signals are blocked, one shows here only after a wait has let it in; a pending signal
// does not. The flag is never cleared.
bool stopRequested() {
  return stopSignalled != 0;
}
