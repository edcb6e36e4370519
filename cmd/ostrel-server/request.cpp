#include "request.h"

#include <array>
#include <span>

// The type byte, then for a name its length byte, then the rest: each step
// reads exactly what the header's layout says is still missing.
asio::awaitable<ostrel::Result<ostrel::Target>> getRequest(ostrel::StreamConn& conn,
                                                           const ostrel::ReadTimeout& timeout) {
  ostrel::setReadTimeout(conn, timeout);

  std::array<std::uint8_t, ostrel::kMaxHeaderLen> buf;
  std::size_t have = 0;
  for (std::size_t want = 1;;) {
    ostrel::Result<void> read = co_await ostrel::readFull(conn, std::span(buf).subspan(have, want - have));
    if (!read) co_return std::unexpected(std::move(read.error()));
    have = want;
    ostrel::Result<std::size_t> len = ostrel::headerLength(std::span(buf).first(have));
    if (!len) co_return std::unexpected(std::move(len.error()));
    want = *len == 0 ? have + 1 : *len;
    if (want == have) break;
  }
  co_return ostrel::parseHeader(std::span(buf).first(have));
}
