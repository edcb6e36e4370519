#pragma once

#include <cstddef>
#include <string>

#include "ostrel/base/error.h"

namespace ostrel {

// The whole of a regular file, at most maxSize bytes. Anything else fails
// rather than blocking or exhausting memory: a FIFO without a writer or a
// device given as a path ("open PATH: not a regular file"), a file larger
// than maxSize ("read PATH: file larger than N bytes"). System failures keep
// their cause ("open PATH: ...", "stat PATH: ...", "read PATH: ...").
Result<std::string> readRegularFile(const std::string& path, std::size_t maxSize);

}  // namespace ostrel
