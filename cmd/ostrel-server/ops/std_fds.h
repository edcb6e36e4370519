// The standard descriptors 0, 1 and 2, which the process may be started
// without.
#pragma once

#include "ostrel/base/error.h"

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed. Without
// it the first sockets, eventfds or files the server opens would take those
// numbers, and log lines would be written into them. Call before anything
// opens a descriptor. Fails only when /dev/null cannot be opened.
ostrel::Result<void> openClosedStdFds();
