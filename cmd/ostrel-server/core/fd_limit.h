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

// The descriptors that the ports' listening and datagram sockets should stay
// within: a quarter of the soft limit in force (the rest is for the
// connections, their targets and the datagram associations).
std::size_t portSocketBudget();

// How many sockets each side of a port opens (each on a worker of its own):
// one per worker while the ports' sockets fit in `budget`, fewer beyond, one
// at the least. inUse: the sockets the other open ports hold; sides: 1, or 2
// when each port also has a datagram side; alsoComing: the ports still to be
// opened after this one (start-up knows them, so its ports share the budget
// alike; a port added later takes what is left).
std::size_t portGroupSize(std::size_t budget, std::size_t inUse, std::size_t sides, std::size_t alsoComing,
                          std::size_t workers);
