#include "ostrel-local/local.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <systemd/sd-daemon.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel-local/front.h"
#include "ostrel-local/options.h"
#include "ostrel-local/relay.h"
#include "ostrel-local/udp_associate.h"
#include "ostrel/base/log.h"
#include "ostrel/crypto/encrypt_ahead.h"
#include "ostrel/crypto/encrypt_batch.h"
#include "ostrel/net/addr.h"
#include "ostrel/net/bind.h"
#include "ostrel/net/workers.h"

namespace local {

namespace {

using ostrel::tcp;
using ostrel::udp;

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// Accepts onto the workers in turn; each connection's handler runs on its
// own worker. Ends when the acceptor is closed.
template <class Serve>
asio::awaitable<void> acceptLoop(ostrel::WorkerPool& workers, std::shared_ptr<tcp::acceptor> ln,
                                 Serve serve) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    asio::io_context& ctx = workers.next();
    auto [ec, sock] = co_await ln->async_accept(ctx, ostrel::kAwaitTuple);
    if (!ln->is_open()) co_return;
    if (ec) {
      // Descriptors or memory short, or a client that reset first: passing.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(ostrel::kAwaitTuple);
      continue;
    }
    auto app = std::make_shared<ostrel::TcpStream>(std::move(sock));
    asio::co_spawn(ctx, serve(std::move(app)), asio::detached);
  }
}

ostrel::Result<std::shared_ptr<tcp::acceptor>> listenAt(asio::io_context& ctx, const tcp::endpoint& at) {
  auto ln = std::make_shared<tcp::acceptor>(ctx);
  if (auto bound = ostrel::bindSocket(*ln, at, {.reuseAddress = true}); !bound)
    return std::unexpected(bound.error());
  std::error_code ec;
  ln->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ostrel::Error::system("listen", ec));
  return ln;
}

void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

void blockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int localMain(int argc, char** argv) {
  ostrel::setJournalStream(std::getenv("JOURNAL_STREAM"));
  ostrel::setStdLogOutput(STDOUT_FILENO);

  LocalOptions opts;
  FlagSet flags(argc > 0 ? argv[0] : "ostrel-local");
  registerLocalFlags(flags, opts);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagSet::Result parsed = flags.parse(args);
  if (parsed.status != FlagSet::Result::Status::Ok) {
    ostrel::bare::errPrintf("{}", parsed.output);
    return 2;
  }
  std::vector<Tunnel> tunnels;
  std::optional<Credentials> auth;
  if (ostrel::Result<void> ok = checkCommandLine(opts, tunnels, auth); !ok) {
    ostrel::bare::errPrintf("{}\n{}", ok.error(), flags.usage());
    return 2;
  }
  if (opts.printVer) {
    ostrel::bare::outPrintf("ostrel-local version {}\n", OSTREL_VERSION);
    return 0;
  }
  ostrel::Result<LocalSettings> loaded = loadSettings(opts, std::move(tunnels), std::move(auth), opts.check);
  if (!loaded) return 1;
  ostrel::Result<ostrel::Cipher> cipher = ostrel::newCipher(loaded->method, loaded->password);
  if (!cipher) {
    ostrel::bare::errPrintln(cipher.error().message());
    return 1;
  }
  auto client = std::make_unique<Client>(std::move(*loaded), std::move(*cipher));
  LocalSettings& s = client->settings;
  {
    asio::error_code ec;
    asio::ip::address ip = asio::ip::make_address(s.server, ec);
    if (!ec) client->server.host = ip;
    else client->server.host = s.server;
    client->server.port = s.serverPort;
    client->serverText = ostrel::joinHostPort(s.server, std::to_string(s.serverPort));
  }
  if (opts.check) {
    ostrel::bare::outPrintf("configuration {} is valid: server {}, method {}, {} tunnels\n", opts.configFile,
                            client->serverText, s.method, s.tunnels.size());
    return 0;
  }
  client->idleTimeout.store(timeoutDuration(s.timeout));

  ostrel::log::printf("ostrel-local {} starting, server {}, method {}\n", OSTREL_VERSION, client->serverText,
                      s.method);
  // As in the server: each worker alone runs its context, so its pieces may
  // batch and its lone pumps encrypt and decrypt ahead.
  ostrel::WorkerPool workers(0, [] {
    ostrel::encrypt_batch::enableOnThisThread();
    ostrel::encrypt_ahead::enableOnThisThread();
  });
  asio::io_context& home = workers.at(0);

  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<udp::socket>> sockets;
  const asio::ip::address localIp = asio::ip::make_address(s.localAddress);
  Client& c = *client;

  // The proxy port.
  const tcp::endpoint proxyAt(localIp, s.localPort);
  auto proxy = listenAt(home, proxyAt);
  if (!proxy) {
    ostrel::log::errorf("error listening on {}: {}\n", ostrel::addrText(proxyAt), proxy.error());
    exitNow(1);
  }
  acceptors.push_back(*proxy);
  asio::co_spawn(
      home,
      acceptLoop(workers, *proxy,
                 [&c](std::shared_ptr<ostrel::TcpStream> app) { return serveProxy(c, std::move(app)); }),
      asio::detached);
  ostrel::log::printf("listening on {} (SOCKS5{} and HTTP proxy)\n", ostrel::addrText(proxyAt),
                      s.udp ? " with UDP" : "");
  if (!isLoopback(localIp) && !s.auth)
    ostrel::log::warnf(
        "warning: {} is not a loopback address and -auth is off: anyone who reaches it may "
        "use the proxy\n",
        s.localAddress);

  // The tunnels.
  for (const Tunnel& t : s.tunnels) {
    asio::ip::address ip = localIp;
    if (!t.bind.empty()) ip = asio::ip::make_address(t.bind);
    asio::io_context& ctx = workers.next();
    if (t.udp) {
      auto sock = std::make_shared<udp::socket>(ctx);
      const udp::endpoint at(ip, t.port);
      if (auto bound = ostrel::bindSocket(*sock, at); !bound) {
        ostrel::log::errorf("error listening on {}/udp: {}\n", ostrel::addrText(at), bound.error());
        exitNow(1);
      }
      sockets.push_back(sock);
      asio::co_spawn(ctx, serveUdpTunnel(c, sock, t), asio::detached);
      ostrel::log::printf("tunnel {}/udp -> {}\n", ostrel::addrText(at), t.target.text());
    } else {
      const tcp::endpoint at(ip, t.port);
      auto ln = listenAt(ctx, at);
      if (!ln) {
        ostrel::log::errorf("error listening on {}: {}\n", ostrel::addrText(at), ln.error());
        exitNow(1);
      }
      acceptors.push_back(*ln);
      asio::co_spawn(ctx,
                     acceptLoop(workers, *ln,
                                [&c, &t](std::shared_ptr<ostrel::TcpStream> app) {
                                  return serveTunnel(c, std::move(app), t);
                                }),
                     asio::detached);
      ostrel::log::printf("tunnel {} -> {}\n", ostrel::addrText(at), t.target.text());
    }
    if (!isLoopback(ip))
      ostrel::log::warnf(
          "warning: tunnel {} listens on {}, not a loopback address: anyone who reaches it "
          "may use it\n",
          t.text, ip.to_string());
  }
  workers.start();
  sd_notify(0, "READY=1");

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  int sig = 0;
  for (;;) {
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) break;  // nothing to reload: the configuration is read once
  }
  ostrel::log::printf("received {}, stopping\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  sd_notify(0, "STOPPING=1");
  for (auto& ln : acceptors) ostrel::postClose(ln);
  for (auto& so : sockets) ostrel::postClose(so);
  workers.stop();
  return 0;
}

}  // namespace local
