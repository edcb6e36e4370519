// Name resolution that never lets one slow lookup delay another. Each lookup
// runs the system's getaddrinfo on a thread of its own: a thread is started
// whenever none is idle, up to resolverThreadCap(), and the result is posted
// back to the awaiting coroutine's executor, which stays busy (work counted)
// meanwhile; no worker thread ever blocks on a lookup. Numeric hosts and the
// empty host skip the threads. The awaiting coroutine owns nothing the lookup
// thread touches, so closing the connection it serves in the meantime is
// harmless: it is resumed as usual and sees the result.
//
// Why threads and not c-ares: c-ares would cost less per waiting lookup, but
// it knows only DNS and the hosts file. It would drop every other source of
// nsswitch.conf (mDNS, systemd-resolved's module, LDAP, myhostname), the
// address order of gai.conf and glibc's re-reading of a changed resolv.conf.
//
// Memory: a waiting lookup costs a detached thread with a 128 KiB stack
// (reserved; about 20 KiB is resident, plus about 20 KiB in the kernel) and
// the socket getaddrinfo queries through. The cap, kMaxResolverThreads and at
// most a quarter of the descriptor limit, bounds that to about
// 4096 x 40 KiB = 160 MiB and 4096 descriptors under a flood of slow names.
// Lookups beyond the cap queue (about 100 bytes each, every one owned by a
// caller that holds a connection or a datagram task slot). An idle thread
// exits at once when kKeptResolverThreads are idle already, else after a
// minute without work.
//
// The context of an awaiting coroutine must outlive its lookup: the program
// stops its workers, waits for the lookups in flight (waitForLookups) and
// only then destroys their contexts; tests run them until done.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "ostrel/base/error.h"

namespace ostrel {

inline constexpr std::size_t kMaxResolverThreads = 4096;
inline constexpr std::size_t kMinResolverThreads = 32;   // floor of the descriptor-based cap
inline constexpr std::size_t kKeptResolverThreads = 32;  // idle threads kept for a while

// How many resolver threads may run now: a quarter of the soft descriptor
// limit, within [kMinResolverThreads, kMaxResolverThreads].
std::size_t resolverThreadCap();

// The addresses of a host in the system's order, without duplicates. A
// numeric host gives itself, the empty host gives 0.0.0.0 (the local system,
// as connecting to an empty host means). Errors read "lookup <host>: <reason>";
// a failure of the system (EAI_SYSTEM) keeps its errno as the code.
asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHost(std::string host);

// lookupHost, then every address with the port (decimal or a service name).
// The server resolves only datagram addresses (the manager's); the stream
// form is kept for the tests of the port rules, whose errors name "tcp".
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolveTcp(std::string host, std::string port);
asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>>> resolveUdp(std::string host, std::string port);

// Waits until no lookup is in flight (true), or until `limit` has passed with
// some still running (false). A lookup in flight holds its caller's context:
// a context must not be destroyed before this returned true.
bool waitForLookups(std::chrono::steady_clock::duration limit);

// For tests: replaces the blocking lookup the resolver threads run (an empty
// function restores getaddrinfo). Call only while no lookup is in flight.
using HostLookup = std::function<Result<std::vector<asio::ip::address>>(const std::string& host)>;
void setHostLookupForTesting(HostLookup lookup);

// For tests: replaces resolverThreadCap() by `cap` (0 restores it).
void setResolverThreadCapForTesting(std::size_t cap);

}  // namespace ostrel
