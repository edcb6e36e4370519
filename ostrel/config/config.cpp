#include "ostrel/config/config.h"

#include <array>
#include <limits>
#include <string_view>

#include "ostrel/base/log.h"
#include "ostrel/base/read_file.h"
#include "ostrel/crypto/cipher.h"
#include "ostrel/net/addr.h"
#include "ostrel/protocol/port_table.h"

using ostrel::Error;
using ostrel::Result;

std::chrono::nanoseconds timeoutDuration(std::int64_t s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (s > kMax) return std::chrono::nanoseconds::max();
  if (s < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(s);
}

// One rule for the file, the manager's requests and the fleet tool's tables.
bool equalFold(std::string_view key, std::string_view name) {
  return ostrel::manager::equalFold(key, name);
}

namespace {

// ---------------------------------------------------------------------------
// Key matching

enum class Field {
  Server,
  ServerPort,
  LocalPort,
  LocalAddress,
  Password,
  Method,
  PortPassword,
  Timeout,
  ServerPassword,
  None
};
constexpr std::size_t kFields = static_cast<std::size_t>(Field::None);

constexpr std::array<std::string_view, kFields> kKeys = {"server",        "server_port", "local_port",
                                                         "local_address", "password",    "method",
                                                         "port_password", "timeout",     "server_password"};

// The field a key names: its exact name first, then without letter case.
Field matchKey(std::string_view key) {
  for (std::size_t f = 0; f < kFields; ++f)
    if (key == kKeys[f]) return static_cast<Field>(f);
  for (std::size_t f = 0; f < kFields; ++f)
    if (equalFold(key, kKeys[f])) return static_cast<Field>(f);
  return Field::None;
}

// The token names the JSON parser's messages end with ("; expected <token>").
constexpr std::string_view kExpectedTokens[] = {"true literal",
                                                "false literal",
                                                "null literal",
                                                "string literal",
                                                "number literal",
                                                "'['",
                                                "'{'",
                                                "']'",
                                                "'}'",
                                                "':'",
                                                "','",
                                                "end of input",
                                                "'[', '{', or a literal"};

// ---------------------------------------------------------------------------
// The decoder
//
// Rules, as the configuration file promises them:
//  - the top-level value is an object or null (null leaves every field zero);
//  - a key names a field by its exact name, or failing that without regard
//    to letter case; keys that name no field are skipped whatever they hold;
//  - a key that occurs more than once: the later value wins, and two
//    "port_password" objects are combined, entries of the later one winning;
//  - a value of the wrong kind anywhere (also in a value that loses to a
//    later one) fails the whole file.
//
// Matching only decides which field a key names; among the nine names no two
// differ only in letter case, so "Server_Port" and "server_port" name the same
// field and, like any duplicate, the later of them wins.
//
// null: for a text or integer field it changes nothing (a field not yet set
// stays empty; an earlier value stays); for the map, the list and the
// any-value field it makes the field empty again, as a later value would.
class ConfigDecoder {
 public:
  using json = nlohmann::json;

  bool null() {
    switch (top()) {
      case Ctx::Root: return true;  // the literal null: every field zero
      case Ctx::Object: return storeNull();
      case Ctx::PortPassword: (*portPassword_)[entryKey_] = ""; return true;
      case Ctx::ServerPasswordOuter: serverPassword_->emplace_back(); return true;
      case Ctx::ServerPasswordInner: serverPassword_->back().emplace_back(); return true;
      case Ctx::Skip: return true;
      case Ctx::Server: return addToServer(json(nullptr));
    }
    return true;
  }

  bool boolean(bool v) { return scalar(json(v), "a boolean"); }

  bool number_integer(json::number_integer_t v) {
    if (top() == Ctx::Object && isIntField()) return storeInt(v);
    return scalar(json(v), "a number");
  }

  bool number_unsigned(json::number_unsigned_t v) {
    if (top() == Ctx::Object && isIntField()) {
      if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(fmt::format("{}: number {} is out of the 64-bit integer range", where(), v));
      return storeInt(static_cast<std::int64_t>(v));
    }
    return scalar(json(v), "a number");
  }

  bool number_float(json::number_float_t v, const std::string& text) {
    return scalar(json(v), fmt::format("the number {}", text));
  }

  bool string(std::string& v) {
    switch (top()) {
      case Ctx::Object:
        if (isTextField()) {
          textField() = std::move(v);
          return true;
        }
        break;
      case Ctx::PortPassword: (*portPassword_)[entryKey_] = std::move(v); return true;
      case Ctx::ServerPasswordInner: serverPassword_->back().push_back(std::move(v)); return true;
      default: break;
    }
    return scalar(json(std::move(v)), "a string");
  }

  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    switch (top()) {
      case Ctx::Root: stack_.push_back(Ctx::Object); return true;
      case Ctx::Object:
        switch (field_) {
          case Field::None: stack_.push_back(Ctx::Skip); return true;
          case Field::Server: return startServer(json::object());
          case Field::PortPassword:
            portPassword_ = &target().portPassword;  // a second object merges into the first
            stack_.push_back(Ctx::PortPassword);
            return true;
          default: return wrongKind("an object");
        }
      case Ctx::Skip: stack_.push_back(Ctx::Skip); return true;
      case Ctx::Server: return startServer(json::object());
      default: return wrongKind("an object");
    }
  }

  bool start_array(std::size_t) {
    switch (top()) {
      case Ctx::Root: return fail("the configuration must be a JSON object, not an array");
      case Ctx::Object:
        switch (field_) {
          case Field::None: stack_.push_back(Ctx::Skip); return true;
          case Field::Server: return startServer(json::array());
          case Field::ServerPassword:
            serverPassword_ = &target().serverPassword;
            serverPassword_->clear();  // a later list replaces an earlier one
            stack_.push_back(Ctx::ServerPasswordOuter);
            return true;
          default: return wrongKind("an array");
        }
      case Ctx::ServerPasswordOuter:
        serverPassword_->emplace_back();
        stack_.push_back(Ctx::ServerPasswordInner);
        return true;
      case Ctx::Skip: stack_.push_back(Ctx::Skip); return true;
      case Ctx::Server: return startServer(json::array());
      default: return wrongKind("an array");
    }
  }

  bool key(std::string& k) {
    switch (top()) {
      case Ctx::Object: {
        field_ = matchKey(k);
        fieldKey_ = std::move(k);
        return true;
      }
      case Ctx::PortPassword: entryKey_ = std::move(k); return true;
      case Ctx::Server: serverKeys_.back() = std::move(k); return true;
      default: return true;  // Skip
    }
  }

  bool end_object() { return endContainer(); }
  bool end_array() { return endContainer(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos)
      what.remove_prefix(close + 2);
    // Drop the "; last read: '...'" quote of the offending text too: it can
    // hold part of a password, and the message ends up on the console or log.
    // The quote may hold any text, "'; expected " too, so what follows it is
    // kept only when it is one of the parser's fixed "; expected <token>" tails.
    std::string msg(what);
    constexpr std::string_view kQuote = "; last read: '";
    if (auto start = msg.find(kQuote); start != msg.npos) {
      std::string_view tail;
      for (std::string_view token : kExpectedTokens) {
        const std::string ending = fmt::format("'; expected {}", token);
        if (msg.size() >= start + kQuote.size() + ending.size() && msg.ends_with(ending)) {
          tail = std::string_view(msg).substr(msg.size() - ending.size() + 1);
          break;
        }
      }
      std::string kept = msg.substr(0, start);
      kept += tail;
      msg = std::move(kept);
    }
    return fail(std::move(msg));
  }

  const std::string& error() const { return error_; }

  Config result() && { return std::move(record_); }

 private:
  enum class Ctx { Root, Object, PortPassword, ServerPasswordOuter, ServerPasswordInner, Skip, Server };

  Ctx top() const { return stack_.empty() ? Ctx::Root : stack_.back(); }
  Config& target() { return record_; }

  bool isIntField() const {
    return field_ == Field::ServerPort || field_ == Field::LocalPort || field_ == Field::Timeout;
  }
  bool isTextField() const {
    return field_ == Field::LocalAddress || field_ == Field::Password || field_ == Field::Method;
  }
  std::string& textField() {
    Config& c = target();
    return field_ == Field::LocalAddress ? c.localAddress : field_ == Field::Password ? c.password : c.method;
  }

  bool storeInt(std::int64_t v) {
    Config& c = target();
    if (field_ == Field::Timeout) c.timeoutGiven = true;
    (field_ == Field::ServerPort ? c.serverPort : field_ == Field::LocalPort ? c.localPort : c.timeout) = v;
    return true;
  }

  bool storeNull() {
    Config& c = target();
    switch (field_) {
      case Field::Server: c.server.reset(); break;
      case Field::PortPassword: c.portPassword.clear(); break;
      case Field::ServerPassword: c.serverPassword.clear(); break;
      default: break;  // text and integer fields keep what they hold
    }
    return true;
  }

  // A boolean, number or string that the switch statements above did not take.
  bool scalar(json v, std::string_view kind) {
    switch (top()) {
      case Ctx::Root: return fail(fmt::format("the configuration must be a JSON object, not {}", kind));
      case Ctx::Object:
        if (field_ == Field::None) return true;
        if (field_ == Field::Server) {
          target().server = std::move(v);
          return true;
        }
        return wrongKind(kind);
      case Ctx::Skip: return true;
      case Ctx::Server: return addToServer(std::move(v));
      default: return wrongKind(kind);
    }
  }

  // The any-value field is built as a DOM: its content is kept, never read.
  bool startServer(json container) {
    serverStack_.push_back(std::move(container));
    serverKeys_.emplace_back();
    stack_.push_back(Ctx::Server);
    return true;
  }
  bool addToServer(json v) {
    json& parent = serverStack_.back();
    if (parent.is_object()) parent[serverKeys_.back()] = std::move(v);  // a duplicate key: the later wins
    else parent.push_back(std::move(v));
    return true;
  }

  bool endContainer() {
    Ctx ended = top();
    if (!stack_.empty()) stack_.pop_back();
    if (ended != Ctx::Server) return true;
    json v = std::move(serverStack_.back());
    serverStack_.pop_back();
    serverKeys_.pop_back();
    if (serverStack_.empty()) {
      target().server = std::move(v);
      return true;
    }
    return addToServer(std::move(v));
  }

  std::string where() const {
    if (top() == Ctx::PortPassword) return fmt::format("\"{}\" entry \"{}\"", fieldKey_, entryKey_);
    return fmt::format("\"{}\"", fieldKey_);
  }

  bool wrongKind(std::string_view got) {
    std::string_view want;
    switch (top()) {
      case Ctx::PortPassword: want = "a string"; break;
      case Ctx::ServerPasswordOuter: want = "an array of strings"; break;
      case Ctx::ServerPasswordInner: want = "a string"; break;
      default:
        switch (field_) {
          case Field::ServerPort:
          case Field::LocalPort:
          case Field::Timeout: want = "an integer"; break;
          case Field::LocalAddress:
          case Field::Password:
          case Field::Method: want = "a string"; break;
          case Field::PortPassword: want = "an object of strings"; break;
          case Field::ServerPassword: want = "an array of arrays of strings"; break;
          default: want = "another kind"; break;
        }
    }
    return fail(fmt::format("{}: want {}, got {}", where(), want, got));
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  std::vector<Ctx> stack_;
  Field field_ = Field::None;  // the field of the current top-level key
  std::string fieldKey_;       // the key as written, for messages
  std::string entryKey_;       // the current "port_password" entry
  std::map<std::string, std::string>* portPassword_ = nullptr;
  std::vector<std::vector<std::string>>* serverPassword_ = nullptr;
  std::vector<json> serverStack_;
  std::vector<std::string> serverKeys_;
  Config record_;
  std::string error_;
};

// A bound on what is read, so that a wrong -c (a device, a huge file) fails
// instead of exhausting memory. Far above any real port table.
constexpr std::size_t kMaxConfigSize = 64 << 20;

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
  ConfigDecoder decoder;
  bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &decoder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) {
    std::string msg = decoder.error().empty() ? std::string("malformed JSON") : decoder.error();
    return std::unexpected(Error(std::move(msg)));
  }
  return std::move(decoder).result();
}

