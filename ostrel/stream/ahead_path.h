// Which end of a pump hands its cipher work to the thread's helper
// (encrypt_ahead.h), and what differs between the two directions.
//
// Into a Conn whose method encrypts ahead (the target's bytes on their way
// to the client), a pump reads plaintext, the helper encrypts each chunk,
// and the pump writes the ciphertext as it is (Conn::writeCiphertext). Out
// of a Conn whose method decrypts ahead (the client's bytes on their way to
// the target), the pump reads the client's ciphertext as it came
// (Conn::readCiphertextNow), the helper decrypts each chunk, and the pump
// writes the plaintext (writeInPlace). The turns ahead themselves (relayAhead
// in pipe.cpp) are one and the same for both: the chunks in flight, the
// lane, and when they engage and stop.
//
// A path is one word in the pump's record, which every idle relayed
// connection keeps (two pumps each): the connection, the pump's own src or
// dst (which the pump holds), with the direction in the pointer's lowest
// bit, always clear in a Conn's address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "ostrel/crypto/key_stream.h"
#include "ostrel/net/tcp_stream.h"

namespace ostrel {

class Conn;

class AheadPath {
 public:
  AheadPath() = default;

  // The path of a pump from src to dst that waits for src's readability
  // (StreamConn::canWaitReadable): dst's encryption when dst is a Conn whose
  // method encrypts ahead (CipherInfo::encryptsAhead), else src's decryption
  // when src is a Conn whose method decrypts ahead (decryptsAhead); none when
  // neither, or when the calling thread has no helper
  // (encrypt_ahead::enabled).
  static AheadPath of(StreamConn& src, StreamConn& dst);

  explicit operator bool() const { return bits_ != 0; }
  bool decrypts() const { return (bits_ & kDecrypts) != 0; }

  // The key stream a turn ahead hands to the helper now; null while the
  // pump cannot go ahead: before the first write has set the encrypting
  // stream, and, decrypting, before the client's vector is in (the header
  // reader's read comes first) or while bytes it read ahead of the header
  // are kept, decrypted already, for the pump's next reads.
  KeyStream* stream() const;
  // Whether the stream joins other connections' in a batch of this thread
  // (encrypt_batch.h), which keeps it on the thread. Decryption never
  // batches.
  bool batches(KeyStream& stream) const;
  // A read of src (the pump's) that completes at once, bringing bytes for
  // the helper: src's plaintext, or src's ciphertext when decrypting;
  // nothing when it would block (decrypting: also when stream() is null).
  std::optional<IoResult> readNow(StreamConn& src, std::span<std::uint8_t> b) const;
  // Writes b, which the helper has coded, to dst (the pump's).
  asio::awaitable<IoResult> write(StreamConn& dst, std::span<std::uint8_t> b) const;

 private:
  static constexpr std::uintptr_t kDecrypts = 1;
  AheadPath(Conn* conn, bool decrypts);
  Conn* conn() const;  // the pump's dst (encrypting) or src (decrypting); null: none
  std::uintptr_t bits_ = 0;
};

}  // namespace ostrel
