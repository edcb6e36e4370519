#include <csignal>

#include "ostrel-server/ops/startup.h"
#include "ostrel-server/ops/std_fds.h"
#include "ostrel-server/ops/update.h"
#include "ostrel/base/log.h"

int main(int argc, char** argv) {
  // First of all: started with a standard descriptor closed, the server's
  // own descriptors would take its number and receive the log lines.
  if (ostrel::Result<void> opened = openClosedStdFds(); !opened) {
    ostrel::bare::errPrintln(opened.error());
    return 1;
  }
  // A log line to a pipe whose reader has gone must not end the server (any
  // client can provoke a line): the write fails with EPIPE and is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists, so that every thread inherits the mask
  // and the hang-up, termination and interrupt signals only ever reach the
  // signal wait.
  blockServerSignals();
  return serverMain(argc, argv);
}
