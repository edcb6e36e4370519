#include "ostrel-server/core/version.h"

#include "ostrel/base/log.h"

const char* const kVersion = OSTREL_VERSION;

void printVersion() {
  ostrel::bare::outPrintf("ostrel version {}\n", kVersion);
}
