#include "ostrel-local/reader.h"

namespace local {

asio::awaitable<ostrel::Result<void>> HandshakeReader::more(ostrel::StreamConn& c) {
  if (buf_.size() >= limit_) co_return std::unexpected(ostrel::Error("handshake too long"));
  const std::size_t old = buf_.size();
  buf_.resize(std::min(limit_, old + 4096));
  ostrel::IoResult r = co_await c.read(std::span(buf_).subspan(old));
  buf_.resize(old + r.n);
  if (r.n == 0 && r.err) co_return std::unexpected(std::move(r.err));
  co_return ostrel::Result<void>{};
}

asio::awaitable<ostrel::Result<void>> HandshakeReader::fill(ostrel::StreamConn& c, std::size_t n) {
  while (size() < n)
    if (ostrel::Result<void> got = co_await more(c); !got) co_return got;
  co_return ostrel::Result<void>{};
}

}  // namespace local
