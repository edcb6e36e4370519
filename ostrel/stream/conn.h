// Conn: the encrypted stream connection. Reading yields the client's
// decrypted bytes (the client's vector is read inside the first read);
// writing sends encrypted bytes (the server's vector goes out in the same
// wrapped write as the first ciphertext).
//
// A Conn holds no data buffer of its own while it waits, so an idle
// connection costs only its stream, its cipher state and the client's
// vector: reads land in the caller's buffer and are decrypted there in place;
// writeInPlace encrypts the caller's bytes in place; write (bytes the caller
// keeps) and the first write (the vector in front) borrow a chunk of the
// thread's pool for the call.
//
// Over a TcpStream a read shorter than kReadAhead (the header reader's: a
// type byte, then the rest), and any read before the client's vector is
// complete, reads up to kReadAhead bytes instead, so the client's vector,
// the header and the data sent with them come in one system call; what the caller did not ask for is kept,
// decrypted, for the next reads (the pump's first), and the store goes once they have taken it.
//
// Reads and writes may run at once on two coroutines of the connection's one
// executor; close() may run while a read is pending and makes it fail.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "ostrel/crypto/cipher.h"
#include "ostrel/net/tcp_stream.h"
#include "ostrel/protocol/replay.h"

namespace ostrel {

class Conn final : public StreamConn {
 public:
  static constexpr std::size_t kReadAhead = 2048;

  // `cipher` must be a fresh Copy with both streams unset. No input or output.
  Conn(std::unique_ptr<StreamConn> conn, Cipher cipher);

  asio::awaitable<IoResult> read(std::span<std::uint8_t> b) override;
  // Over a TcpStream; the client's vector is taken as far as it has come.
  std::optional<IoResult> readNow(std::span<std::uint8_t> b) override;
  bool canWaitReadable() const override { return tcp_ != nullptr; }
  // Both end at once while bytes read ahead are kept.
  asio::awaitable<IoResult> waitReadable() override;
  void waitReadableThen(WaitCallback then) override;
  // On the first write the count includes the vector.
  asio::awaitable<IoResult> write(std::span<const std::uint8_t> b) override;
  asio::awaitable<IoResult> writeInPlace(std::span<std::uint8_t> b) override;
  Result<void> close() override;
  void setReadDeadline(Clock::time_point t) override;
  void setWriteIdleLimit(std::chrono::nanoseconds idle) override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  Cipher& cipher() { return cipher_; }

  // Writes b as it is: bytes the caller encrypted with cipher().encStream()
  // (set by the first write), in the stream's order. For a pump that
  // encrypts ahead of its writes (encrypt_ahead.h).
  asio::awaitable<IoResult> writeCiphertext(std::span<const std::uint8_t> b) { return conn_->write(b); }

  // The mirror for a pump that decrypts ahead of its writes: whether the
  // next reads may take the client's bytes as they come (over a TcpStream,
  // the client's vector taken and checked, no bytes read ahead kept: those
  // are decrypted already and go first), and such a read. Its bytes are
  // ciphertext, for the caller to decrypt with cipher().decStream() in the
  // stream's order. Otherwise it reads nothing and says the stream would
  // block, so that the caller reads through readNow again after a wait.
  bool readsCiphertext() const { return tcp_ != nullptr && cipher_.hasDec() && !hasAhead(); }
  std::optional<IoResult> readCiphertextNow(std::span<std::uint8_t> b) {
    checkThread();
    if (!readsCiphertext()) return std::nullopt;
    return tcp_->readNow(b);
  }

  // The port key's filter of vectors seen (none: no check). The client's
  // vector is looked up as soon as it has come, before any of its bytes are
  // decrypted; a vector seen before fails that read with errReplayedVector
  // (replay.h; every later read the same, the stream staying undecrypted).
  // It is remembered only by rememberVector. The server's own vector is
  // remembered when it is made. Set before the first read and write.
  void setReplayFilter(std::shared_ptr<ReplayFilter> filter) { replay_ = std::move(filter); }

