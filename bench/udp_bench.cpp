// The load tool of the datagram benchmark (bench/udp_cases.py drives it).
//
//   udp_bench echo PORT THREADS
//       A UDP echo target on 127.0.0.1:PORT: THREADS sockets sharing the port
//       (SO_REUSEPORT), each on its own thread, batched receives and sends.
//   udp_bench load RELAY_PORT TARGET_PORT SECONDS CLIENTS WINDOW SIZE THREADS [METHOD PASSWORD]
//       CLIENTS sockets on 127.0.0.1, each keeping WINDOW datagrams of SIZE
//       payload bytes in flight to 127.0.0.1:RELAY_PORT. Without METHOD the
//       datagrams are plain (an echo target or a plain relay in front of
//       one); with it each is sealed as a client of the relay does, with a
//       header naming 127.0.0.1:TARGET_PORT, and each reply is opened and
//       checked. Prints one JSON object: round trips per second and the
//       tool's own cores.
//   udp_bench idle RELAY_PORT TARGET_PORT COUNT METHOD PASSWORD
//       Opens COUNT associations (one datagram and its reply per client
//       socket), prints {"associations": n} and keeps the sockets open until
//       its standard input ends.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/crypto/cipher.h"
#include "ostrel/datagram/packet.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udpSocket(int port, bool reusePort) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    std::_Exit(1);  // also from a sender thread: no exit handlers while others run
  }
  int one = 1;
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int size = 1 << 21;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::_Exit(1);  // also from a sender thread: no exit handlers while others run
  }
  return fd;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void runEcho(int port, int threads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    int fd = udpSocket(port, true);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ts.emplace_back([fd] {
      constexpr int kBatch = 32;
      std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(65536));
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      sockaddr_storage peers[kBatch];
      for (;;) {
        for (int i = 0; i < kBatch; ++i) {
          iov[i] = {bufs[i].data(), bufs[i].size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &peers[i];
          msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
        }
        int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;
        for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
        ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): every sender thread is joined
}

struct Sealer {
  std::optional<ostrel::Cipher> cipher;
  std::vector<std::uint8_t> header;

  std::vector<std::uint8_t> datagram(const std::vector<std::uint8_t>& payload) const {
    if (!cipher) return payload;
    auto sealed = ostrel::sealPacket(*cipher, header, payload);
    if (!sealed) {
      std::fprintf(stderr, "seal: %s\n", sealed.error().message().c_str());
      std::_Exit(1);  // also from a sender thread: no exit handlers while others run
    }
    return std::move(*sealed);
  }
  // True when a reply carries the payload (behind the header, when sealed).
  bool check(std::span<std::uint8_t> reply, std::size_t payloadSize) const {
    if (!cipher) return reply.size() == payloadSize;
    auto n = ostrel::openPacket(*cipher, reply);
    return n && *n == header.size() + payloadSize &&
           std::memcmp(reply.data(), header.data(), header.size()) == 0;
  }
};

Sealer makeSealer(int targetPort, const char* method, const char* password) {
  Sealer s;
  if (method == nullptr) return s;
  auto c = ostrel::newCipher(method, password);
  if (!c) {
    std::fprintf(stderr, "cipher: %s\n", c.error().message().c_str());
    std::_Exit(1);
  }
  s.cipher.emplace(std::move(*c));
  s.header = {
      1, 127, 0, 0, 1, static_cast<std::uint8_t>(targetPort >> 8), static_cast<std::uint8_t>(targetPort)};
  return s;
}

// One load thread: its clients on one epoll set. A client that has had no
// reply for 200 ms sends its whole window again, so a lost datagram never
// stalls it for good.
void loadThread(int relayPort, int nClients, int window, std::size_t size, const Sealer& sealer,
                Clock::time_point start, Clock::time_point end, std::atomic<std::uint64_t>& trips,
                std::atomic<std::uint64_t>& bad) {
  const sockaddr_in to = loopback(relayPort);
  const std::vector<std::uint8_t> payload(size, 0x5a);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::vector<Clock::time_point> lastReply;
  auto sendOne = [&](int fd) {
    std::vector<std::uint8_t> d = sealer.datagram(payload);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  for (int i = 0; i < nClients; ++i) {
    int fd = udpSocket(0, false);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
    lastReply.push_back(start);
  }
  std::this_thread::sleep_until(start);
  for (int fd : fds)
    for (int w = 0; w < window; ++w) sendOne(fd);
  std::uint64_t mine = 0, wrong = 0;
  std::vector<std::uint8_t> buf(65536);
  epoll_event evs[64];
  while (Clock::now() < end) {
    int n = ::epoll_wait(ep, evs, 64, 50);
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::uint32_t k = evs[i].data.u32;
      for (;;) {
        ssize_t got = ::recv(fds[k], buf.data(), buf.size(), 0);
        if (got < 0) break;
        if (sealer.check(std::span(buf.data(), static_cast<std::size_t>(got)), size)) ++mine;
        else ++wrong;
        lastReply[k] = now;
        if (now < end) sendOne(fds[k]);
      }
    }
    for (std::size_t k = 0; k < fds.size(); ++k)
      if (now - lastReply[k] > std::chrono::milliseconds(200)) {
        lastReply[k] = now;
        for (int w = 0; w < window; ++w) sendOne(fds[k]);
      }
  }
  trips += mine;
  bad += wrong;
  for (int fd : fds) ::close(fd);
  ::close(ep);
}

int runLoad(int argc, char** argv) {
  if (argc < 9) return 2;
  const int relayPort = std::atoi(argv[2]), targetPort = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int clients = std::atoi(argv[5]), window = std::atoi(argv[6]);
  const auto size = static_cast<std::size_t>(std::atoi(argv[7]));
  const int threads = std::max(1, std::atoi(argv[8]));
  const Sealer sealer = makeSealer(targetPort, argc > 10 ? argv[9] : nullptr, argc > 10 ? argv[10] : nullptr);

  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<std::uint64_t> trips{0}, bad{0};
  const double cpu0 = cpuSeconds();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    const int mine = clients / threads + (t < clients % threads ? 1 : 0);
    ts.emplace_back(loadThread, relayPort, mine, window, size, std::cref(sealer), start, end, std::ref(trips),
                    std::ref(bad));
  }
  for (auto& t : ts) t.join();
  const double cpu = cpuSeconds() - cpu0;
  std::printf("{\"round_trips_per_s\": %.1f, \"bad_replies\": %llu, \"client_cores\": %.2f}\n",
              static_cast<double>(trips.load()) / seconds, static_cast<unsigned long long>(bad.load()),
              cpu / seconds);
  return 0;
}

int runIdle(int argc, char** argv) {
  if (argc < 7) return 2;
  const int relayPort = std::atoi(argv[2]), targetPort = std::atoi(argv[3]);
  const int count = std::atoi(argv[4]);
  const Sealer sealer = makeSealer(targetPort, argv[5], argv[6]);
  const sockaddr_in to = loopback(relayPort);
  const std::vector<std::uint8_t> payload(16, 1);
  std::vector<int> fds;
  int answered = 0;
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < count; ++i) {
    int fd = udpSocket(0, false);
    fds.push_back(fd);
    // Each client tries a few times: a datagram can be lost on a busy loopback.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::vector<std::uint8_t> d = sealer.datagram(payload);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      const auto until = Clock::now() + std::chrono::milliseconds(50);
      ssize_t got = -1;
      while (got < 0 && Clock::now() < until) got = ::recv(fd, buf.data(), buf.size(), 0);
      if (got >= 0) {
        ++answered;
        break;
      }
    }
  }
  std::printf("{\"associations\": %d}\n", answered);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc >= 4) runEcho(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "load") return runLoad(argc, argv);
  if (mode == "idle") return runIdle(argc, argv);
  std::fprintf(stderr, "usage: udp_bench echo PORT THREADS | load ... | idle ...\n");
  return 2;
}
