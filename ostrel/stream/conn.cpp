#include "ostrel/stream/conn.h"

#include <algorithm>
#include <optional>

#include "ostrel/base/buffers.h"
#include "ostrel/crypto/encrypt_batch.h"

namespace ostrel {

Conn::Conn(std::unique_ptr<StreamConn> conn, Cipher cipher)
    : conn_(std::move(conn)), tcp_(dynamic_cast<TcpStream*>(conn_.get())), cipher_(std::move(cipher)) {}

// One read of the wrapped TcpStream into b, decrypted in place by the
// completion before the caller resumes.
struct Conn::ReadInitiation {
  template <class Handler>
  struct Completion {
    Conn* self;
    std::span<std::uint8_t> b;
    Handler handler;

    using executor_type = asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
    void operator()(IoResult r) { std::move(handler)(self->decrypted(b, std::move(r))); }
  };

  template <class Handler>
  void operator()(Handler&& handler, Conn* self, std::span<std::uint8_t> b) const {
    self->tcp_->asyncRead(b, Completion<std::decay_t<Handler>>{self, b, std::forward<Handler>(handler)});
  }
};

asio::awaitable<IoResult> Conn::read(std::span<std::uint8_t> b) {
  checkThread();
  if (tcp_ != nullptr && readsAhead(b)) return readWhenReadable(b);
  if (!cipher_.hasDec()) return readFirst(b);  // a wrapped stream's vector
  if (tcp_ != nullptr)
    return asio::async_initiate<const asio::use_awaitable_t<>, void(IoResult)>(ReadInitiation{},
                                                                               asio::use_awaitable, this, b);
  return readWrapped(b);
}

asio::awaitable<IoResult> Conn::readWhenReadable(std::span<std::uint8_t> b) {
  for (;;) {
    if (std::optional<IoResult> r = readNow(b)) co_return std::move(*r);
    // Fails as a read would (deadline, close); the end of the stream or a
    // fault makes the socket readable, and readNow reports it.
    if (IoResult ready = co_await conn_->waitReadable(); ready.err) co_return ready;
  }
}

asio::awaitable<IoResult> Conn::waitReadable() {
  checkThread();
  if (hasAhead()) co_return IoResult{};
  co_return co_await conn_->waitReadable();
}

void Conn::waitReadableThen(WaitCallback then) {
  checkThread();
  if (!hasAhead()) return conn_->waitReadableThen(std::move(then));
  asio::post(tcp_->socket().get_executor(), [then = std::move(then)]() mutable { then(IoResult{}); });
}

IoResult Conn::takeAhead(std::span<std::uint8_t> b) {
  const std::size_t n = std::min<std::size_t>(b.size(), aheadEnd_ - aheadAt_);
  std::copy_n(ahead_.get() + aheadAt_, n, b.data());
  aheadAt_ = static_cast<std::uint16_t>(aheadAt_ + n);
  if (!hasAhead()) {
    ahead_.reset();
    aheadAt_ = aheadEnd_ = 0;
  }
  return IoResult{n, {}};
}

// Reads of up to kReadAhead bytes into the thread's scratch area until the
// vector is complete and some data came (or the socket would block or
// ended); the data is decrypted there, b gets what fits, and the rest goes
// to the store. A TcpStream read brings data or an error, never both, so no
// error is held back behind stored bytes.
std::optional<IoResult> Conn::readAheadNow(std::span<std::uint8_t> b) {
  thread_local std::array<std::uint8_t, kReadAhead> scratch;
  for (;;) {
    std::optional<IoResult> r = tcp_->readNow(scratch);
    if (!r) return std::nullopt;
    std::span<std::uint8_t> got = std::span(scratch).first(r->n);
    if (!cipher_.hasDec()) {
      Result<std::span<std::uint8_t>> rest = takeVector(got, r->err);
      if (!rest) return IoResult{0, std::move(rest.error())};
      if (!cipher_.hasDec()) continue;  // more of the vector to come
      got = *rest;
    }
    if (got.empty()) {
      if (r->err) return IoResult{0, std::move(r->err)};
      continue;  // the vector came alone
    }
    if (Result<void> ok = cipher_.decrypt(got, got); !ok) return IoResult{0, std::move(ok.error())};
    const std::size_t n = std::min(b.size(), got.size());
    std::copy_n(got.data(), n, b.data());
    if (const std::span<std::uint8_t> rest = got.subspan(n); !rest.empty()) {
      ahead_ = std::make_unique_for_overwrite<std::uint8_t[]>(rest.size());
      std::copy(rest.begin(), rest.end(), ahead_.get());
      aheadAt_ = 0;
      aheadEnd_ = static_cast<std::uint16_t>(rest.size());
    }
    return IoResult{n, {}};
  }
}

std::optional<IoResult> Conn::readNow(std::span<std::uint8_t> b) {
  checkThread();
  if (tcp_ == nullptr) return std::nullopt;
  if (hasAhead()) return takeAhead(b);
  if (readsAhead(b)) return readAheadNow(b);
  std::optional<IoResult> r = tcp_->readNow(b);
  if (!r) return std::nullopt;
  return decrypted(b, std::move(*r));
}

// The vector's bytes as far as they are missing, read by read (as
// readFull, trying readNow first); then the data.
asio::awaitable<IoResult> Conn::readFirst(std::span<std::uint8_t> b) {
  std::array<std::uint8_t, kMaxIvLen> part;
  while (!cipher_.hasDec()) {
    const std::span<std::uint8_t> missing = std::span(part).first(iv().size() - ivGot_);
    // Not a conditional expression around the co_await: GCC 12 frees its
    // temporaries twice.
    IoResult r;
    if (missing.empty()) r = IoResult{};
    else if (std::optional<IoResult> now = conn_->readNow(missing)) r = std::move(*now);
    else r = co_await conn_->read(missing);
    if (Result<std::span<std::uint8_t>> rest = takeVector(missing.first(r.n), r.err); !rest)
      co_return IoResult{0, std::move(rest.error())};
  }
  co_return co_await read(b);
}

Result<std::span<std::uint8_t>> Conn::takeVector(std::span<std::uint8_t> got, const Error& err) {
  const std::span<std::uint8_t> vector = iv();
  const std::size_t take = std::min(got.size(), vector.size() - ivGot_);
  std::copy_n(got.data(), take, vector.data() + ivGot_);
  ivGot_ += take;
  if (ivGot_ < vector.size()) {
    if (!err) return got.subspan(take);
    // An end after part of the vector is an early end.
    if (err.isEof() && ivGot_ > 0) return std::unexpected(Error::unexpectedEof());
    return std::unexpected(err);
  }
  if (Result<void> ok = startDecrypt(); !ok) return std::unexpected(std::move(ok.error()));
  return got.subspan(take);
}

Result<void> Conn::startDecrypt() {
  // Checked once: a refused stream keeps its vector and fails again.
  if (replayRefused_) return std::unexpected(kErrReplayedVector);
  if (replay_ && replay_->seen(iv())) {
    replayRefused_ = true;
    return std::unexpected(kErrReplayedVector);
  }
  return cipher_.initDecrypt(iv());
}

asio::awaitable<IoResult> Conn::readWrapped(std::span<std::uint8_t> b) {
  co_return decrypted(b, co_await conn_->read(b));
}

IoResult Conn::decrypted(std::span<std::uint8_t> b, IoResult r) {
  if (r.n > 0) {
    const std::span<std::uint8_t> data = b.first(r.n);
    if (Result<void> ok = cipher_.decrypt(data, data); !ok) return IoResult{0, std::move(ok.error())};
  }
  return r;
}

// Through a chunk borrowed for the call (a one-off area for more than a
// chunk holds): the vector, on the first write, and the ciphertext go out in
// one wrapped write.
asio::awaitable<IoResult> Conn::write(std::span<const std::uint8_t> b) {
  checkThread();
  const std::size_t head = cipher_.hasEnc() ? 0 : cipher_.info().ivBytes();
  const std::size_t dataSize = head + b.size();
  ChunkLease chunk;
  std::unique_ptr<std::uint8_t[]> own;
  std::span<std::uint8_t> room;
  if (dataSize <= kChunkSize) {
    Result<ChunkLease> taken = ChunkLease::take();
    if (!taken) co_return IoResult{0, std::move(taken.error())};
    chunk = std::move(*taken);
    room = chunk.span().first(dataSize);
  } else {
    own = std::make_unique_for_overwrite<std::uint8_t[]>(dataSize);
    room = {own.get(), dataSize};
  }
  if (head > 0) {
    if (Result<void> ok = cipher_.initEncrypt(room.first(head)); !ok)
      co_return IoResult{0, std::move(ok.error())};
    // Remembered, so that this stream reflected back at the server is refused.
    if (replay_) replay_->seenOrAdd(room.first(head));
  }
  if (Result<void> ok = cipher_.encrypt(room.subspan(head), b); !ok)
    co_return IoResult{0, std::move(ok.error())};
  co_return co_await conn_->write(room);
}

asio::awaitable<IoResult> Conn::writeInPlace(std::span<std::uint8_t> b) {
  checkThread();
  if (!cipher_.hasEnc()) return write(b);  // once per connection: the vector goes in front
  return writeEncrypted(b);
}

// The encryption may join other connections' of this thread in a batch
// (encrypt_batch.h), unless it is short: a short piece's chain is over in a
// few blocks, so batching it gains nothing, and it would wait for the flush,
// which runs behind whatever else is ready on the thread (a request's reply
// behind other streams' turns).
asio::awaitable<IoResult> Conn::writeEncrypted(std::span<std::uint8_t> b) {
  constexpr std::size_t kBatchedFrom = 2048;
  KeyStream& enc = *cipher_.encStream();
  Result<void> ok = b.size() >= kBatchedFrom && encrypt_batch::joins(enc)
                        ? co_await encrypt_batch::encrypt(enc, b)
                        : encrypt_batch::encryptNow(enc, b);
  if (!ok) co_return IoResult{0, std::move(ok.error())};
  co_return co_await conn_->write(b);
}

Result<void> Conn::close() {
  checkThread();
  ahead_.reset();  // reads after close fail, as the stream's do
  aheadAt_ = aheadEnd_ = 0;
  return conn_->close();
}

void Conn::setReadDeadline(Clock::time_point t) {
  checkThread();
  conn_->setReadDeadline(t);
}
void Conn::setWriteIdleLimit(std::chrono::nanoseconds idle) {
  conn_->setWriteIdleLimit(idle);
}
std::string Conn::localAddr() const {
  return conn_->localAddr();
}
std::string Conn::remoteAddr() const {
  return conn_->remoteAddr();
}

}  // namespace ostrel