Result<std::shared_ptr<Config>> parseConfig(const std::string& path) {
  auto data = ostrel::readRegularFile(path, kMaxConfigSize);
  if (!data) return std::unexpected(data.error());
  auto cfg = decodeConfig(*data);
  if (!cfg) return std::unexpected(cfg.error());
  return std::make_shared<Config>(std::move(*cfg));
}

void updateConfig(Config& old, const Config& nw) {
  if (&old != &nw) {
    // The any-value field is copied unless it prints as empty text, which
    // only an empty JSON string does (an absent value prints as "<nil>").
    bool printsEmpty =
        nw.server && nw.server->is_string() && nw.server->get_ref<const std::string&>().empty();
    if (!printsEmpty) old.server = nw.server;
    if (nw.serverPort != 0) old.serverPort = nw.serverPort;
    if (nw.localPort != 0) old.localPort = nw.localPort;
    if (!nw.localAddress.empty()) old.localAddress = nw.localAddress;
    if (!nw.password.empty()) old.password = nw.password;
    if (!nw.method.empty()) old.method = nw.method;
    // portPassword and serverPassword are never copied: old keeps its own.
  }
  old.timeout = nw.timeout;  // also when 0: the command line's -t always decides
}

bool enoughOptions(const Config& config) {
  return config.serverPort != 0 && !config.password.empty();
}

