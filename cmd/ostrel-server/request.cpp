#include "request.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "ostrel/pipe.h"

namespace {

// Takes the address type from the type byte; the high four bits carry nothing.
constexpr std::uint8_t kAddrMask = 0x0f;

// 269 bytes: the longest header (a 255-byte name) is 259.
constexpr std::size_t kHeaderBufSize = 269;

}  // namespace

asio::awaitable<ostrel::Result<std::string>> getRequest(ostrel::StreamConn& conn) {
  ostrel::setReadTimeout(conn);

  std::array<std::uint8_t, kHeaderBufSize> buf;
  std::span<std::uint8_t> b(buf);

  if (ostrel::Error err = co_await ostrel::readFull(conn, b.subspan(kIdType, 1)))
    co_return std::unexpected(std::move(err));

  const std::uint8_t addrType = buf[kIdType] & kAddrMask;
  std::size_t reqStart = 0, reqEnd = 0;
  switch (addrType) {
    case kTypeIPv4:
      reqStart = kIdIP0;
      reqEnd = kIdIP0 + kLenIPv4;
      break;
    case kTypeDm:
      if (ostrel::Error err = co_await ostrel::readFull(conn, b.subspan(kIdDmLen, 1)))
        co_return std::unexpected(std::move(err));
      reqStart = kIdDm0;
      reqEnd = kIdDm0 + buf[kIdDmLen] + kLenDmBase;
      break;
    case kTypeIPv6:
      reqStart = kIdIP0;
      reqEnd = kIdIP0 + kLenIPv6;
      break;
    default:
      co_return std::unexpected(
          ostrel::Error(fmt::format("addr type {} not supported", static_cast<int>(addrType))));
  }

  if (ostrel::Error err = co_await ostrel::readFull(conn, b.subspan(reqStart, reqEnd - reqStart)))
    co_return std::unexpected(std::move(err));

  const std::uint16_t port =
      static_cast<std::uint16_t>((buf[reqEnd - 2] << 8) | buf[reqEnd - 1]);

  switch (addrType) {
    case kTypeIPv4: {
      asio::ip::address_v4::bytes_type a;
      std::copy_n(buf.begin() + kIdIP0, a.size(), a.begin());
      co_return ostrel::addrText(asio::ip::address_v4(a), port);
    }
    case kTypeIPv6: {
      asio::ip::address_v6::bytes_type a;
      std::copy_n(buf.begin() + kIdIP0, a.size(), a.begin());
      co_return ostrel::addrText(asio::ip::address_v6(a), port);
    }
    default: {
      // The name is taken byte for byte: no encoding, no check (a zero byte
      // is rejected by the handler, resolution is left to the connect).
      std::string host(reinterpret_cast<const char*>(buf.data() + kIdDm0), buf[kIdDmLen]);
      if (host.find(':') != std::string::npos) co_return fmt::format("[{}]:{}", host, port);
      co_return fmt::format("{}:{}", host, port);
    }
  }
}
