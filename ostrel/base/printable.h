// Outside text (target names, manager requests) made fit for a log line.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The text as valid UTF-8 that reads back unambiguously: every control byte
// (below 0x20, and 0x7f) and every byte that is not part of a valid UTF-8
// sequence is written as \xNN (two lower-case hex digits), and a backslash
// as \\, so that the text can neither end a log line, forge another one nor
// drive a terminal, and the journal stores it as text. Printable ASCII and
// valid UTF-8 sequences are kept: a printable name prints unchanged.
std::string printable(std::string_view text);

}  // namespace ostrel