  // Remembers the client's vector, once the stream has shown it was made
  // with the key (its header named a valid target): bytes sent without the
  // key mostly do not, and so neither push vectors out of the filter nor
  // take its memory. False when the vector was remembered meanwhile (a copy
  // of this stream came first): the stream is a replay, to be refused as
  // one. True without a filter; call after the vector has come.
  bool rememberVector() { return !replay_ || !cipher_.hasDec() || !replay_->seenOrAdd(iv()); }

  // Whether any byte has come from the client (the first of its vector).
  bool receivedAny() const { return ivGot_ > 0; }

 private:
  // Over a TcpStream the steady-state read is a plain asio operation
  // (ReadInitiation) that decrypts in its completion, so a pending read
  // carries no coroutine frame of its own.
  struct ReadInitiation;
  asio::awaitable<IoResult> readFirst(std::span<std::uint8_t> b);  // a wrapped stream's vector, then data
  // Over a TcpStream: readNow, and a wait for input while it finds none.
  asio::awaitable<IoResult> readWhenReadable(std::span<std::uint8_t> b);
  // readNow's read of kReadAhead bytes (see readsAhead), and its store.
  std::optional<IoResult> readAheadNow(std::span<std::uint8_t> b);
  IoResult takeAhead(std::span<std::uint8_t> b);
  bool hasAhead() const { return aheadAt_ < aheadEnd_; }
  // Whether a read of b over the TcpStream goes through the read-ahead: a
  // short one, or any while the client's vector is not complete.
  bool readsAhead(std::span<const std::uint8_t> b) const {
    return hasAhead() || b.size() < kReadAhead || !cipher_.hasDec();
  }
  asio::awaitable<IoResult> readWrapped(std::span<std::uint8_t> b);  // other wrapped streams
  // Debug builds: that the caller runs on the TcpStream's context (affinity.h).
  void checkThread() {
    if (tcp_ != nullptr) OSTREL_ASSERT_ON_CONTEXT(tcp_->socket().get_executor(), "Conn");
  }
  asio::awaitable<IoResult> writeEncrypted(std::span<std::uint8_t> b);
  // The wrapped read's count and error as they came, its bytes decrypted in place.
  IoResult decrypted(std::span<std::uint8_t> b, IoResult r);
  // One read's part in taking the client's vector, for both ways of reading
  // it (readAheadNow, readFirst): the front of `got` fills what is missing of
  // the vector; once it is complete it is checked and decryption starts
  // (startDecrypt). `err` is that read's error. Returns the bytes after the
  // vector (none while it is incomplete); fails with the read's error when
  // the read ended before the vector was complete (an end after part of it
  // as "unexpected EOF"), or with startDecrypt's.
  Result<std::span<std::uint8_t>> takeVector(std::span<std::uint8_t> got, const Error& err);
  // Checks the client's complete vector, then sets the decrypting stream.
  Result<void> startDecrypt();
  std::span<std::uint8_t> iv() { return std::span(iv_).first(cipher_.info().ivBytes()); }

  std::unique_ptr<StreamConn> conn_;
  TcpStream* tcp_;  // conn_ when it is a plain TcpStream, else null
  Cipher cipher_;
  std::array<std::uint8_t, kMaxIvLen> iv_{};  // the client's vector as far as it has come
  std::size_t ivGot_ = 0;
  // Bytes read ahead and decrypted, [aheadAt_, aheadEnd_) not yet taken.
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::uint16_t aheadAt_ = 0, aheadEnd_ = 0;
  std::shared_ptr<ReplayFilter> replay_;
  bool replayRefused_ = false;
};

inline std::shared_ptr<Conn> newConn(std::unique_ptr<StreamConn> conn, Cipher cipher) {
  return std::make_shared<Conn>(std::move(conn), std::move(cipher));
}

}  // namespace ostrel
