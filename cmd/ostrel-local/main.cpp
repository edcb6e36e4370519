#include <csignal>

#include "ostrel-local/local.h"

int main(int argc, char** argv) {
  // A write to an application or a pipe that has gone fails with EPIPE
  // instead of ending the client.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists, so that every thread inherits the mask.
  local::blockSignals();
  return local::localMain(argc, argv);
}
