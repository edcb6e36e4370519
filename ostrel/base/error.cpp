#include "ostrel/base/error.h"

#include <cerrno>

#include <asio/error.hpp>

namespace ostrel {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ostrel"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::EmptyPassword: return "empty password";
      case Errc::PacketTooSmall: return "packet smaller than its vector";
      case Errc::TooManyAssociations: return "too many associations";
      case Errc::ReplayedVector: return "replayed initialisation vector";
      case Errc::RefusedTarget: return "refused target";
      case Errc::PortZero: return "port 0";
      case Errc::NegativeTimeout: return "negative timeout";
      case Errc::AddressWithoutPort: return "missing port in address";
      case Errc::MalformedHost: return "malformed host in address";
      case Errc::MalformedPort: return "malformed port in address";
    }
    return "unknown ostrel error";
  }
};

}  // namespace

const std::error_category& errorCategory() {
  static const Category category;
  return category;
}

Error Error::eof() {
  return Error(Kind::Eof, "EOF");
}
Error Error::unexpectedEof() {
  return Error(Kind::UnexpectedEof, "unexpected EOF");
}
Error Error::timeout() {
  return Error(Kind::Timeout, "i/o timeout", std::make_error_code(std::errc::timed_out));
}
Error Error::closed() {
  return Error(Kind::Closed, "use of closed network connection");
}

Error Error::system(std::string_view op, std::error_code code) {
  // asio reports system errors in a category of its own; keep them in the
  // standard one so that a cause compares alike wherever it came from.
  if (code.category() == asio::error::get_system_category())
    code = std::error_code(code.value(), std::system_category());
  std::string text = code.message();
  if (!op.empty()) text = fmt::format("{}: {}", op, text);
  return Error(Kind::System, std::move(text), code);
}

Error Error::prefixed(std::string_view context) const {
  return Error(kind_, fmt::format("{}: {}", context, msg_), code_);
}

bool wouldBlock(std::error_code ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
  return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

bool Error::isFdExhaustion() const {
  if (code_.category() != std::system_category() && code_.category() != std::generic_category()) return false;
  return code_.value() == EMFILE || code_.value() == ENFILE;
}

}  // namespace ostrel
