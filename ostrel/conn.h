// Conn: the encrypted stream connection. Reading yields the client's
// decrypted bytes (the client's vector is read inside the first read);
// writing sends encrypted bytes (the server's vector goes out in the same
// wrapped write as the first ciphertext).
//
// Reads and writes may run at once on two coroutines of the connection's one
// executor; close() may run while a read is pending and makes it fail. Its two
// pool buffers go back to the pool exactly once, when the Conn is destroyed
// after a close (shared ownership: the last holder returns them), so no read
// or write ever touches a returned buffer.
#pragma once

#include <memory>

#include "ostrel/encrypt.h"
#include "ostrel/leakybuf.h"
#include "ostrel/net.h"

namespace ostrel {

class Conn final : public StreamConn {
 public:
  // Takes the read buffer, then the write buffer, from leakyBuf. `cipher`
  // must be a fresh Copy with both streams unset. No input or output.
  Conn(std::unique_ptr<StreamConn> conn, Cipher cipher);
  ~Conn() override;

  asio::awaitable<IoResult> read(std::span<std::uint8_t> b) override;
  // Only in the steady state (the client's vector read) over a TcpStream.
  std::optional<IoResult> readNow(std::span<std::uint8_t> b) override;
  // On the first write the count includes the vector.
  asio::awaitable<IoResult> write(std::span<const std::uint8_t> b) override;
  Result<void> close() override;
  void setReadDeadline(Clock::time_point t) override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  Cipher& cipher() { return cipher_; }

 private:
  // Reads and writes are split so that what an idle connection holds (a
  // pending steady-state read) carries no frame of its own: over a TcpStream
  // the steady-state read runs as a plain asio operation (ReadInitiation);
  // the coroutines below serve the first read (vector), chunks beyond the
  // buffers and other wrapped streams. Writes are never held by an idle
  // connection, so they are plain coroutines.
  struct ReadInitiation;
  asio::awaitable<IoResult> readFirst(std::span<std::uint8_t> b);  // vector, then data
  asio::awaitable<IoResult> readLarge(std::span<std::uint8_t> b);  // b beyond readBuf
  asio::awaitable<IoResult> readInto(std::span<std::uint8_t> b, std::span<std::uint8_t> area);
  IoResult decrypted(std::span<std::uint8_t> b, std::span<const std::uint8_t> area, IoResult r);

  std::unique_ptr<StreamConn> conn_;
  TcpStream* tcp_;  // conn_ when it is a plain TcpStream, else null
  Cipher cipher_;
  Buffer readBuf_;
  Buffer writeBuf_;
  bool closed_ = false;
};

inline std::shared_ptr<Conn> newConn(std::unique_ptr<StreamConn> conn, Cipher cipher) {
  return std::make_shared<Conn>(std::move(conn), std::move(cipher));
}

}  // namespace ostrel
