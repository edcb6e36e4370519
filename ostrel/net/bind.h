// Opening and binding a socket: the one place where the server's sockets
// (stream listeners, datagram port sockets, associations, the manager) choose
// their address family and socket options.
#pragma once

#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include <sys/socket.h>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/socket_base.hpp>

#include "ostrel/base/error.h"
#include "ostrel/net/close.h"

namespace ostrel {

// Options set on the socket before it binds.
struct BindOptions {
  bool reuseAddress = false;  // SO_REUSEADDR: a listener binds while old connections linger
  bool reusePort = false;     // SO_REUSEPORT: sockets that all set it share the address
};

namespace detail {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// The failures that mean the kernel has no IPv6 (disabled or not built in).
inline bool isNoIPv6(std::error_code ec) {
  return ec == std::errc::address_family_not_supported || ec == std::errc::address_not_available ||
         ec == std::errc::protocol_not_supported;
}

// One open-options-bind attempt; the step that failed and why. The socket is
// closed again on failure.
template <class Socket>
std::pair<std::string_view, std::error_code> openAndBind(Socket& s, const typename Socket::endpoint_type& at,
                                                         BindOptions options) {
  std::error_code ec;
  s.open(at.protocol(), ec);
  if (ec) return {"socket", ec};
  if (at.address().is_v6() && at.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec && options.reuseAddress) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && options.reusePort) s.set_option(ReusePort(true), ec);
  if (!ec) s.bind(at, ec);
  if (ec) closeQuietly(s);  // the failure to report is the step's
  return {"bind", ec};
}

}  // namespace detail

// Opens `s` (a closed socket or acceptor of either protocol) and binds it to
// `local` with the options. The unspecified IPv6 address ([::]) takes both
// families (not v6-only) and, on a kernel without IPv6, falls back to 0.0.0.0
// at the same port. Returns the address bound to as asked (port 0 stays 0).
// On failure `s` is closed and the error reads "socket: <reason>" or "bind:
// <reason>", with the system code kept (Error::isFdExhaustion works on it).
// Runs on the socket's context, or before the socket is used at all.
template <class Socket>
Result<typename Socket::endpoint_type> bindSocket(Socket& s, typename Socket::endpoint_type local,
                                                  BindOptions options = {}) {
  auto [step, ec] = detail::openAndBind(s, local, options);
  if (ec && detail::isNoIPv6(ec) && local.address().is_v6() && local.address().is_unspecified()) {
    local = typename Socket::endpoint_type(asio::ip::address_v4::any(), local.port());
    std::tie(step, ec) = detail::openAndBind(s, local, options);
  }
  if (ec) return std::unexpected(Error::system(step, ec));
  return local;
}

}  // namespace ostrel