ostrel::Result<void> unifyPortPassword(Config& config) {
  if (config.portPassword.empty()) {
    if (!enoughOptions(config)) {
      ostrel::bare::errPrintln("must specify both port and password");
      return std::unexpected(ostrel::Error("not enough options"));
    }
    config.portPassword = {{std::to_string(config.serverPort), config.password}};
    return {};
  }
  if (!config.password.empty() || config.serverPort != 0)
    ostrel::bare::warnPrintln("given port_password, ignore server_port and password option");
  return {};
}

Result<std::uint16_t> listenPort(std::string_view port) {
  const std::string where = fmt::format("listen tcp :{}", port);
  const Result<std::uint16_t> number = ostrel::parsePort(port, ostrel::PortSyntax::ServiceTCP);
  if (!number) return std::unexpected(Error(fmt::format("{}: {}", where, number.error())));
  if (*number == 0) return std::unexpected(kErrPortZero.prefixed(where));
  return *number;
}

Result<void> checkPortTable(const Config& config) {
  std::map<std::uint16_t, std::string_view> seen;  // port number -> the first key naming it
  for (const auto& [port, password] : config.portPassword) {
    const Result<std::uint16_t> number = listenPort(port);
    if (!number)
      return std::unexpected(Error(fmt::format("error listening port {}: {}", port, number.error())));
    if (auto [first, added] = seen.try_emplace(*number, port); !added)
      return std::unexpected(Error(fmt::format("error listening port {}: listen tcp :{}: the same port as {}",
                                               port, port, first->second)));
    // An empty password in words of its own: newCipher's "empty key" would
    // not say which setting is wrong.
    if (password.empty())
      return std::unexpected(Error(fmt::format("Error generating cipher for port: {} empty password", port)));
    if (Result<ostrel::Cipher> made = ostrel::newCipher(config.method, password); !made)
      return std::unexpected(
          Error(fmt::format("Error generating cipher for port: {} {}", port, made.error())));
  }
  return {};
}

Result<void> checkPortNotTaken(const Config& config, std::uint16_t port) {
  if (port == 0) return {};
  for (const auto& [key, password] : config.portPassword)
    if (const Result<std::uint16_t> number = listenPort(key); number && *number == port)
      return std::unexpected(Error(fmt::format("taken by the configuration's port {}", key)));
  return {};
}
