#include "ostrel-server/core/inherited_fds.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ostrel/base/log.h"
#include "ostrel/base/printable.h"

namespace {

bool parseInt(std::string_view text, auto& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool kindOf(std::string_view name, InheritedFds::Kind& kind) {
  if (name == "tcp") kind = InheritedFds::Kind::Tcp;
  else if (name == "udp") kind = InheritedFds::Kind::Udp;
  else if (name == "manager") kind = InheritedFds::Kind::Manager;
  else if (name == "metrics") kind = InheritedFds::Kind::Metrics;
  else return false;
  return true;
}

// Why fd is not what the list says, or empty when it is.
std::string mismatch(int fd, InheritedFds::Kind kind, std::uint16_t port) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return "not a socket";
  const bool stream = kind == InheritedFds::Kind::Tcp || kind == InheritedFds::Kind::Metrics;
  const int want = stream ? SOCK_STREAM : SOCK_DGRAM;
  if (type != want) return "a socket of another type";
  sockaddr_storage at{};
  len = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) return "not bound";
  std::uint16_t bound = 0;
  if (at.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port);
  else if (at.ss_family == AF_INET) bound = ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
  else return "not an IP socket";
  if (bound != port) return fmt::format("bound to port {}", bound);
  if (stream) {
    int listening = 0;
    len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
      return "not listening";
  }
  return {};
}

}  // namespace

const char* InheritedFds::kindName(Kind kind) {
  switch (kind) {
    case Kind::Tcp: return "tcp";
    case Kind::Udp: return "udp";
    case Kind::Manager: return "manager";
    case Kind::Metrics: return "metrics";
  }
  return "?";
}

InheritedFds InheritedFds::fromEnvironment() {
  InheritedFds out;
  const char* value = std::getenv(kEnvName);
  if (value == nullptr) return out;
  const std::string list = value;
  ::unsetenv(kEnvName);  // NOLINT(concurrency-mt-unsafe): start-up, before any other thread
  out.any_ = true;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t eq = item.find('='), colon = item.find(':');
    int fd = -1;
    Kind kind{};
    std::uint16_t port = 0;
    if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq ||
        !parseInt(item.substr(0, eq), fd) || fd < 3 || !kindOf(item.substr(eq + 1, colon - eq - 1), kind) ||
        !parseInt(item.substr(colon + 1), port)) {
      ostrel::log::errorf("upgrade: ignoring malformed inherited socket entry {}\n",
                          ostrel::printable(std::string(item)));
      continue;
    }
    if (::fcntl(fd, F_GETFD) < 0) {
      ostrel::log::errorf("upgrade: inherited socket {} ({} port {}) is not open\n", fd, kindName(kind),
                          port);
      continue;
    }
    if (const std::string why = mismatch(fd, kind, port); !why.empty()) {
      ostrel::log::errorf("upgrade: inherited socket {} is not the {} socket of port {}: {}; closed\n", fd,
                          kindName(kind), port, why);
      ::close(fd);
      continue;
    }
    // Ours now: not handed on to whatever we start later, unless we say so.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    out.fds_[{kind, port}].push_back(fd);
  }
  return out;
}

InheritedFds::InheritedFds(InheritedFds&& other) noexcept {
  std::lock_guard lock(other.mu_);
  fds_ = std::move(other.fds_);
  any_ = other.any_;
  other.fds_.clear();
}

InheritedFds& InheritedFds::operator=(InheritedFds&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  for (auto& [key, fds] : fds_)
    for (int fd : fds) ::close(fd);
  fds_ = std::move(other.fds_);
  any_ = other.any_;
  other.fds_.clear();
  return *this;
}

InheritedFds::~InheritedFds() {
  for (auto& [key, fds] : fds_)
    for (int fd : fds) ::close(fd);
}

std::vector<int> InheritedFds::take(Kind kind, std::uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = fds_.find({kind, port});
  if (it == fds_.end()) return {};
  std::vector<int> fds = std::move(it->second);
  fds_.erase(it);
  return fds;
}

bool InheritedFds::any() const {
  std::lock_guard lock(mu_);
  return any_;
}

std::size_t InheritedFds::closeUntaken() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [key, fds] : fds_) {
    ostrel::log::printf(
        "upgrade: {} port {} is not in the configuration any more; its {} inherited socket{} closed\n",
        kindName(key.first), key.second, fds.size(), fds.size() == 1 ? "" : "s");
    for (int fd : fds) ::close(fd);
    n += fds.size();
  }
  fds_.clear();
  return n;
}

std::string InheritedFds::format(const std::vector<std::pair<int, std::pair<Kind, std::uint16_t>>>& fds) {
  std::string out;
  for (const auto& [fd, what] : fds) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}={}:{}", fd, kindName(what.first), what.second);
  }
  return out;
}
