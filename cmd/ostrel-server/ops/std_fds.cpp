#include "ostrel-server/ops/std_fds.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

ostrel::Result<void> openClosedStdFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: fd itself, as the lower ones are open by now.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
      return std::unexpected(ostrel::Error::system("open /dev/null", {errno, std::system_category()}));
    if (null != fd) {
      const int placed = ::dup2(null, fd);
      const int err = errno;
      ::close(null);
      if (placed < 0)
        return std::unexpected(ostrel::Error::system("dup2 /dev/null", {err, std::system_category()}));
    }
  }
  return {};
}
