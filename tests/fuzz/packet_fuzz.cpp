// A datagram as it reaches a port: any bytes. openPacket reports a datagram
// shorter than the vector and opens every other one to its length less the
// vector; what sealPacket makes opens back to the same plaintext; and the
// header for a reply's sender is always 7 (type 1) or 19 (type 4) bytes that
// parse back to the sender's port.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrel/crypto/cipher.h"
#include "ostrel/datagram/packet.h"
#include "ostrel/protocol/header.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const std::array<const char*, 4> kMethods = {"aes-256-cfb", "rc4-md5-6", "chacha20-ietf", "salsa20"};

const ostrel::Cipher& cipherFor(std::uint8_t pick) {
  static const std::array<ostrel::Cipher, 4> ciphers = [] {
    auto make = [](const char* m) { return std::move(*ostrel::newCipher(m, "fuzz-password")); };
    return std::array<ostrel::Cipher, 4>{make(kMethods[0]), make(kMethods[1]), make(kMethods[2]),
                                         make(kMethods[3])};
  }();
  return ciphers[pick % ciphers.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const ostrel::Cipher& cipher = cipherFor(in.byte());
  const std::span<const std::uint8_t> datagram = in.rest();
  const auto ivLen = static_cast<std::size_t>(cipher.info().ivLen);

  std::vector<std::uint8_t> received(datagram.begin(), datagram.end());
  ostrel::Result<std::size_t> opened = ostrel::openPacket(cipher, received);
  if (datagram.size() < ivLen) {
    FUZZ_CHECK(!opened && opened.error().code() == ostrel::Errc::PacketTooSmall, "%zu", datagram.size());
  } else {
    FUZZ_CHECK(opened && *opened == datagram.size() - ivLen, "%zu", datagram.size());
  }

  auto sealed = ostrel::sealPacket(cipher, datagram);
  FUZZ_CHECK(sealed && sealed->size() == ivLen + datagram.size(), "%zu", datagram.size());
  auto back = ostrel::openPacket(cipher, *sealed);
  FUZZ_CHECK(back && *back == datagram.size(), "%zu", datagram.size());
  FUZZ_CHECK(std::equal(datagram.begin(), datagram.end(), sealed->begin()), "round trip");

  // A sender from the datagram's first bytes: 16 address bytes, a scope
  // byte and two port bytes.
  if (datagram.size() >= 19) {
    asio::ip::address_v6::bytes_type a;
    std::copy_n(datagram.begin(), a.size(), a.begin());
    const asio::ip::address_v6 v6(a, datagram[16]);
    const auto port = static_cast<std::uint16_t>((datagram[17] << 8) | datagram[18]);
    std::array<std::uint8_t, ostrel::kLenIPv6> h{};
    const std::size_t len = ostrel::buildHeader(ostrel::udp::endpoint(v6, port), h);
    FUZZ_CHECK((len == 7 && h[0] == 1) || (len == 19 && h[0] == 4), "%zu", len);
    auto back = ostrel::parseHeader(std::span(h).first(len));
    FUZZ_CHECK(back && back->port == port, "%zu", len);
  }
  return 0;
}
