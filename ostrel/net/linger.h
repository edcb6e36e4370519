// The lingering close of a relayed socket. Closing a socket whose peer is
// still sending makes the kernel answer the peer's next bytes (or the unread
// ones) with a reset, and a reset throws away what the peer had not read yet:
// the tail of what we sent it last. So the relay closes as servers do: it
// shuts down its write side (the peer gets everything, then the end of
// stream), reads and discards the peer's input for a short while, and closes
// once the peer has ended its side too.
#pragma once

#include <chrono>

#include <asio/ip/tcp.hpp>

namespace ostrel {

// Whether a close of s now could cost its peer bytes: some of what was
// written to s is not acknowledged yet (a reset would drop it), or input is
// waiting unread (the close itself would reset). When neither holds, a plain
// close sends the same end of stream as the shutdown would, and the peer has
// every byte already. A socket that cannot tell counts as one that could.
bool closeCouldLoseBytes(asio::ip::tcp::socket& s);

// The longest a socket lingers: a peer that keeps sending past it gets the
// reset after all.
inline constexpr std::chrono::milliseconds kLingerTime{1000};

// Shuts down s's write side and closes s when its input ends (or fails), or
// after `limit`; what arrives meanwhile is discarded. Returns at once;
// the rest runs on s's executor, which must belong to an io_context. While it
// waits it holds the socket, a timer and no buffer (each burst of reads
// borrows a chunk of the thread's pool). s must have no pending operation.
void lingerClose(asio::ip::tcp::socket s, std::chrono::milliseconds limit = kLingerTime);

}  // namespace ostrel
