#include "ostrel/net/target.h"

#include "ostrel/net/addr.h"

namespace ostrel {

std::string Target::hostText() const {
  if (isName()) return name();
  return ostrel::hostText(ip());
}

std::string Target::text() const {
  if (isName()) return joinHostPort(name(), std::to_string(port));
  return addrText(ip(), port);
}

}  // namespace ostrel
