// The datagram side of one port (option -u): the relay task that receives
// and decrypts client datagrams, the datagram task that sends each one on to
// its target, and the reply task of each client association that sends the
// targets' answers back.
//
// Threading: a port's socket and its relay task live on one worker. Every
// datagram task runs on the worker chosen by its client's address, the worker
// its association was (or will be) opened on, so a client's association, its
// reply task and every send on its socket share one context and need no lock.
// Replies go back through the port's socket on the port's worker
// (SecurePacketConn::writeSealed). Name resolution runs on the resolver pool.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/associations.h"
#include "ostrel/error.h"
#include "ostrel/leakybuf.h"
#include "ostrel/packet.h"
#include "ostrel/pipe.h"

class Server;

// Idle limit of an association: renewed by every send to a target and every
// reply received.
inline constexpr std::chrono::seconds kUdpTimeout{30};
// Datagram tasks in flight per port; past it a datagram is dropped.
inline constexpr int kMaxDatagramTasks = 4096;

// The datagram relay's shared tables (one of each for the whole server).
struct UdpTables {
  explicit UdpTables(std::size_t maxAssociations) : natlist(maxAssociations) {}
  ostrel::NatTable natlist;
  ostrel::RequestHeaderList reqList;
};

// What a port's relay task shares with its datagram and reply tasks.
struct UdpPort {
  std::string port;
  std::shared_ptr<ostrel::SecurePacketConn> conn;
  ostrel::TrafficHook addTraffic;
  std::atomic<int> inFlight{0};
  int maxInFlight = kMaxDatagramTasks;
};

// Opens the port's datagram socket on the next worker ("listening udp port
// %v", then "error listening udp port %v: %v" on failure), registers it
// (addUDP, with no socket when the open failed), makes its cipher ("Error
// generating cipher for udp port: %s %v" closes the socket) and starts the
// relay task. Returns the open's or the cipher's failure. Call from the port
// controller's thread, never from a worker.
ostrel::Result<void> runUDP(Server& server, const std::string& port, const std::string& password,
                            int maxInFlight = kMaxDatagramTasks);

// The relay task: receives until the socket is closed ("udp read error: %v"
// in the debug log for every failed receive; only the close ends it).
asio::awaitable<void> udpRelayLoop(Server& server, std::shared_ptr<UdpPort> port);

// The datagram task: the first n bytes of `receive` are one decrypted datagram
// from src. Owns `receive` (back to the pool on every exit).
asio::awaitable<void> handleUDPConnection(Server& server, std::shared_ptr<UdpPort> port,
                                          std::size_t n, ostrel::udp::endpoint src,
                                          ostrel::Buffer receive);

// The reply task's loop: relays what readClose receives to writeAddr through
// the port's socket, each reply behind the target's header, until readClose
// fails (idle for kUdpTimeout, closed) or the port's socket is closed.
asio::awaitable<void> pipeloop(Server& server, std::shared_ptr<UdpPort> write,
                               ostrel::udp::endpoint writeAddr, std::string writeAddrText,
                               std::shared_ptr<ostrel::Association> readClose);

// The header for a reply from an address text: type 1 and 7 bytes for an
// IPv4 (or IPv4-mapped) host, else type 4 and 19 bytes (16 zero address bytes
// for a host that is not an IP address, such as one with a zone); length 0
// when the text does not split into host and port.
struct AddrHeader {
  std::array<std::uint8_t, 20> bytes{};
  std::size_t len = 0;
};
AddrHeader parseHeaderFromAddr(std::string_view addr);

// The worker a client's datagrams and association run on.
std::size_t clientWorker(const ostrel::udp::endpoint& src, std::size_t workers);
