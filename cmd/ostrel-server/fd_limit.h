// The descriptor limit a server with thousands of clients needs.
#pragma once

#include <cstddef>

// Sets the soft RLIMIT_NOFILE to the hard limit; a failure is not fatal.
void raiseOpenFileLimit();
// How many datagram associations may be open at once: half the soft
// descriptor limit (at least 1), so that a flood of datagrams from many
// sources leaves the other half to the stream side.
std::size_t associationLimit();
