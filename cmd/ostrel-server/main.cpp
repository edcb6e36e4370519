#include "startup.h"

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread inherits the mask
  // and the hang-up signal only ever reaches the signal wait.
  blockHangup();
  return serverMain(argc, argv);
}
