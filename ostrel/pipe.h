// The relay pump.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ostrel/net.h"

namespace ostrel {

// Traffic hook: called with the byte count of every read (0 included). May be empty.
using TrafficHook = std::function<void(std::int64_t)>;

// Sets c's read deadline to now + readTimeout when readTimeout is not 0;
// otherwise leaves whatever deadline c has.
void setReadTimeout(StreamConn& c);

// Copies src into dst in chunks of at most kLeakyBufSize bytes until a read or
// a write fails; renews src's deadline before every read and calls the hook
// after every read. On every exit gives its buffer back and closes dst; never
// closes src. A failed write writes the debug line "write: <error>".
// Runs on the executor that owns both connections.
asio::awaitable<void> pipeThenClose(std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst, TrafficHook addTraffic);

}  // namespace ostrel
