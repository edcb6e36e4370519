// The command-line option parser: named options of three kinds (boolean,
// integer, text), each bound to a variable.
//
// Syntax: "-name" or "--name"; a text or integer option takes its value
// joined by "=" or as the next argument; a boolean alone means true and takes
// a value only when joined ("-u=false"). Integers: optional sign, then
// decimal, 0x hex, 0o or leading-0 octal, or 0b binary; single underscores
// between digits; 64-bit range. Parsing stops at the first argument that is
// not an option, at a lone "-", and after a lone "--" (which is consumed).
//
// Parse never exits and never writes: it returns what to print, and the
// caller decides the exit (status 2 for errors and for -h/-help/--help).
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/base/error.h"

class FlagSet {
 public:
  // program: the program name as invoked, for the usage listing's first line.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register an option. The target must outlive the FlagSet; it is set to the
  // default now and to each value given on the command line (the last wins).
  // Names must be unique and must not start with "-" or contain "=".
  void boolFlag(std::string name, bool* target, bool def, std::string help);
  // An integer below `min` or above `max` is refused like one outside the
  // 64-bit range ("value out of range").
  void intFlag(std::string name, std::int64_t* target, std::int64_t def, std::string help,
               std::int64_t min = std::numeric_limits<std::int64_t>::min(),
               std::int64_t max = std::numeric_limits<std::int64_t>::max());
  void stringFlag(std::string name, std::string* target, std::string def, std::string help);
  // A text option that may be given many times: each value is appended to
  // the target, which starts empty.
  void listFlag(std::string name, std::vector<std::string>* target, std::string help);

  struct Result {
    enum class Status { Ok, Help, Error };
    Status status = Status::Ok;
    // For standard error: on Error the message line then the usage listing;
    // on Help the usage listing alone; empty on Ok.
    std::string output;
    // The arguments left after parsing stopped (on Ok).
    std::vector<std::string> rest;
  };

  // Parses the arguments that follow the program name.
  Result parse(std::span<const std::string> args);

  // "Usage of <program>:\n" and one entry per option in byte order of names.
  std::string usage() const;

 private:
  enum class Kind { Bool, Int, String, List };
  struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string defaultText;  // as the usage note prints it; empty: the kind's zero value
    bool* b = nullptr;
    std::int64_t* i = nullptr;
    std::string* s = nullptr;
    std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::vector<std::string>* list = nullptr;
  };

  const Option* find(std::string_view name) const;

  std::string program_;
  std::vector<Option> options_;  // in registration order
};

// Parses an integer option value as described above. Fails with "parse
// error" (code std::errc::invalid_argument) or "value out of range"
// (std::errc::result_out_of_range).
ostrel::Result<std::int64_t> parseInt64(std::string_view s);

// Parses the boolean words 1 0 t f T F true false TRUE FALSE True False;
// any other text fails with "parse error" (std::errc::invalid_argument).
ostrel::Result<bool> parseBool(std::string_view s);

// The two failures of parseInt64 and parseBool.
ostrel::Error parseError();
ostrel::Error rangeError();

// Quotes a text in double quotes with escapes for quotes, backslashes and
// unprintable characters, as the option parser's messages show values.
std::string quote(std::string_view s);
