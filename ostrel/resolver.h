// Name resolution that never lets one slow lookup delay another: lookups run
// getaddrinfo on a small dedicated pool of threads (grown on demand up to
// kMaxResolverThreads, idle ones retire), and each result is posted back to the
// awaiting coroutine's executor, which stays busy (work counted) meanwhile.
// Numeric hosts and the empty host skip the pool. The awaiting coroutine owns
// nothing the lookup thread touches, so closing the connection it serves in
// the meantime is harmless: it is resumed as usual and sees the result.
//
// The context of an awaiting coroutine must outlive its lookup (the program
// never destroys its worker contexts; tests run them until done).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "ostrel/error.h"

namespace ostrel {

inline constexpr std::size_t kMaxResolverThreads = 32;

// The addresses of a host in the system's order, without duplicates. A
// numeric host gives itself, the empty host gives 0.0.0.0 (the local system,
// as connecting to an empty host means). Errors read "lookup <host>: <reason>";
// a failure of the system (EAI_SYSTEM) keeps its errno as the code.
asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHost(std::string host);

// lookupHost, then every address with the port (decimal or a service name).
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolveTcp(std::string host,
                                                                       std::string port);
asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>>> resolveUdp(std::string host,
                                                                       std::string port);

// For tests: replaces the blocking lookup the resolver threads run (an empty
// function restores getaddrinfo). Call only while no lookup is in flight.
using HostLookup = std::function<Result<std::vector<asio::ip::address>>(const std::string& host)>;
void setHostLookupForTesting(HostLookup lookup);

}  // namespace ostrel
