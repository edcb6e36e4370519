// The descriptor limit a server with thousands of clients needs.
#pragma once

// Sets the soft RLIMIT_NOFILE to the hard limit; a failure is not fatal.
void raiseOpenFileLimit();
