#include <csignal>

#include "startup.h"

int main(int argc, char** argv) {
  // A log line to a pipe whose reader has gone must not end the server (any
  // client can provoke a line): the write fails with EPIPE and is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists, so that every thread inherits the mask
  // and the hang-up signal only ever reaches the signal wait.
  blockHangup();
  return serverMain(argc, argv);
}
