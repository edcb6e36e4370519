// The relay pump.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "ostrel/base/log.h"
#include "ostrel/net/tcp_stream.h"

namespace ostrel {

// Traffic hook: called with the byte count of every read (0 included). May be empty.
using TrafficHook = std::function<void(std::int64_t)>;

// The idle time-out of relayed streams ("timeout", -t); 0 means none. It
// bounds every read (the deadline renewed before it) and every write (the
// time a write may make no progress) of every pump; stored by start-up and
// reloads: one atomic value, owned by the caller and outliving every pump
// that reads it.
using IdleTimeout = std::atomic<std::chrono::nanoseconds>;

// Sets c's read deadline to now + timeout when timeout is not 0; otherwise
// leaves whatever deadline c has.
void setReadTimeout(StreamConn& c, const IdleTimeout& timeout);

// The same idle time-out for writes: c's next writes fail once they have
// made no progress for it (0: no limit). No clock is read here.
void setWriteTimeout(StreamConn& c, const IdleTimeout& timeout);

// Copies src into dst in chunks of at most kChunkSize bytes until a read or
// a write fails; renews src's deadline from timeout before every read, gives
// every write to dst the same time-out as its idle limit, and
// calls the hook after every read. Holds a chunk of the thread's pool only
// while data moves: between turns it waits for src to become readable with
// none. On every exit closes dst; never closes src. A failed write writes the
// line "write: <error>" to `debug` (the caller's switch, taken as it is now).
// Runs on the executor that owns both connections.
asio::awaitable<void> pipeThenClose(std::shared_ptr<StreamConn> src, std::shared_ptr<StreamConn> dst,
                                    const IdleTimeout& timeout, TrafficHook addTraffic, DebugLog debug);

// What a started pump runs when it has ended (after it closed dst); it is
// destroyed uncalled if the pump is destroyed unfinished (its context shut
// down).
using PumpEnd = std::move_only_function<void()>;

// The pump of pipeThenClose, started on ex (which owns both connections) and
// returning at once. While it waits for src's input it keeps no coroutine
// frame and no buffer, only the wait itself (a plain asio operation) and a
// small record of the pump: what an idle relayed connection must cost. Its
// turns run in a coroutine made for the turn.
void startPipe(const asio::any_io_executor& ex, std::shared_ptr<StreamConn> src,
               std::shared_ptr<StreamConn> dst, const IdleTimeout& timeout, TrafficHook addTraffic,
               DebugLog debug, PumpEnd ended = {});

}  // namespace ostrel
