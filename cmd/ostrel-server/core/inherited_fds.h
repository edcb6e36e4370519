// The listening sockets a server hands to the binary that replaces it
// (SIGUSR2), as the new process finds them.
//
// The old process lists them in OSTREL_INHERITED_FDS, "FD=KIND:PORT"
// separated by commas, KIND one of "tcp" (a stream port's listener), "udp" (a
// datagram port's socket), "manager" (the manager's socket) and "metrics"
// (the metrics endpoint's listener). The new
// process reads the list once, before any other thread exists, and keeps
// only the descriptors that are what the list says they are (a socket of
// that type, bound to that port, a stream one listening); the others are
// logged and closed. The ports then adopt their sockets instead of binding
// new ones: a port's SO_REUSEPORT group is handed over whole, so no socket
// of another process ever joins it, and no connection queued in it is lost.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class InheritedFds {
 public:
  enum class Kind { Tcp, Udp, Manager, Metrics };

  // Parses and checks the variable, then removes it from the environment
  // (so that no later child of ours takes it for its own). Call on the main
  // thread before any other thread exists.
  static InheritedFds fromEnvironment();

  InheritedFds() = default;
  InheritedFds(InheritedFds&& other) noexcept;
  InheritedFds& operator=(InheritedFds&& other) noexcept;
  ~InheritedFds();

  // The descriptors of that kind and port, now owned by the caller; none
  // when nothing was inherited for it. Safe from any thread.
  std::vector<int> take(Kind kind, std::uint16_t port);
  // Whether anything at all was inherited (this process replaces another).
  bool any() const;
  // Closes what no port took (a port the configuration no longer lists),
  // with a line for each; returns how many.
  std::size_t closeUntaken();

  // The list's text for the descriptors given: "3=tcp:8388,4=udp:8388".
  static std::string format(const std::vector<std::pair<int, std::pair<Kind, std::uint16_t>>>& fds);
  static const char* kindName(Kind kind);
  static constexpr const char* kEnvName = "OSTREL_INHERITED_FDS";

 private:
  mutable std::mutex mu_;
  std::map<std::pair<Kind, std::uint16_t>, std::vector<int>> fds_;
  bool any_ = false;
};
