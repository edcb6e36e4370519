// Closing a socket or an acceptor when the close has nothing to report.
//
// asio's close takes the descriptor out of the reactor and calls close(2),
// only while the object is open (closing a closed one succeeds at once). On
// Linux close(2) of a socket fails only with EBADF: a socket has no flush,
// and its release reports nothing. EBADF cannot happen here, as each object
// owns its descriptor alone (one taken over from elsewhere is released to
// it). And whatever close(2) returns, the descriptor is gone afterwards, so
// a failed close leaves nothing to retry or undo; the object's pending
// operations fail with operation_aborted either way. Its error is therefore
// dropped here, once, rather than at each caller.
#pragma once

#include <system_error>

namespace ostrel {

template <class Closable>
void closeQuietly(Closable& c) {
  std::error_code ignored;
  c.close(ignored);
}

}  // namespace ostrel
