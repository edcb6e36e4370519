#include "ostrel/base/read_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostrel {

// The open does not block: a FIFO without a writer (or a device) would
// otherwise hang the caller (start-up, a reload, ostrel-ctl apply) for good.
// For a regular file O_NONBLOCK changes nothing.
Result<std::string> readRegularFile(const std::string& path, std::size_t maxSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Error::system("open " + path, {errno, std::system_category()}));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(Error::system("stat " + path, {errno, std::system_category()}));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(fmt::format("open {}: not a regular file", path)));

  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::system("read " + path, {errno, std::system_category()}));
    }
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > maxSize)
      return std::unexpected(Error(fmt::format("read {}: file larger than {} bytes", path, maxSize)));
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace ostrel
