// Outside text (target names, manager requests) made fit for a log line.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The text with every control byte (below 0x20, and 0x7f) written as \xNN,
// two lower-case hex digits, so that it can neither end a log line, forge
// another one nor drive a terminal. Every other byte is kept as it is
// (backslashes and bytes from 0x80 up included): a printable name prints
// unchanged.
std::string printable(std::string_view text);

}  // namespace ostrel
