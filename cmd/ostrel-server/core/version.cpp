#include "ostrel-server/core/version.h"

#include "ostrel/base/log.h"

void printVersion() {
  ostrel::bare::outPrintf("ostrel version {}\n", kVersion);
}
