#include "version.h"

#include "ostrel/log.h"

void printVersion() {
  ostrel::bare::outPrintf("ostrel version {}\n", kVersion);
}
