#include "ostrel/stream/header_reader.h"

#include <array>
#include <span>

// The type byte, then for a name its length byte, then the rest: each step
// reads exactly what the header's layout says is still missing.
namespace ostrel {

asio::awaitable<Result<Target>> getRequest(StreamConn& conn, const IdleTimeout& timeout) {
  setReadTimeout(conn, timeout);

  std::array<std::uint8_t, kMaxHeaderLen> buf;
  std::size_t have = 0;
  for (std::size_t want = 1;;) {
    Result<void> read = co_await readFull(conn, std::span(buf).subspan(have, want - have));
    if (!read) co_return std::unexpected(std::move(read.error()));
    have = want;
    Result<std::size_t> len = headerLength(std::span(buf).first(have));
    if (!len) co_return std::unexpected(std::move(len.error()));
    want = *len == 0 ? have + 1 : *len;
    if (want == have) break;
  }
  co_return parseHeader(std::span(buf).first(have));
}

}  // namespace ostrel
