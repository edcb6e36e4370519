#include "ostrel-server/core/port_claim.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace {

std::error_code lastError() {
  return std::error_code(errno, std::system_category());
}

// The claim's abstract address: a NUL, then the name (no NUL at its end).
struct ClaimAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  ClaimAddress(std::string_view proto, std::uint16_t port) {
    addr.sun_family = AF_UNIX;
    const std::string name = fmt::format("ostrel-server/claim/{}/{}", proto, port);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // well within sun_path's 108 bytes
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A failure that any socket of the port would meet too (no descriptor or
// memory left), as opposed to a sandbox that allows no Unix sockets, where
// there is no claim to take and the probe alone decides.
bool isExhaustion(std::error_code ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::not_enough_memory || ec == std::errc::no_buffer_space;
}

enum class Holder { Ours, Other, Unknown };

// Who holds the claim: the user of the process listening on the name, asked
// by connecting to it. Unknown while nobody listens (the holder is between
// its bind and its listen, or has just let go) or its queue is full.
Holder holderOf(const ClaimAddress& at) {
  Fd probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (probe.fd < 0 || ::connect(probe.fd, at.get(), at.len) != 0) return Holder::Unknown;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(probe.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return Holder::Unknown;
  return peer.uid == ::geteuid() ? Holder::Ours : Holder::Other;
}

}  // namespace

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void PortClaim::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ostrel::Result<PortClaim> PortClaim::take(std::string_view proto, std::uint16_t port) {
  const ClaimAddress at(proto, port);
  // A holder of ours keeps the claim only for the moment of its bind; one
  // that cannot be told (see holderOf) is asked again a few times, some
  // 10 ms in all, before it is taken for none of ours.
  constexpr int kAttempts = 50;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      const std::error_code failed = lastError();
      if (isExhaustion(failed)) return std::unexpected(ostrel::Error::system("socket", failed));
      return PortClaim();
    }
    PortClaim claim(fd);
    if (::bind(fd, at.get(), at.len) == 0) {
      // Listening, so that another opening can ask who holds it.
      if (::listen(fd, 64) != 0) return std::unexpected(ostrel::Error::system("listen", lastError()));
      return claim;
    }
    const std::error_code failed = lastError();
    claim.release();
    if (failed != std::errc::address_in_use) {
      if (isExhaustion(failed)) return std::unexpected(ostrel::Error::system("bind", failed));
      return PortClaim();
    }
    switch (holderOf(at)) {
      case Holder::Ours: return std::unexpected(ostrel::Error::system("bind", failed));
      case Holder::Other: return PortClaim();
      case Holder::Unknown: break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return PortClaim();
}
