// A claim on a port number among the servers of one network namespace, held
// while a port's group of sockets is bound.
//
// A port's sockets all set SO_REUSEPORT, and with it the kernel lets every
// socket of the same user join them: two servers that open one port at the
// same moment would both pass a bind without the option (the probe that
// refuses a port taken) and then share the port, the kernel splitting the
// clients between them. The claim closes that gap: an opening takes the
// port's claim, probes, binds its whole group and only then lets it go, so a
// second opening of the port either finds the claim held or, after it, a
// group the probe is refused by.
//
// The claim is an abstract Unix socket ("\0ostrel-server/claim/tcp/8388"),
// which is scoped to the network namespace as the port is: servers in other
// namespaces never meet it, and containers that share one namespace see it
// whatever their file systems. The kernel drops it with its process. It takes
// one descriptor while held and none after. Only a holder of this user counts
// (asked with SO_PEERCRED): the kernel never lets another user's sockets join
// ours, and a name of another user must not keep a port closed (an
// unprivileged squatter blocking a server's port below 1024).
#pragma once

#include <cstdint>
#include <string_view>

#include "ostrel/base/error.h"

class PortClaim {
 public:
  // Takes the claim of `port` for `proto` ("tcp" or "udp"). Fails as a bind
  // of the port would, "bind: Address already in use" (EADDRINUSE kept), while a process of this
  // user holds it, and with the system's error when no descriptor or memory
  // is left (Error::isFdExhaustion). A claim held by another user, one that
  // cannot be verified, or none at all where Unix sockets are not allowed
  // (a sandbox) gives an empty claim (held() false): the probe alone decides.
  static ostrel::Result<PortClaim> take(std::string_view proto, std::uint16_t port);

  PortClaim() = default;
  PortClaim(PortClaim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PortClaim& operator=(PortClaim&& other) noexcept;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim() { release(); }

  bool held() const { return fd_ >= 0; }
  // Lets the claim go (the destructor does it too).
  void release();

 private:
  explicit PortClaim(int fd) : fd_(fd) {}
  int fd_ = -1;
};
