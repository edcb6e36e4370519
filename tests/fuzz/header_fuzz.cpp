// The target header as a client sends it: any bytes. headerLength must agree
// with parseHeader on every prefix (an empty name is refused by both), a
// parsed header must encode back to the bytes it came from (type byte masked,
// IPv4-mapped addresses as IPv4), and the target's address text must parse
// back to the same address.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ostrel/net/addr.h"
#include "ostrel/protocol/header.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using ostrel::Target;

// The address text of an IP target names the same address and port again.
void checkAddressText(const Target& t) {
  const std::string text = t.text();
  const ostrel::Result<ostrel::HostPort> parts = ostrel::splitHostPort(text);
  FUZZ_CHECK(parts.has_value(), "%s", text.c_str());
  const std::string& host = parts->host;
  const std::string& port = parts->port;
  FUZZ_CHECK(port == std::to_string(t.port), "%s", text.c_str());
  FUZZ_CHECK(host == t.hostText(), "%s vs %s", host.c_str(), t.hostText().c_str());
  asio::error_code ec;
  asio::ip::address back = asio::ip::make_address(host, ec);
  FUZZ_CHECK(!ec, "%s: %s", host.c_str(), ec.message().c_str());
  asio::ip::address want = t.ip();
  if (want.is_v6() && want.to_v6().is_v4_mapped())
    want = asio::ip::make_address_v4(asio::ip::v4_mapped, want.to_v6());
  FUZZ_CHECK(back == want, "%s", host.c_str());
}

void checkRoundTrip(std::span<const std::uint8_t> b, std::size_t len, const Target& t) {
  auto encoded = ostrel::encodeHeader(t);
  FUZZ_CHECK(encoded.has_value(), "%s", encoded.error().message().c_str());
  auto again =
      ostrel::parseHeader(std::span(reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size()));
  FUZZ_CHECK(again.has_value(), "%s", again.error().message().c_str());
  FUZZ_CHECK(again->port == t.port && again->text() == t.text(), "%s vs %s", again->text().c_str(),
             t.text().c_str());

  const bool mapped = !t.isName() && t.ip().is_v6() && t.ip().to_v6().is_v4_mapped();
  if (mapped) {
    FUZZ_CHECK(encoded->size() == ostrel::kLenIPv4, "%zu", encoded->size());
    return;
  }
  FUZZ_CHECK(encoded->size() == len, "%zu vs %zu", encoded->size(), len);
  const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(encoded->data()),
                                          encoded->size());
  FUZZ_CHECK(out[0] == (b[0] & ostrel::kAddrMask), "type");
  FUZZ_CHECK(std::equal(out.begin() + 1, out.end(), b.begin() + 1), "bytes differ");

  if (!t.isName()) {
    std::array<std::uint8_t, ostrel::kLenIPv6> built{};
    const std::size_t n = ostrel::buildHeader(t.ip(), t.port, built);
    FUZZ_CHECK(n == len && std::equal(built.begin(), built.begin() + n, out.begin()),
               "buildHeader and encodeHeader differ");
    checkAddressText(t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> b(data, size);
  auto full = ostrel::headerLength(b);
  auto parsed = ostrel::parseHeader(b);

  if (!full) {
    FUZZ_CHECK(!parsed && parsed.error().message() == full.error().message(), "type errors differ");
    return 0;
  }
  FUZZ_CHECK(*full <= ostrel::kMaxHeaderLen, "%zu", *full);

  // The length, once the prefix tells it, is the same for every longer prefix;
  // every prefix that ends inside the header is a short header.
  for (std::size_t k = 0; k <= std::min(size, *full); ++k) {
    auto prefix = b.first(k);
    auto n = ostrel::headerLength(prefix);
    FUZZ_CHECK(n.has_value(), "prefix %zu: %s", k, n.error().message().c_str());
    FUZZ_CHECK(*n == 0 || *n == *full, "prefix %zu: %zu vs %zu", k, *n, *full);
    if (k < *full || *full == 0) {
      auto p = ostrel::parseHeader(prefix);
      FUZZ_CHECK(!p && p.error().message() == "short header", "prefix %zu", k);
    }
  }

  if (*full == 0 || size < *full) {
    FUZZ_CHECK(!parsed && parsed.error().message() == "short header", "short input parsed");
    return 0;
  }
  // Every header that headerLength accepts parses once complete; a name is
  // never empty (an empty one was refused at its length byte).
  FUZZ_CHECK(parsed.has_value(), "%s", parsed.error().message().c_str());
  FUZZ_CHECK(!parsed->isName() || !parsed->name().empty(), "empty name parsed");
  FUZZ_CHECK(parsed->port == (b[*full - 2] << 8 | b[*full - 1]), "port");
  checkRoundTrip(b, *full, *parsed);
  return 0;
}
