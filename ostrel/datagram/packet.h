// SecurePacketConn: the encrypted datagram socket. Every datagram on the wire
// is a fresh vector followed by its plaintext encrypted with a stream built
// from the port's key and that vector; nothing carries over between datagrams.
//
//   [ivLen bytes of vector][ciphertext, as long as the plaintext]
//
// Threading: the wrapped socket lives on one worker's context. readFrom runs
// there (the port's relay task); writeTo may run on any worker's coroutine
// (the reply tasks): it encrypts on the caller's thread and sends on the
// socket's own executor. Each operation works on its own Copy of the cipher,
// so the object has no mutable state and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "ostrel/base/error.h"
#include "ostrel/crypto/cipher.h"
#include "ostrel/net/addr.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/protocol/replay.h"

namespace ostrel {

// Bytes one encrypted datagram is received into (vector included).
inline constexpr std::size_t kMaxPacketSize = 4096;

// openPacket's error for a datagram shorter than its vector.
inline const Error kErrPacketTooSmall(
    "[udp]read error: cannot decrypt, received packet is smaller than ivLen", Errc::PacketTooSmall);

// One received datagram: plaintext length, sender, and the failure if any
// (a failed receive keeps its count and sender as the socket gave them).
struct PacketResult {
  std::size_t n = 0;
  udp::endpoint addr;
  Error err;
  // A datagram longer than the room it was received into: its whole length
  // (n is 0). It was not decrypted: a cut datagram is never relayed.
  std::size_t cut = 0;
  // Its vector's entry in the port's filter (0 without one), for
  // SecurePacketConn::remember once the datagram has shown it is genuine.
  ReplayFilter::Entry vector = 0;
};

// Decrypts the datagram in `packet` (vector first) and moves its plaintext to
// packet's first bytes; returns the plaintext length. kErrPacketTooSmall for a
// datagram shorter than the vector; an error of the stream when it cannot be
// built or run. `cipher` is only read (the work is done on a Copy).
Result<std::size_t> openPacket(const Cipher& cipher, std::span<std::uint8_t> packet);

// A fresh vector followed by head and body encrypted as one plaintext.
Result<std::vector<std::uint8_t>> sealPacket(const Cipher& cipher, std::span<const std::uint8_t> head,
                                             std::span<const std::uint8_t> body = {});

// sealPacket in two steps, so that the encryption of several datagrams can
// run in one batch (encrypt_batch.h): the datagram's bytes, a fresh vector
// followed by the plaintext still in the clear, and the stream made from that
// vector. Encrypting plain() in place with stream() once, in one call or
// several, gives sealPacket's bytes.
class SealingPacket {
 public:
  SealingPacket(std::vector<std::uint8_t> bytes, Cipher cipher)
      : bytes_(std::move(bytes)), cipher_(std::move(cipher)) {}
  std::span<std::uint8_t> plain() { return std::span(bytes_).subspan(cipher_.info().ivBytes()); }
  KeyStream* stream() const { return cipher_.encStream(); }
  // The datagram (once plain() is encrypted); leaves this object empty.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  Cipher cipher_;
};

// The first step: fails when the vector or the stream cannot be made.
Result<SealingPacket> startSeal(const Cipher& cipher, std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> body = {});

class SecurePacketConn {
 public:
  // Does not own the socket's life: its opener closes it. The socket is put
  // in non-blocking mode (receives and same-thread sends try at once first).
  SecurePacketConn(std::shared_ptr<udp::socket> c, Cipher cipher);

  // Receives one datagram into b (at least kMaxPacketSize bytes; a longer
  // datagram comes back as `cut`, undecrypted) and leaves its plaintext at
  // b's start. Run on
  // the socket's executor. A closed socket reads as Error::closed().
  asio::awaitable<PacketResult> readFrom(std::span<std::uint8_t> b);

  // Encrypts b with a fresh vector and sends vector and ciphertext as one
  // datagram to dst. From any worker's coroutine. n counts the vector; a
  // socket closed meanwhile gives Error::closed(). Nothing is sent when the
  // vector or the stream cannot be made (n 0 and that error).
  asio::awaitable<IoResult> writeTo(std::span<const std::uint8_t> b, udp::endpoint dst);
  // The same for a plaintext already sealed by sealPacket.
  asio::awaitable<IoResult> writeSealed(std::vector<std::uint8_t> packet, udp::endpoint dst);

  // Closes the socket on its own executor; safe from any thread, twice too.
  void close();
  std::string localAddr() const;  // as it was when the object was made

  const std::shared_ptr<udp::socket>& socket() const { return socket_; }
  const Cipher& cipher() const { return cipher_; }

  // The port key's filter of vectors seen (none: no check). A received
  // datagram whose vector it has seen reads as errReplayedVector (n 0, the
  // sender kept), nothing of it decrypted; every datagram sent remembers its
  // vector. A received one's is only looked up: the caller remembers it
  // once the datagram has shown it was made with the key. Set before the
  // first read and write.
  void setReplayFilter(std::shared_ptr<ReplayFilter> filter) { replay_ = std::move(filter); }

  // Remembers a received datagram's vector (its PacketResult::vector), once
  // its header has named a valid target: bytes sent without the key mostly
  // do not, and so neither push vectors out of the filter nor take its
  // memory. False when the vector was remembered meanwhile (a copy of the
  // datagram came first): then the datagram is a replay and is dropped.
  // From any thread; true without a filter.
  bool remember(ReplayFilter::Entry vector) const { return !replay_ || !replay_->seenOrAdd(vector); }

 private:
  std::shared_ptr<udp::socket> socket_;
  Cipher cipher_;
  udp::endpoint local_;
  std::shared_ptr<ReplayFilter> replay_;
};

// A "read"/"write" failure of a datagram socket: Error::closed() once the
// socket is closed, else the system cause.
Error packetError(std::string_view op, std::error_code ec);

}  // namespace ostrel
