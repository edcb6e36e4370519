// The datagram side of one port (option -u): the relay tasks that receive
// and decrypt client datagrams (udp_relay.cpp, with the port's sockets), the
// datagram task that sends each one on to its target (udp_datagram.cpp), and
// the reply task of each client association that sends the targets' answers
// back (udp_replies.cpp).
//
// Threading: a port has a datagram socket on each of the workers the port
// controller chose (one per worker while descriptors allow), all bound to the
// port with SO_REUSEPORT, so the kernel spreads clients over those workers and
// keeps each client address on one socket. Each socket's relay task, the
// datagram tasks of what it receives, the associations it opens and their
// reply tasks all run on that socket's worker: a datagram and its replies
// never cross threads. (A client of a re-keyed port may find its
// association, made through the port's old socket, on another worker; that
// send is handed over there.) The first
// socket stands for the group in the registry; closing it closes the others.
// Name resolution runs on the resolver pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "ostrel-server/core/udp_tables.h"
#include "ostrel/base/error.h"
#include "ostrel/base/leakybuf.h"
#include "ostrel/datagram/associations.h"
#include "ostrel/datagram/packet.h"
#include "ostrel/stream/pipe.h"

class Server;
struct PortCounters;

// Idle limit of an association: renewed by every send to a target and every
// reply received.
inline constexpr std::chrono::seconds kUdpTimeout{30};

// What one socket's relay task shares with its datagram and reply tasks.
struct UdpPort {
  std::string port;
  std::shared_ptr<ostrel::SecurePacketConn> conn;
  ostrel::TrafficHook addTraffic;
  std::shared_ptr<PortCounters> counters;  // the port's metrics
  std::shared_ptr<UdpGroup> group;
  bool registered = false;  // the group's first socket, the registry's
};

// Opens the port's datagram sockets, one on each of `contexts` (at least
// one) ("listening udp port {}", then "error listening udp port {}: {}" when
// the first cannot be opened), registers the first (addUDP, with no socket
// when it failed), makes the cipher ("Error generating cipher for udp port:
// {} {}" closes the sockets) and starts a relay task per socket. The port is
// bound under its PortClaim, after a bind without SO_REUSEPORT has found it
// free, so no other program's socket can be in its group. Returns how many
// sockets opened, or the open's or the cipher's failure. Call from the port
// controller's thread, never from a worker.
ostrel::Result<std::size_t> runUDP(Server& server, const std::string& port, const std::string& password,
                                   const std::vector<asio::io_context*>& contexts);

// Closes every socket of the group that `registered` stands for and returns
// once the closes have run. From the controller's thread, never a worker.
void closeUdpGroup(Server& server, const std::shared_ptr<ostrel::udp::socket>& registered);

// A relay task: receives until its socket is closed ("udp read error: {}" in
// the debug log for every failed receive; only the close ends it). The
// registered socket's task closes the rest of the group when it ends.
asio::awaitable<void> udpRelayLoop(Server& server, std::shared_ptr<UdpPort> port);

// The datagram task: the first n bytes of `receive` are one decrypted datagram
// from src, whose vector's entry in the port's filter is `vector` (remembered
// once its header names a target). Owns `receive` (back to the pool on every exit).
asio::awaitable<void> handleUDPConnection(Server& server, std::shared_ptr<UdpPort> port, std::size_t n,
                                          ostrel::udp::endpoint src, ostrel::Buffer receive,
                                          ostrel::ReplayFilter::Entry vector);

// Starts the reply task of one association, on readClose's worker (call
// there): it relays what readClose receives to writeAddr through the port's
// socket, each reply behind the target's header, until readClose fails (idle
// for kUdpTimeout, closed) or the port's socket is closed; then it removes
// the association's own entry (never a newer association of the same
// client), closes readClose and writes "[udp]closed pipe {}<-{}". Between replies it
// holds no coroutine frame and no buffer.
void pipeLoop(Server& server, std::shared_ptr<UdpPort> write, ostrel::udp::endpoint writeAddr,
              std::string writeAddrText, std::shared_ptr<ostrel::Association> readClose);

// Closes every association that relayed nothing for `idle`, each on its own
// worker (where its reply task then ends it and drops its entry); returns how
// many were looked at. For a stop, whose ports' sockets are closed: no
// datagram can arrive and no reply can reach its client any more, so an
// association holds nothing worth waiting for once it is quiet.
std::size_t closeIdleAssociations(Server& server, std::chrono::milliseconds idle);
