#include "ostrel/util.h"

int main() {
  ostrel::PrintVersion();
  return 0;
}
