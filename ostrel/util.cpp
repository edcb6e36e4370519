/*
 * Prints the program's version line and flushes standard output at once.
 */
#include "ostrel/util.h"

#include <fmt/format.h>

namespace ostrel {

void printVersion() { fmt::print("ostrel version {}\n", kVersion); std::fflush(stdout); }

}  // namespace ostrel
