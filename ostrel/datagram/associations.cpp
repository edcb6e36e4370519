#include "ostrel/datagram/associations.h"

#include <cstring>

#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "ostrel/base/affinity.h"
#include "ostrel/net/bind.h"
#include "ostrel/net/close.h"

namespace ostrel {

namespace {
// The deleter of an opened association: see Association::open.
struct DestroyOnItsContext {
  void operator()(Association* a) const {
    const Association::Socket::executor_type ex = a->socket().get_executor();
    if (affinity::onContext(ex, true)) {
      delete a;
      return;
    }
    // Run there, or destroyed unrun with the context's queue by the thread
    // that tears the stopped context down: either way the association goes.
    asio::post(ex, [owned = std::unique_ptr<Association>(a)] {});
  }
};
}  // namespace

Result<std::shared_ptr<Association>> Association::open(asio::io_context& ctx) {
  // [::] reaches targets of both families; on a kernel without IPv6 it
  // becomes 0.0.0.0, which reaches IPv4 targets only.
  Socket s(ctx.get_executor());
  if (Result<udp::endpoint> bound = bindSocket(s, udp::endpoint(asio::ip::address_v6::any(), 0)); !bound)
    return std::unexpected(Error::system("listen udp", bound.error().code()));
  std::error_code ec;
  s.non_blocking(true, ec);
  return std::shared_ptr<Association>(new Association(std::move(s)), DestroyOnItsContext{});
}

Association::Association(Socket s)
    : socket_(std::move(s)),
      watchdog_(std::make_shared<Watchdog<1>>(socket_.get_executor(), Watchdog<1>::Signals{&readCancel_})) {
  std::error_code ec;
  local_ = socket_.local_endpoint(ec);
  v6_ = local_.address().is_v6();
}

Association::~Association() {
  watchdog_->stop();
  std::error_code ignored;
  socket_.close(ignored);
}

void Association::setDeadline(Clock::time_point t) {
  Watchdog<1>::set(watchdog_, 0, t);
}

Clock::time_point Association::deadline() const {
  return watchdog_->deadline(0);
}

Result<void> Association::waitPrecheck() const {
  if (closed_) return std::unexpected(Error::closed());
  if (Clock::now() >= watchdog_->deadline(0)) return std::unexpected(Error::timeout());
  return {};
}

Result<void> Association::waitResult(std::error_code ec) const {
  if (!ec) return {};
  if (watchdog_->fired(0)) return std::unexpected(Error::timeout());
  if (closed_) return std::unexpected(Error::closed());
  return std::unexpected(Error::system("read", ec));
}

asio::awaitable<Result<void>> Association::waitReadable() {
  if (Result<void> early = waitPrecheck(); !early) co_return early;
  auto [ec] = co_await asyncWaitReadable(kAwaitTuple);
  co_return waitResult(ec);
}

std::size_t Association::receiveNow(std::span<std::uint8_t> b, udp::endpoint& from, std::error_code& ec) {
  return socket_.receive_from(asio::buffer(b.data(), b.size()), from, MSG_TRUNC, ec);
}

asio::awaitable<IoResult> Association::sendTo(std::span<const std::uint8_t> b, udp::endpoint dst) {
  if (closed_) co_return IoResult{0, Error::closed()};
  if (v6_ && dst.address().is_v4())
    dst = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, dst.address().to_v4()), dst.port());
  std::error_code ec;
  std::size_t n = socket_.send_to(asio::buffer(b.data(), b.size()), dst, 0, ec);
  if (wouldBlock(ec)) {
    std::tie(ec, n) = co_await socket_.async_send_to(asio::buffer(b.data(), b.size()), dst, kAwaitTuple);
  }
  if (ec) {
    if (closed_) co_return IoResult{0, Error::closed()};
    co_return IoResult{0, Error::system("write", ec)};
  }
  co_return IoResult{n, {}};
}

