// The descriptor limit a server with thousands of clients needs.
#pragma once

#include <cstddef>
#include <string>

// Sets the soft RLIMIT_NOFILE to the hard limit; a failure is not fatal.
void raiseOpenFileLimit();
// The soft descriptor limit in force, as text ("unlimited" when it is).
std::string openFileLimitText();
// How many datagram associations may be open at once: half of the soft
// descriptor limit that is left after the process's own (standard streams,
// a few per worker for its event loop and the ports' datagram sockets), at
// least 1. A flood of datagrams from many sources then leaves the other half
// to the stream side.
std::size_t associationLimit(std::size_t workers);
