// Start-up of the client program: the command line and the configuration,
// the listeners of the proxy port and of every tunnel, then the wait for
// SIGTERM or SIGINT.
#pragma once

namespace local {

// Blocks the signals that only the main thread's wait takes (termination,
// interrupt, hang-up); call before any other thread exists.
void blockSignals();

// The whole program; returns the exit status: 2 for a command-line error or
// help, 1 for a start-up failure, 0 after -version, -check or a stop.
int localMain(int argc, char** argv);

}  // namespace local
