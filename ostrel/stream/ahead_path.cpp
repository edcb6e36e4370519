#include "ostrel/stream/ahead_path.h"

#include <cstdlib>
#include <cstring>

#include "ostrel/crypto/encrypt_ahead.h"
#include "ostrel/crypto/encrypt_batch.h"
#include "ostrel/stream/conn.h"

namespace ostrel {

namespace {
// OSTREL_DECRYPT_AHEAD=0 keeps decryption on the worker while encryption
// may still go ahead (to compare the two in one run);
// OSTREL_ENCRYPT_AHEAD=0 keeps both off (encrypt_ahead::enabled).
bool decryptsAheadHere() {
  static const bool kOff = [] {
    const char* v = std::getenv("OSTREL_DECRYPT_AHEAD");
    return v != nullptr && std::strcmp(v, "0") == 0;
  }();
  return !kOff;
}
}  // namespace

AheadPath::AheadPath(Conn* conn, bool decrypts)
    : bits_(reinterpret_cast<std::uintptr_t>(conn) | (decrypts ? kDecrypts : 0)) {
  static_assert(alignof(Conn) > kDecrypts);
}

Conn* AheadPath::conn() const {
  return reinterpret_cast<Conn*>(bits_ & ~kDecrypts);
}

AheadPath AheadPath::of(StreamConn& src, StreamConn& dst) {
  if (!src.canWaitReadable() || !encrypt_ahead::enabled()) return {};
  if (auto* to = dynamic_cast<Conn*>(&dst); to != nullptr && to->cipher().info().encryptsAhead)
    return {to, false};
  // canWaitReadable: a Conn over a TcpStream, whose ciphertext can be read.
  if (auto* from = dynamic_cast<Conn*>(&src);
      from != nullptr && from->cipher().info().decryptsAhead && decryptsAheadHere())
    return {from, true};
  return {};
}

KeyStream* AheadPath::stream() const {
  Conn* const c = conn();
  if (c == nullptr) return nullptr;
  if (!decrypts()) return c->cipher().encStream();
  return c->readsCiphertext() ? c->cipher().decStream() : nullptr;
}

bool AheadPath::batches(KeyStream& stream) const {
  return !decrypts() && encrypt_batch::joins(stream);
}

std::optional<IoResult> AheadPath::readNow(StreamConn& src, std::span<std::uint8_t> b) const {
  if (decrypts()) return conn()->readCiphertextNow(b);
  return src.readNow(b);
}

asio::awaitable<IoResult> AheadPath::write(StreamConn& dst, std::span<std::uint8_t> b) const {
  if (decrypts()) return dst.writeInPlace(b);
  return conn()->writeCiphertext(b);
}

}  // namespace ostrel
