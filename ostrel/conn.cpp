#include "ostrel/conn.h"

#include <array>

namespace ostrel {

namespace {
// A one-off area for a call whose bytes do not fit the connection's buffer;
// it is written in full before it is read, so it is not zero-filled.
std::unique_ptr<std::uint8_t[]> oneOffArea(std::size_t n) {
  return std::make_unique_for_overwrite<std::uint8_t[]>(n);
}
}  // namespace

Conn::Conn(std::unique_ptr<StreamConn> conn, Cipher cipher)
    : conn_(std::move(conn)),
      tcp_(dynamic_cast<TcpStream*>(conn_.get())),
      cipher_(std::move(cipher)),
      readBuf_(leakyBuf.get()),
      writeBuf_(leakyBuf.get()) {}

Conn::~Conn() {
  // Shared ownership makes this the moment no read or write can still use
  // the buffers. Closed: they go back, each once. Never closed: released.
  if (closed_) {
    leakyBuf.put(std::move(readBuf_));
    leakyBuf.put(std::move(writeBuf_));
  }
}

// One read of the wrapped TcpStream into readBuf, decrypted into b by the
// completion before the caller resumes.
struct Conn::ReadInitiation {
  template <class Handler>
  struct Completion {
    Conn* self;
    std::span<std::uint8_t> b;
    Handler handler;

    using executor_type = asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
    void operator()(IoResult r) {
      std::move(handler)(self->decrypted(b, self->readBuf_.span().first(b.size()), std::move(r)));
    }
  };

  template <class Handler>
  void operator()(Handler&& handler, Conn* self, std::span<std::uint8_t> b) const {
    self->tcp_->asyncRead(self->readBuf_.span().first(b.size()),
                          Completion<std::decay_t<Handler>>{self, b, std::forward<Handler>(handler)});
  }
};

asio::awaitable<IoResult> Conn::read(std::span<std::uint8_t> b) {
  if (!cipher_.hasDec()) return readFirst(b);
  if (b.size() > readBuf_.size()) return readLarge(b);
  if (tcp_ != nullptr)
    return asio::async_initiate<const asio::use_awaitable_t<>, void(IoResult)>(
        ReadInitiation{}, asio::use_awaitable, this, b);
  return readInto(b, readBuf_.span().first(b.size()));
}

std::optional<IoResult> Conn::readNow(std::span<std::uint8_t> b) {
  if (tcp_ == nullptr || !cipher_.hasDec() || b.size() > readBuf_.size()) return std::nullopt;
  const std::span<std::uint8_t> area = readBuf_.span().first(b.size());
  std::optional<IoResult> r = tcp_->readNow(area);
  if (!r) return std::nullopt;
  return decrypted(b, area, std::move(*r));
}

asio::awaitable<IoResult> Conn::readFirst(std::span<std::uint8_t> b) {
  std::array<std::uint8_t, kMaxIvLen> ivBuf;
  const std::span<std::uint8_t> iv =
      std::span(ivBuf).first(static_cast<std::size_t>(cipher_.info().ivLen));
  Result<void> ready = co_await readFull(*conn_, iv);
  if (ready) ready = cipher_.initDecrypt(iv);
  if (!ready) co_return IoResult{0, std::move(ready.error())};
  co_return co_await read(b);
}

asio::awaitable<IoResult> Conn::readLarge(std::span<std::uint8_t> b) {
  const std::unique_ptr<std::uint8_t[]> own = oneOffArea(b.size());
  co_return co_await readInto(b, {own.get(), b.size()});
}

asio::awaitable<IoResult> Conn::readInto(std::span<std::uint8_t> b,
                                         std::span<std::uint8_t> area) {
  co_return decrypted(b, area, co_await conn_->read(area));
}

// The wrapped read's count and error as they came, its bytes decrypted into b
// (which offers its whole length as room: the Salsa20 adapter may use the tail).
IoResult Conn::decrypted(std::span<std::uint8_t> b, std::span<const std::uint8_t> area,
                         IoResult r) {
  if (r.n > 0) {
    if (Result<void> ok = cipher_.decrypt(b, area.first(r.n)); !ok)
      return IoResult{0, std::move(ok.error())};
  }
  return r;
}

asio::awaitable<IoResult> Conn::write(std::span<const std::uint8_t> b) {
  const std::size_t ivLen =
      cipher_.hasEnc() ? 0 : static_cast<std::size_t>(cipher_.info().ivLen);
  const std::size_t dataSize = ivLen + b.size();

  std::unique_ptr<std::uint8_t[]> own;
  std::span<std::uint8_t> room;  // the output area and any spare room behind it
  if (dataSize <= writeBuf_.size()) {
    room = writeBuf_.span();
  } else {
    own = oneOffArea(dataSize);
    room = {own.get(), dataSize};
  }

  if (ivLen > 0) {
    Result<void> ok = cipher_.initEncrypt(room.first(ivLen));  // the vector leads the area
    if (!ok) co_return IoResult{0, std::move(ok.error())};
  }
  if (Result<void> ok = cipher_.encrypt(room.subspan(ivLen), b); !ok)
    co_return IoResult{0, std::move(ok.error())};
  co_return co_await conn_->write(room.first(dataSize));
}

Result<void> Conn::close() {
  closed_ = true;
  return conn_->close();
}

void Conn::setReadDeadline(Clock::time_point t) { conn_->setReadDeadline(t); }
std::string Conn::localAddr() const { return conn_->localAddr(); }
std::string Conn::remoteAddr() const { return conn_->remoteAddr(); }

}  // namespace ostrel
