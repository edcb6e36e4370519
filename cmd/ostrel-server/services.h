// Start-up's hand-over to the per-port services: the worker pool, then the
// listener tasks for every port of the current configuration.
#pragma once

#include <cstdint>

// Raises the soft limit on open descriptors to the hard limit, starts the
// worker pool (core > 0: that many threads; otherwise one per CPU), and starts
// one stream listener task per entry of config's port table. Returns at once;
// called once, on the main thread, after the configuration is complete.
void startPortServices(std::int64_t core);

// Sets the soft RLIMIT_NOFILE to the hard limit; a failure is not fatal.
void raiseOpenFileLimit();