void Association::close() {
  if (closed_) return;
  closed_ = true;
  ostrel::closeQuietly(socket_);
  watchdog_->stop();
}

void Association::closeOnItsContext(std::shared_ptr<Association> a) {
  const Socket::executor_type ex = a->socket().get_executor();
  asio::dispatch(ex, [a = std::move(a)] { a->close(); });
}

TableKey::TableKey(std::string_view port, std::string_view addr) {
  const std::size_t n = port.size() + 1 + addr.size();
  if (n > inline_.size()) {
    heap_.reserve(n);
    heap_.append(port).append(1, ' ').append(addr);
    return;
  }
  std::memcpy(inline_.data(), port.data(), port.size());
  inline_[port.size()] = ' ';
  std::memcpy(inline_.data() + port.size() + 1, addr.data(), addr.size());
  n_ = n;
}

Result<NatTable::Found> NatTable::get(std::string_view port, std::string_view client, asio::io_context& ctx) {
  const TableKey key(port, client);
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(key.view()); it != conns_.end()) return Found{it->second, true};
  if (conns_.size() >= maxEntries_) return std::unexpected(kErrTooManyAssociations);
  Result<std::shared_ptr<Association>> opened = Association::open(ctx);
  if (!opened) return std::unexpected(std::move(opened.error()));
  conns_.emplace(std::string(key.view()), *opened);
  return Found{std::move(*opened), false};
}

bool NatTable::delIfHolds(std::string_view port, std::string_view client, const Association* held) {
  const TableKey key(port, client);
  std::shared_ptr<Association> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = conns_.find(key.view());
  if (it == conns_.end() || it->second.get() != held) return false;
  dropped = std::move(it->second);
  conns_.erase(it);
  return true;
}

std::size_t NatTable::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

RequestHeaderList::Map RequestHeaderList::rotateIfFull() const {
  if (current_.size() < generationSize_) return {};
  Map dropped = std::move(previous_);
  previous_ = std::move(current_);
  current_ = Map{};
  return dropped;
}

CachedHeader RequestHeaderList::get(std::string_view port, std::string_view dstAddr) const {
  const TableKey key(port, dstAddr);
  Map dropped;  // freed after the lock
  std::lock_guard lock(mu_);
  if (auto it = current_.find(key.view()); it != current_.end()) return it->second;
  auto old = previous_.find(key.view());
  if (old == previous_.end()) return nullptr;
  CachedHeader found = old->second;
  auto node = previous_.extract(old);
  dropped = rotateIfFull();
  current_.insert(std::move(node));
  return found;
}

void RequestHeaderList::put(std::string_view port, std::string_view dstAddr, std::string req) {
  auto stored = std::make_shared<const std::string>(std::move(req));
  std::string key(TableKey(port, dstAddr).view());
  Map dropped;
  std::lock_guard lock(mu_);
  if (auto it = current_.find(key); it != current_.end()) {
    it->second = std::move(stored);
    return;
  }
  previous_.erase(key);
  dropped = rotateIfFull();
  current_.emplace(std::move(key), std::move(stored));
}

void RequestHeaderList::refresh() {
  Map old;  // freed after the lock
  Map older;
  std::lock_guard lock(mu_);
  old.swap(current_);
  older.swap(previous_);
}

std::size_t RequestHeaderList::size() const {
  std::lock_guard lock(mu_);
  return current_.size() + previous_.size();
}

void RequestHeaderList::startClearing(asio::io_context& ctx, std::chrono::steady_clock::duration period) {
  asio::co_spawn(
      ctx,
      [](RequestHeaderList& list, std::chrono::steady_clock::duration every) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          // Measured from the end of one clearing to the start of the next.
          timer.expires_after(every);
          auto [ec] = co_await timer.async_wait(kAwaitTuple);
          if (ec) co_return;
          list.refresh();
        }
      }(*this, period),
      asio::detached);
}

}  // namespace ostrel
