#include "ostrel-server/ops/handover.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ostrel-server/core/server.h"
#include "ostrel-server/manage/manager.h"
#include "ostrel-server/ports/controller.h"

namespace handover {
namespace {

constexpr std::string_view kFirstLine = "ostrel-handover 1";

// Appends the bytes in hex, straight into out (no temporary copy).
void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  // An empty field counts too (an empty method): "a " is "a" and "".
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

template <class T>
bool parseInt(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

ostrel::Error fault(std::size_t line, std::string_view why) {
  return ostrel::Error(fmt::format("line {}: {}", line, why));
}

ostrel::Error systemError(std::string_view op) {
  return ostrel::Error::system(op, std::error_code(errno, std::generic_category()));
}

int millisUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

}  // namespace

void wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

void State::wipe() {
  for (auto* m : {&table, &serve})
    for (auto& [port, password] : *m) handover::wipe(password);
  table.clear();
  serve.clear();
}

State snapshot(Server& server, PortController& controller, const Manager* manager) {
  State s;
  std::shared_ptr<const Config> cfg = server.config();
  s.method = cfg->method;
  s.timeout = cfg->timeout;
  s.table = cfg->portPassword;
  for (const std::string& port : server.passwdManager.ports())
    if (std::optional<PortListener> pl = server.passwdManager.get(port)) s.serve[port] = pl->password;
  for (std::string& port : controller.failedPorts())
    if (s.table.contains(port) && !s.serve.contains(port)) s.retry.push_back(std::move(port));
  if (manager) s.subscribers = manager->subscribers();
  return s;
}

std::string encode(const State& state) {
  // Sized first, so that growing leaves no copy of a password behind.
  std::size_t size = kFirstLine.size() + 64 + state.method.size() * 2;
  for (const auto* m : {&state.table, &state.serve})
    for (const auto& [port, password] : *m) size += 8 + 2 * (port.size() + password.size());
  for (const std::string& port : state.retry) size += 8 + 2 * port.size();
  size += state.subscribers.size() * 80;
  std::string out;
  out.reserve(size);
  out.append(kFirstLine).append("\nmethod ");
  appendHex(out, state.method);
  out.append(fmt::format("\ntimeout {}\n", state.timeout));
  const auto pairs = [&out](std::string_view key, const std::map<std::string, std::string>& m) {
    for (const auto& [port, password] : m) {
      out.append(key).append(" ");
      appendHex(out, port);
      out += ' ';
      appendHex(out, password);
      out += '\n';
    }
  };
  pairs("table", state.table);
  pairs("serve", state.serve);
  for (const std::string& port : state.retry) {
    out.append("retry ");
    appendHex(out, port);
    out += '\n';
  }
  for (const ostrel::udp::endpoint& at : state.subscribers)
    out.append(fmt::format("subscriber {} {}\n", at.address().to_string(), at.port()));
  out.append("end\n");
  return out;
}

ostrel::Result<State> decode(std::string_view text) {
  State s;
  std::size_t number = 0;
  bool ended = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::unexpected(fault(number + 1, "no line end"));
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++number;
    if (ended) return std::unexpected(fault(number, "text after the end"));
    if (number == 1) {
      if (line != kFirstLine) return std::unexpected(fault(number, "not a hand-over of this version"));
      continue;
    }
    const std::vector<std::string_view> f = fields(line);
    const std::string_view key = f.empty() ? std::string_view() : f[0];
    if (key == "end" && f.size() == 1) {
      ended = true;
    } else if (key == "method" && f.size() == 2) {
      std::optional<std::string> m = unhex(f[1]);
      if (!m) return std::unexpected(fault(number, "bad hex"));
      s.method = std::move(*m);
    } else if (key == "timeout" && f.size() == 2) {
      if (!parseInt(f[1], s.timeout)) return std::unexpected(fault(number, "bad number"));
    } else if ((key == "table" || key == "serve") && f.size() == 3) {
      std::optional<std::string> port = unhex(f[1]), password = unhex(f[2]);
      if (!port || !password) return std::unexpected(fault(number, "bad hex"));
      (key == "table" ? s.table : s.serve)[std::move(*port)] = std::move(*password);
    } else if (key == "retry" && f.size() == 2) {
      std::optional<std::string> port = unhex(f[1]);
      if (!port) return std::unexpected(fault(number, "bad hex"));
      s.retry.push_back(std::move(*port));
    } else if (key == "subscriber" && f.size() == 3) {
      std::error_code ec;
      const asio::ip::address ip = asio::ip::make_address(std::string(f[1]), ec);
      std::uint16_t port = 0;
      if (ec || !parseInt(f[2], port)) return std::unexpected(fault(number, "bad address"));
      s.subscribers.emplace_back(ip, port);
    } else {
      // The fields are not repeated: a password could be among them.
      return std::unexpected(fault(number, fmt::format("unknown item of {} fields", f.size())));
    }
  }
  if (!ended) return std::unexpected(ostrel::Error("cut short (no end line)"));
  return s;
}

void applyToConfig(const State& state, Config& config) {
  if (!state.method.empty()) config.method = state.method;
  config.timeout = state.timeout;
  config.portPassword = state.table;
}

ostrel::Result<void> openPorts(PortController& controller, const State& state) {
  controller.expectPorts(state.serve.size());
  for (const auto& [port, password] : state.serve)
    if (ostrel::Result<void> opened = controller.open(port, password).get(); !opened) return opened;
  // Tried again here as there, quietly, until they open.
  std::vector<std::future<ostrel::Result<void>>> retries;
  for (const std::string& port : state.retry)
    if (auto it = state.table.find(port); it != state.table.end())
      retries.push_back(controller.updatePortPasswdOrRetry(port, it->second));
  for (auto& r : retries) (void)r.get();
  return {};
}

ostrel::Result<std::size_t> sendSome(int fd, std::string_view text) {
  for (;;) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(systemError("write"));
  }
}

ostrel::Result<std::string> readAll(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, millisUntil(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ostrel::Error e = r == 0 ? ostrel::Error::timeout() : systemError("poll");
      wipe(out);
      return std::unexpected(std::move(e));
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ostrel::Error e = systemError("read");
      wipe(out);
      ::explicit_bzero(buf, sizeof buf);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    // Grown by hand, so that no reallocation leaves a copy behind unwiped.
    if (out.size() + static_cast<std::size_t>(n) > out.capacity()) {
      std::string bigger;
      bigger.reserve(std::max(out.capacity() * 2, out.size() + static_cast<std::size_t>(n)));
      bigger = out;
      wipe(out);
      out = std::move(bigger);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  return out;
}

}  // namespace handover
