// The stream-side reader of the target header (header.h): the first
// decrypted bytes of every client connection name its target.
#pragma once

#include <asio/awaitable.hpp>

#include "ostrel/base/error.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/protocol/header.h"
#include "ostrel/stream/pipe.h"

namespace ostrel {

// Reads the target header from a freshly accepted client connection. Applies
// the read time-out once, at the start, so its deadline covers the client's
// vector and the whole header. Consumes exactly the header: bytes behind it
// stay in the connection for the relay. At most three full reads besides the
// vector. On error (read errors as readFull gives them, "addr type <n> not
// supported") the connection is neither closed nor touched further. Runs on
// conn's executor; conn and timeout must outlive the call.
asio::awaitable<Result<Target>> getRequest(StreamConn& conn, const IdleTimeout& timeout);

}  // namespace ostrel
