// Error values. An Error is either empty (no failure) or a message text, with
// the system cause when there is one, so that callers can tell causes apart
// (end of stream, time-out, descriptor exhaustion) without parsing text. The
// library's own named failures carry a code of ostrel's category (Errc), so
// they too are compared by code, never by their text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace ostrel {

// The library's own failures that a caller tells apart.
enum class Errc {
  EmptyPassword = 1,    // newCipher without a password
  PacketTooSmall,       // a datagram shorter than its vector
  TooManyAssociations,  // the association table is full
  ReplayedVector,       // a stream's or datagram's vector was seen before
  RefusedTarget,        // the target guard refused the address
  PortZero,             // a port key or option naming port 0
  NegativeTimeout,      // a configuration's "timeout" below 0
  // Address text that splitHostPort refuses, by the part at fault:
  AddressWithoutPort,  // no colon at all, so no port
  MalformedHost,       // before the last colon: neither [host] nor a host without colons and brackets
  MalformedPort,       // after it: a bracket
};
const std::error_category& errorCategory();
inline std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), errorCategory()};
}

}  // namespace ostrel

template <>
struct std::is_error_code_enum<ostrel::Errc> : std::true_type {};

namespace ostrel {

class Error {
 public:
  // Lookup: a name could not be resolved (code: the system cause, if any).
  enum class Kind { None, Eof, UnexpectedEof, Timeout, Closed, System, Lookup, Other };

  Error() = default;  // no error
  explicit Error(std::string message) : kind_(Kind::Other), msg_(std::move(message)) {}
  // A named failure: its text and its code (an Errc, usually).
  Error(std::string message, std::error_code code)
      : kind_(Kind::Other), msg_(std::move(message)), code_(code) {}

  static Error eof();            // "EOF": the stream ended before any byte of a read
  static Error unexpectedEof();  // "unexpected EOF": it ended inside a full read
  static Error timeout();        // "i/o timeout": a read deadline passed
  static Error closed();         // "use of closed network connection"
  // "op: <system message>", e.g. "connect: Connection refused"; op may be
  // empty. Codes of asio's system category are stored as std::system_category.
  static Error system(std::string_view op, std::error_code code);

  // The same failure with "context: " before its text; kind and code kept.
  Error prefixed(std::string_view context) const;
  // The same failure as a name lookup's (Kind::Lookup); text and code kept.
  Error asLookup() const { return Error(Kind::Lookup, msg_, code_); }

  explicit operator bool() const { return kind_ != Kind::None; }
  Kind kind() const { return kind_; }
  const std::string& message() const { return msg_; }
  std::error_code code() const { return code_; }

  bool isEof() const { return kind_ == Kind::Eof; }
  bool isTimeout() const { return kind_ == Kind::Timeout; }
  bool isLookup() const { return kind_ == Kind::Lookup; }
  // "too many open files" (EMFILE) or "too many open files in system" (ENFILE).
  bool isFdExhaustion() const;

 private:
  Error(Kind kind, std::string message, std::error_code code = {})
      : kind_(kind), msg_(std::move(message)), code_(code) {}

  Kind kind_ = Kind::None;
  std::string msg_;
  std::error_code code_;
};

// std::expected that may not be dropped: a failure is handled, passed on or
// (void)-ignored with a reason, never lost by forgetting to look. A thin
// class rather than an alias because an alias cannot carry [[nodiscard]];
// it converts both ways with std::expected, so std::unexpected(...) returns
// and the standard operations work as on the base.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}       // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

// A non-blocking call found nothing to do (EAGAIN/EWOULDBLOCK), whether the
// code is in asio's system category (its socket calls) or the standard one
// (a raw errno, as from accept4): the two never compare equal to each other.
bool wouldBlock(std::error_code ec);

}  // namespace ostrel

// Errors print as their message text in the log lines ("{}" of an Error).
template <>
struct fmt::formatter<ostrel::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ostrel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
