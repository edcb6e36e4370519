/*
 * Turns JSON text into a checked map from port text to password. The text is never built into a
 * document tree: decodePortTable runs the JSON library's event parser, which calls TableDecoder
 * for each key, value and bracket, and the decoder keeps its place in depth_, skip_ and field_
 * while it stores what it wants. A callback that returns false ends the parse, with the reason
 * left in error_. After a complete parse, result() picks the table or the single-port pair, and
 * checkTable then judges the ports, so repeated JSON keys are already settled by that time.
 */
#include "ostrel/protocol/port_table.h"

#include "ostrel/base/read_file.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::manager {

// Walks name, which must be lower-case ASCII, and consumes one, two or three bytes of key for each
// letter. For example, the bytes C5 BF in key stand for one s of "password".
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  // Bytes left over mean a longer key: "passwords" does not match "password".
  return i == key.size();
}

namespace {

// The first three values double as indexes into kNames in fieldOf, so both must keep the same
// order.
enum class Field { ServerPort, Password, PortPassword, Other };

Field fieldOf(std::string_view key) {
  constexpr std::string_view kNames[] = {"server_port", "password", "port_password"};
  for (std::size_t f = 0; f < 3; ++f)
    if (key == kNames[f]) return static_cast<Field>(f);
  // The server's other keys: an exact match keeps them from folding onto ours.
  for (std::string_view other :
       {"server", "local_port", "local_address", "method", "timeout", "server_password"})
    if (key == other) return Field::Other;
  for (std::size_t f = 0; f < 3; ++f)
    if (equalFold(key, kNames[f])) return static_cast<Field>(f);
  return Field::Other;
}

// Reads the three keys by the file's rules and skips every other one.
class TableDecoder {
 public:
  using json = nlohmann::json;

  // What null does depends on where it stands. A port's null becomes an empty password, which
  // checkTable refuses unless a later duplicate replaces it; "port_password": null drops the
  // entries gathered so far; null for "server_port" or "password" leaves an earlier value
  // standing. A text that is just null parses, and result() then reports no ports.
  bool null() {
    if (depth_ == 0) return true;
    if (skip_ > 0) return true;
    if (depth_ == 2) {
      table_[entry_] = "";
      return true;
    }
    if (field_ == Field::PortPassword) table_.clear();
    return true;
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t v) { return integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return here() ? fail("\"server_port\": the number is out of range") : true;
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(json::number_float_t, const std::string&) { return scalar("a number with a fraction"); }
  bool string(std::string& v) {
    if (skip_ == 0 && depth_ == 2) {
      table_[entry_] = std::move(v);
      return true;
    }
    if (skip_ == 0 && depth_ == 1 && field_ == Field::Password) {
      password_ = std::move(v);
      return true;
    }
    return scalar("a string");
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  // An ignored container raises skip_ and leaves depth_ alone: in {"method": {"a": [1]}} skip_
  // goes 1, 2, 1, 0 while depth_ stays 1. Opening "port_password" a second time does not clear
  // table_, which is how two such objects merge.
  bool start_object(std::size_t) {
    if (skip_ > 0 || (depth_ == 1 && field_ == Field::Other)) return ++skip_, true;
    if (depth_ == 0 || (depth_ == 1 && field_ == Field::PortPassword)) return ++depth_, true;
    return wrongKind("an object");
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("the table must be a JSON object, not an array");
    if (skip_ > 0 || (depth_ == 1 && field_ == Field::Other)) return ++skip_, true;
    return wrongKind("an array");
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    // The field is worked out before k is moved from; key_ keeps the spelling of the file for
    // error messages.
    if (depth_ == 1) field_ = fieldOf(k), key_ = std::move(k);
    else entry_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser's own message quotes the text it read, which may be a password.
    return fail(fmt::format("not valid JSON (at byte {})", position));
  }

  const std::string& error() const { return error_; }

  // Call once, after a successful parse, since it moves the table out. Any entry in table_ wins
  // over "server_port"; an empty "port_password" object falls back to the pair. A negative or too
  // large port passes here and is refused by checkTable.
  Result<PortTable> result() {
    if (table_.empty()) {
      if (serverPort_ == 0 || password_.empty())
        return std::unexpected(
            Error("no ports: neither \"port_password\" nor \"server_port\" with \"password\""));
      table_ = {{std::to_string(serverPort_), password_}};
    }
    return std::move(table_);
  }

 private:
  bool here() const { return skip_ == 0 && depth_ == 1 && field_ == Field::ServerPort; }
  bool integer(std::int64_t v) {
    if (here()) {
      serverPort_ = v;
      return true;
    }
    return scalar("a number");
  }
  bool scalar(std::string_view kind) {
    if (depth_ == 0) return fail(fmt::format("the table must be a JSON object, not {}", kind));
    if (skip_ > 0 || (depth_ == 1 && field_ == Field::Other)) return true;
    return wrongKind(kind);
  }
  // Messages name the key and the kind of value, never the value itself, which may be a password.
  bool wrongKind(std::string_view got) {
    if (depth_ == 2)
      return fail(fmt::format("\"{}\" entry \"{}\": want a string, got {}", key_, entry_, got));
    std::string_view want = field_ == Field::ServerPort ? "an integer"
                            : field_ == Field::Password ? "a string"
                                                        : "an object of strings";
    return fail(fmt::format("\"{}\": want {}, got {}", key_, want, got));
  }
  bool end() {
    // Skipped containers lie inside the counted ones, so they close first.
    if (skip_ > 0) --skip_;
    else if (depth_ > 0) --depth_;
    return true;
  }
  bool fail(std::string message) {
    // The first failure is kept; the false returned stops the parser.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  int depth_ = 0;  // 1 inside the top object, 2 inside "port_password"
  int skip_ = 0;   // containers deep inside a value that is skipped
  Field field_ = Field::Other;
  std::string key_, entry_;
  // 0 counts as not given.
  std::int64_t serverPort_ = 0;
  std::string password_;
  PortTable table_;
  std::string error_;
};

// The port number of a key as the server's listener reads it (an optional
// +, decimal digits), if it is one.
std::optional<unsigned> portNumber(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Seven digits give at most 9999999, so v cannot overflow. Leading zeros count towards the
  // limit: "0008388" gives 8388, "00008388" gives nothing.
  if (digits.empty() || digits.size() > 7) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Clashes are looked for across the whole table before spelling is judged, so "08388" beside
// "8388" is reported as two names for one port, not as a badly written one.
Result<void> checkTable(const PortTable& table) {
  std::map<unsigned, std::string> seen;
  for (const auto& [key, password] : table) {
    std::optional<unsigned> number = portNumber(key);
    if (!number || *number < 1 || *number > 65535)
      return std::unexpected(Error(fmt::format("port {:?} is not a port from 1 to 65535", key)));
    if (auto [it, fresh] = seen.emplace(*number, key); !fresh)
      return std::unexpected(Error(fmt::format("ports {:?} and {:?} name one port", it->second, key)));
  }
  for (const auto& [key, password] : table) {
    // The first loop returned on any key without a number, so there is one here.
    const unsigned number = *portNumber(key);
    if (key != std::to_string(number))
      return std::unexpected(
          Error(fmt::format("port {:?} is not plain decimal: the server would keep it as written, and its "
                            "manager knows the port as {}",
                            key, number)));
    if (password.empty()) return std::unexpected(Error(fmt::format("port {}: the password is empty", key)));
  }
  return {};
}

}  // namespace

Result<PortTable> decodePortTable(std::string_view text) {
  TableDecoder decoder;
  // The final true makes the parser refuse anything but white space after the JSON value.
  if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &decoder,
                                 nlohmann::json::input_format_t::json, true))
    return std::unexpected(Error(decoder.error().empty() ? std::string("not valid JSON") : decoder.error()));
  Result<PortTable> table = decoder.result();
  if (!table) return table;
  if (Result<void> ok = checkTable(*table); !ok) return std::unexpected(ok.error());
  return table;
}

Result<PortTable> readPortTable(const std::string& path) {
  // The server's own bound on a configuration file.
  constexpr std::size_t kMaxSize = 64 << 20;
  Result<std::string> data = readRegularFile(path, kMaxSize);
  if (!data) return std::unexpected(std::move(data.error()));
  Result<PortTable> table = decodePortTable(*data);
  // The decoder sees only text, so the path is put before its message here.
  if (!table) return std::unexpected(table.error().prefixed(path));
  return table;
}

}  // namespace ostrel::manager
